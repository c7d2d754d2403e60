// The config file reader: line splitting, white space, comments, keys, the
// line length limit, zero bytes, a missing final line feed and CR LF files.
#include "config_test_util.h"

#include <vector>

using config_test::read_bytes;
using config_test::reference_base64;
using namespace std::string_literals;

namespace {

// One table row: the raw bytes fed to the reader, the Settings it should produce, and the exact
// error text, which defaults to empty when no message is expected.
struct ReaderCase {
    std::string name;
    std::string input;
    Settings want;
    std::string err = "";
};

// The printed parameter is the case's name only, since many inputs hold control, zero or high
// bytes.
std::ostream &operator<<(std::ostream &os, const ReaderCase &c) { return os << c.name; }

// Builds an expectation with only the listen pair set, every other field left as a
// default-constructed Settings has it.
Settings listen_only(std::string host, int32_t port) {
    Settings s;
    s.listen_host = std::move(host);
    s.listen_port = port;
    return s;
}

// The expected token comes from config_test's reference_base64 of the raw value, so the reader's
// own encoding is compared against a second encoder.
Settings auth_only(std::string_view value) {
    Settings s;
    s.auth_token = reference_base64(value);
    return s;
}

// A name the reader does not know is expected as AuthScheme::any with the name kept as written,
// for example "NTLMv2".
Settings scheme_only(AuthScheme scheme, std::optional<std::string> unknown = std::nullopt) {
    Settings s;
    s.auth_scheme = scheme;
    s.unknown_auth_scheme = std::move(unknown);
    return s;
}

// Used by the line-limit cases, where a listen line after the long line shows that reading goes on
// at the right place.
Settings with_listen(Settings s) {
    s.listen_host = "1.2.3.4";
    s.listen_port = 5;
    return s;
}

// With "auth " (5 bytes) in front, a1017 gives a 1022-byte line and a1018 gives 1023, the longest
// kept whole. "#" plus x1022 is a 1023-byte comment, so the byte after it is dropped and the rest
// is read as a new line.
const std::string a1017(1017, 'a'), a1018(1018, 'a'), x1022(1022, 'x');

std::vector<ReaderCase> reader_cases() {
    Settings all;
    all.listen_host = "127.0.0.1", all.listen_port = 8080;
    all.proxy_host = "proxy.example", all.proxy_port = 3128;
    all.external_host = "ext.example", all.external_port = 443;
    all.auth_token = "dXNlcjpwYXNz";

    Settings keys_only;
    // A key with no value sets its host or token to an empty string, which is not the same as
    // unset; the ports stay 0.
    keys_only.listen_host = "", keys_only.proxy_host = "", keys_only.auth_token = "";

    Settings separators;
    separators.listen_host = "1.2.3.4", separators.listen_port = 5;
    separators.proxy_host = "5.6.7.8", separators.proxy_port = 9;
    separators.external_host = "e", separators.external_port = 1;
    separators.auth_token = "eA==";

    Settings later;
    later.listen_host = "2.2.2.2", later.listen_port = 2, later.auth_token = "Yg==";

    Settings external_only;
    external_only.external_host = "e", external_only.external_port = 1;

    // CR is not stripped from a CRLF file. The auth value keeps its trailing CR inside the token,
    // and the port text stops at the CR, so it still reads 5. The "\r\n" line is all white space,
    // so its key is empty and it is reported as an unknown option.
    Settings crlf = listen_only("1.2.3.4", 5);
    crlf.auth_token = "dXNlcjpwYXNzDQ==";

    return {
        {"AllKeys", "listen 127.0.0.1:8080\nproxy proxy.example:3128\nexternal ext.example:443\nauth user:pass\n", all},
        {"EmptyFile", "", {}},
        {"CommentAtFirstByte", "#listen 1.2.3.4:5\n#\n# proxy 1.1.1.1:1\n", {}},
        {"HashAfterBlankIsAKey", "  #listen 1.2.3.4:5\n", {}, "unknown option #listen\n"},
        {"EmptyLinesIgnored", "\n\nlisten 1.2.3.4:5\n\n\n", listen_only("1.2.3.4", 5)},
        {"LeadingAndSeparatingWhiteSpace", "\t\v\f\r listen\t\v\f\r 10.0.0.1:5\n", listen_only("10.0.0.1", 5)},
        {"EachWhiteSpaceEndsTheKey", "listen\t1.2.3.4:5\nproxy\v5.6.7.8:9\nexternal\fe:1\nauth\rx\n", separators},
        {"HighByteIsNotWhiteSpaceInValue", "listen \xa0" "1.2.3.4:5\n", listen_only("\xa0" "1.2.3.4", 5)},
        {"HighByteIsNotWhiteSpaceInKey", "listen\xa0" "1.2.3.4:5\n", {}, "unknown option listen\\xA01.2.3.4:5\n"},
        {"HighByteStartsKey", "\x85listen 1.2.3.4:5\n", {}, "unknown option \\x85listen\n"},
        // Shown escaped: a key can hold a terminal's control sequences.
        {"ControlBytesInKeyEscaped", "\x1b[2J\\x1B x\n", {}, "unknown option \\x1B[2J\\x5Cx1B\n"},
        {"ValueIsVerbatimAfterLeadingBlanks", "auth  a b \t\n", auth_only("a b \t")},
        {"TrailingBlanksEndThePort", "listen   1.2.3.4:5   \n", listen_only("1.2.3.4", 5)},
        {"BlankBeforeColonStaysInHost", "listen 1.2.3.4 :5\n", listen_only("1.2.3.4 ", 5)},
        {"ValueStartingWithColon", "listen :5\n", listen_only("", 5)},
        {"KeyWithoutValue", "listen\nproxy   \nauth\n", keys_only},
        {"LaterKeyReplacesEarlier", "listen 1.1.1.1:1\nauth a\nlisten 2.2.2.2:2\nauth b\n", later},
        {"LaterKeyWithoutPort", "listen 1.1.1.1:1\nlisten 2.2.2.2\n", listen_only("2.2.2.2", 0)},
        {"UnknownKeysReportedAndReadingGoesOn",
         "Listen 1.2.3.4:5\nlisten=1.2.3.4:6\nfoo bar baz\nexternal e:1\nAUTH x\n", external_only,
         "unknown option Listen\nunknown option listen=1.2.3.4:6\nunknown option foo\nunknown option AUTH\n"},
        {"LineOfBlanksHasEmptyKey", "   \t \n", {}, "unknown option \n"},
        {"ZeroByteEndsLineText", "auth ab\0cd\n"s, auth_only("ab")},
        {"ZeroByteEndsKey", "listen\0 1.2.3.4:5\n"s, listen_only("", 0)},
        {"ZeroByteAtLineStart", "\0listen 1.2.3.4:5\nexternal e:1\n"s, external_only, "unknown option \n"},
        {"LastLineWithoutLineFeedIgnored", "external e:1\nlisten 1.2.3.4:5", external_only},
        {"CrLfFile", "listen 1.2.3.4:5\r\n\r\nauth user:pass\r\n", crlf, "unknown option \n"},
        // The line limit: 1023 bytes, then one byte dropped.
        {"Line1022", "auth " + a1017 + "\nlisten 1.2.3.4:5\n", with_listen(auth_only(a1017))},
        {"Line1023", "auth " + a1018 + "\nlisten 1.2.3.4:5\n", with_listen(auth_only(a1018))},
        {"Line1024DropsLastByte", "auth " + a1018 + "b\nlisten 1.2.3.4:5\n", with_listen(auth_only(a1018))},
        {"Line1025RestIsALine", "auth " + a1018 + "bc\n", auth_only(a1018), "unknown option c\n"},
        {"DroppedByteThenSetting", "auth " + a1018 + "Zlisten 1.2.3.4:5\n", with_listen(auth_only(a1018))},
        {"LongCommentRestIsASetting", "#" + x1022 + "Zlisten 1.2.3.4:5\n", listen_only("1.2.3.4", 5)},
        {"LongCommentRestIsUnknown", "#" + x1022 + "Zmore words\n", {}, "unknown option more\n"},
        {"LongCommentRestIsAComment", "#" + x1022 + "Z#listen 1.2.3.4:5\n", {}},
        {"Last1023BytesWithoutLineFeedTaken", "auth " + a1018, auth_only(a1018)},
        {"Last1022BytesWithoutLineFeedIgnored", "auth " + a1017, {}},
        {"LongLastLineKeepsCompletePieces", "auth " + a1018 + "Zlisten 1.2.3.4:5", auth_only(a1018)},
        // Scheme names in any case, as proxies print them; keys stay lower-case.
        {"AuthSchemeUpperCase", "auth-scheme NTLM\n", scheme_only(AuthScheme::ntlm)},
        {"AuthSchemeAsProxiesPrintIt", "auth-scheme Negotiate\r\n", scheme_only(AuthScheme::negotiate)},
        {"AuthSchemeMixedCaseDigest", "auth-scheme dIGEST \n", scheme_only(AuthScheme::digest)},
        {"AuthSchemeUnknownInAnyCase", "auth-scheme NTLMv2\n", scheme_only(AuthScheme::any, "NTLMv2")},
        {"AuthSchemeKeyIsLowerCase", "Auth-Scheme ntlm\nAUTH-SCHEME basic\n", {},
         "unknown option Auth-Scheme\nunknown option AUTH-SCHEME\n"},
    };
}

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// The fields are compared one by one, so a failure names the field. err is compared whole, so both
// the order and the number of messages matter.
TEST_P(ReaderTest, FillsSettings) {
    const ReaderCase &c = GetParam();
    config_test::ReadResult got = read_bytes(c.input);
    EXPECT_EQ(got.settings.listen_host, c.want.listen_host);
    EXPECT_EQ(got.settings.listen_port, c.want.listen_port);
    EXPECT_EQ(got.settings.proxy_host, c.want.proxy_host);
    EXPECT_EQ(got.settings.proxy_port, c.want.proxy_port);
    EXPECT_EQ(got.settings.external_host, c.want.external_host);
    EXPECT_EQ(got.settings.external_port, c.want.external_port);
    EXPECT_EQ(got.settings.auth_token, c.want.auth_token);
    EXPECT_EQ(got.settings.auth_scheme, c.want.auth_scheme);
    EXPECT_EQ(got.settings.unknown_auth_scheme, c.want.unknown_auth_scheme);
    EXPECT_EQ(got.err, c.err);
}

// gtest builds each test's name from the case name, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ReaderTest, ::testing::ValuesIn(reader_cases()),
                         [](const auto &info) { return info.param.name; });

// The credential is encoded whole, whatever its length up to the line limit.
TEST(ReaderAuth, LongValuesEncodedWhole) {
    // 93 is a multiple of 3 and needs no padding, 94 leaves one byte over and needs "==", and 1018
    // is the longest value that fits a 1023-byte line. For 94, (94+2)/3*4 = 128.
    for (std::size_t length : {93u, 94u, 700u, 1018u}) {
        std::string value;
        // The characters 33 + (i*7) % 94 run from 33 to 126, printable and never blank, so no byte
        // ends the key or gets trimmed. Because 7 and 94 share no factor, the first 94 values hold
        // each of these characters once.
        for (std::size_t i = 0; i < length; ++i)
            value += static_cast<char>(33 + (i * 7) % 94);
        SCOPED_TRACE(length);
        // The final line feed is needed because a last line without one is ignored unless it is a
        // full 1023 bytes.
        config_test::ReadResult got = read_bytes("auth " + value + "\n");
        ASSERT_TRUE(got.settings.auth_token.has_value());
        EXPECT_EQ(got.settings.auth_token->size(), (length + 2) / 3 * 4);
        EXPECT_EQ(*got.settings.auth_token, reference_base64(value));
        EXPECT_EQ(got.err, "");
    }
}

// clear_settings forgets what an earlier read set.
TEST(ReaderAuth, ClearSettingsForgetsEverything) {
    read_bytes("listen 1.1.1.1:1\nproxy 2.2.2.2:2\nexternal e:3\nauth x\n");
    // The earlier read gives clear_settings values to forget.
    clear_settings();
    // An optional holding an empty string still tests true, so this passes only if each host and
    // the token were reset to no value.
    EXPECT_FALSE(settings.listen_host || settings.proxy_host || settings.external_host || settings.auth_token);
    // OR-ing the three ports is 0 only when all three are 0.
    EXPECT_EQ(settings.listen_port | settings.proxy_port | settings.external_port, 0);
}

}  // namespace
