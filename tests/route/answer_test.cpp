// The reader of a PAC's answer, on the answers PACs in the field give.
#include "route/hops.h"

#include <gtest/gtest.h>

namespace {

// Parses an answer and renders only its kept hops, so each case compares one string; the skipped
// list is dropped here, and an answer with no usable hop renders as "(none)".
std::string read_back(std::string_view answer)
{
    return describe_route(parse_pac_answer(answer).hops);
}

TEST(PacAnswer, ReadsTheListsPacsGive)
{
    // Each pair is an answer and its expected rendering. A bare "PROXY a" gains port 80, and HTTP
    // reads as PROXY. HTTPS and SOCKS5 elements are dropped while the other hops stay. A comma
    // separator, two elements without a semicolon, an empty, 0, 65536 or negative port, a scheme
    // prefix, or a word after DIRECT each leave no hop.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"PROXY a:8080; PROXY b:8080; DIRECT", "PROXY a:8080; PROXY b:8080; DIRECT"},
        {"PROXY a:8080;DIRECT;", "PROXY a:8080; DIRECT"},
        {"  proxy   a:8080 ;\tdirect ", "PROXY a:8080; DIRECT"},
        {"PROXY a", "PROXY a:80"},
        {"HTTP proxy.corp:3128", "PROXY proxy.corp:3128"},
        {"HTTPS a; PROXY b:3128", "PROXY b:3128"},
        {"SOCKS5 s:1080; DIRECT", "DIRECT"},
        {"PROXY [2001:db8::1]:3128", "PROXY [2001:db8::1]:3128"},
        {"PROXY a:8080, PROXY b:8080", "(none)"},
        {"PROXY a:8080 DIRECT", "(none)"},
        {"PROXY a:; PROXY a:0; PROXY a:65536; PROXY a:-1", "(none)"},
        {"PROXY http://a:8080", "(none)"},
        {"", "(none)"},
        {";;", "(none)"},
        {"DIRECT x", "(none)"},
    };
    // Streaming the answer into the failure message names the row that failed.
    for (const auto &[answer, route] : cases)
        EXPECT_EQ(read_back(answer), route) << answer;
}

TEST(PacAnswer, EachSkippedElementGetsItsOwnLine)
{
    // Four bad elements surround one good one: PROXY ok:1 must survive, and skipped keeps the
    // elements' order.
    const ParsedAnswer parsed = parse_pac_answer("HTTPS a:443; SOCKS s; PROXY a:1 b; FTP x:1; PROXY ok:1");
    ASSERT_EQ(parsed.hops.size(), 1u);
    ASSERT_EQ(parsed.skipped.size(), 4u);
    EXPECT_EQ(parsed.skipped[0], "PAC answer element \"HTTPS a:443\" skipped: not supported yet");
    EXPECT_EQ(parsed.skipped[1], "PAC answer element \"SOCKS s\" skipped: not supported yet");
    EXPECT_EQ(parsed.skipped[2], "PAC answer element \"PROXY a:1 b\" skipped: not host:port");
    // FTP is not a known keyword, so its reason differs from the "not supported yet" given to
    // HTTPS and SOCKS.
    EXPECT_EQ(parsed.skipped[3], "PAC answer element \"FTP x:1\" skipped: not PROXY, HTTP or DIRECT");
}

TEST(PacAnswer, OutsideBytesReachTheLogEscapedAndCut)
{
    // A 5000-byte element ending in an escape sequence: its skipped line must be cut below 300
    // bytes and must carry no raw ESC byte.
    const std::string long_element = "FTP " + std::string(5000, 'x') + "\x1b[2J";
    const ParsedAnswer parsed = parse_pac_answer(long_element);
    ASSERT_EQ(parsed.skipped.size(), 1u);
    EXPECT_LT(parsed.skipped[0].size(), 300u);
    EXPECT_EQ(parsed.skipped[0].find('\x1b'), std::string::npos);
    const ParsedAnswer control = parse_pac_answer("FTP a\x1b[2J");
    ASSERT_EQ(control.skipped.size(), 1u);
    // The short element shows the escaping: ESC becomes the four characters \x1B in uppercase hex,
    // and the printable rest is kept.
    EXPECT_NE(control.skipped[0].find("a\\x1B[2J"), std::string::npos) << control.skipped[0];
}

}  // namespace
