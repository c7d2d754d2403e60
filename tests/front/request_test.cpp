// The SOCKS5 and CONNECT request readers on their own: the protocols' test
// vectors, how much of a stream each takes, and what it answers to bad input.
#include "front/connect_request.h"
#include "front/socks_request.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct SocksCase {
    const char *name;
    std::string request;
    int reply;  // -1: served (no problem); else the code, or -2 for "close without reply"
    std::string host = "";
    int32_t port = 0;
};
// Google Test finds this overload by argument lookup, so failures name the vector instead of
// printing its raw bytes, which hold NULs.
void PrintTo(const SocksCase &c, std::ostream *os) { *os << c.name; }

class SocksRequest : public ::testing::TestWithParam<SocksCase> {};

// The request is measured on a stream that carries tunnel bytes behind it,
// and every prefix short of it asks for more.
TEST_P(SocksRequest, MeasuresAndParses) {
    const SocksCase &c = GetParam();
    const std::string stream = c.request + "\x16\x03\x01 after";
    for (std::size_t cut = 0; cut < c.request.size(); ++cut)
        ASSERT_EQ(socks_request_length(stream.substr(0, cut), 0), 0u) << "prefix of " << cut;
    ASSERT_EQ(socks_request_length(stream, 0), c.request.size());
    // Only the request itself is parsed, without the trailing bytes, since the front hands the
    // parser exactly the measured length.
    const SocksParse parse = parse_socks_request(c.request);
    if (c.reply == -1) {
        EXPECT_EQ(parse.problem, "");
        EXPECT_EQ(parse.destination.host, c.host);
        EXPECT_EQ(parse.destination.port, c.port);
    } else {
        EXPECT_NE(parse.problem, "");
        // In the table, -1 already means "served", so "close without reply" is written as -2. It
        // is compared here against the parser's own -1, which means a problem with no reply code.
        EXPECT_EQ(parse.reply, c.reply == -2 ? -1 : c.reply);
    }
}

// Most rejected vectors are whole requests, but BadAddressType stops at its fourth byte. Its
// length has to be settled at the address type, because type 5 gives no way to know how much
// follows. Bind and UdpAssociate answer 0x07, a bad address type answers 0x08, and bad names or
// port zero answer 0x01.
INSTANTIATE_TEST_SUITE_P(
    Vectors, SocksRequest,
    ::testing::Values(
        SocksCase{"Ipv4", "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90"s, -1, "127.0.0.1", 8080},
        SocksCase{"Name", "\x05\x01\x00\x03\x0f" "example.invalid" "\x01\xbb"s, -1, "example.invalid", 443},
        SocksCase{"Ipv6", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x1f\x90"s, -1, "::1", 8080},
        SocksCase{"Ipv6Text", "\x05\x01\x00\x03\x0b" "2001:db8::1" "\x00\x16"s, -1, "2001:db8::1", 22},
        SocksCase{"HighPort", "\x05\x01\x00\x01\x0a\x00\x00\x01\xff\xff"s, -1, "10.0.0.1", 65535},
        SocksCase{"Bind", "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s, 0x07},
        SocksCase{"UdpAssociate", "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, 0x07},
        SocksCase{"BadAddressType", "\x05\x01\x00\x05"s, 0x08},
        SocksCase{"EmptyName", "\x05\x01\x00\x03\x00\x01\xbb"s, 0x01},
        SocksCase{"NameWithNul", "\x05\x01\x00\x03\x03" "a\0b" "\x01\xbb"s, 0x01},
        SocksCase{"NameWithLineEnd", "\x05\x01\x00\x03\x0b" "a\r\nHost: ev" "\x01\xbb"s, 0x01},
        SocksCase{"NameWithColonNotIpv6", "\x05\x01\x00\x03\x03" "a:b" "\x01\xbb"s, 0x01},
        SocksCase{"PortZero", "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00"s, 0x01},
        SocksCase{"Socks4", "\x04"s, -2}),
    [](const auto &info) { return std::string(info.param.name); });

// A greeting is the version, a method count and that many method bytes. It is accepted when method
// 0x00 appears anywhere in the list, whatever its position. An empty list, or one without 0x00, is
// refused with reply 0xff.
TEST(SocksGreeting, ChoosesNoAuthenticationOrNone) {
    struct Case {
        std::string greeting;
        std::string problem;
        int reply;
    };
    const std::vector<Case> cases = {
        {"\x05\x01\x00"s, "", -1},
        {"\x05\x02\x00\x01"s, "", -1},  // curl
        {"\x05\x03\x01\x02\x00"s, "", -1},
        {"\x05\x01\x02"s, "no method without authentication offered", 0xff},
        {"\x05\x00"s, "no method without authentication offered", 0xff},
        {"\x04"s, "version 4, not 5", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.greeting));
        // The appended bytes look like the start of a request, so the greeting's length must stop
        // at count plus two. For "\x05\x02\x00\x01" that is 4.
        const std::string stream = c.greeting + "\x05\x01\x00\x01"s;
        for (std::size_t cut = 0; cut < c.greeting.size(); ++cut)
            ASSERT_EQ(socks_greeting_length(stream.substr(0, cut), 0), 0u);
        ASSERT_EQ(socks_greeting_length(stream, 0), c.greeting.size());
        const SocksParse parse = parse_socks_greeting(c.greeting);
        EXPECT_EQ(parse.problem, c.problem);
        // A successful greeting's reply is left unchecked.
        if (!c.problem.empty()) {
            EXPECT_EQ(parse.reply, c.reply);
        }
    }
}

// A status of 0 means the request is served with the given destination. 400 and 501 are the
// statuses the table expects for rejected headers.
struct ConnectCase {
    const char *name;
    std::string header;
    int status;
    std::string host = "";
    int32_t port = 0;
};
void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }

class ConnectRequest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectRequest, MeasuresAndParses) {
    const ConnectCase &c = GetParam();
    // A second empty line follows the header. A search that missed the real end would find this
    // later one and return a larger length.
    const std::string stream = c.header + "\x16\x03\x01\r\n\r\n";
    ASSERT_EQ(connect_header_length(stream, 0), c.header.size());
    // Fed a byte at a time, the search resumes where it left off and finds the same end.
    std::size_t found = 0;
    // Each call sees one more byte and is told that all but the last were already searched. The
    // end of an empty line can then fall across calls, as when "\r\n\r" comes in one call and "\n"
    // in the next. The loop stops at the first nonzero answer.
    for (std::size_t n = 1; n <= stream.size() && found == 0; ++n)
        found = connect_header_length(std::string_view(stream).substr(0, n), n - 1);
    EXPECT_EQ(found, c.header.size());
    const ConnectParse parse = parse_connect_request(c.header);
    EXPECT_EQ(parse.status, c.status) << parse.problem;
    if (c.status == 0) {
        EXPECT_EQ(parse.destination.host, c.host);
        EXPECT_EQ(parse.destination.port, c.port);
    } else {
        EXPECT_NE(parse.problem, "");
    }
}

// The shared tail ends in the empty line, so vectors that append it must not add another.
const std::string curl_headers = "User-Agent: curl/7.88.1\r\nProxy-Connection: Keep-Alive\r\n\r\n";

// LeadingEmptyLine's opening "\r\n" must not count as the end of the header. The whole header,
// starting with that line, is still its length. BareLineFeeds shows that "\n\n" alone ends a
// header. A lower-case or other method gets 501, while malformed targets, headers or versions get
// 400.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ConnectRequest,
    ::testing::Values(
        ConnectCase{"Curl", "CONNECT example.invalid:8080 HTTP/1.1\r\nHost: example.invalid:8080\r\n" + curl_headers, 0,
                    "example.invalid", 8080},
        ConnectCase{"Ipv6", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", 0, "2001:db8::1",
                    443},
        ConnectCase{"Http10WithoutHost", "CONNECT a.example:443 HTTP/1.0\r\n\r\n", 0, "a.example", 443},
        ConnectCase{"BareLineFeeds", "CONNECT a.example:443 HTTP/1.1\nhost: x\n\n", 0, "a.example", 443},
        ConnectCase{"LeadingEmptyLine", "\r\nCONNECT a.example:22 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "a.example", 22},
        ConnectCase{"ClientLogin", "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
                    0, "a.example", 443},
        ConnectCase{"NoPort", "CONNECT a.example HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"EmptyPort", "CONNECT a.example: HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"PortTooLarge", "CONNECT a.example:99999 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"PortZero", "CONNECT a.example:0 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"SignedPort", "CONNECT a.example:+443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"Ipv6WithoutBrackets", "CONNECT ::1:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"Ipv6WithZeroByte", "CONNECT [2001:db8::\0@1]:443 HTTP/1.1\r\nHost: a\r\n\r\n"s, 400},
        ConnectCase{"BracketsWithoutIpv6", "CONNECT [a.example]:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"UserInfo", "CONNECT u:p@a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"NoHost", "CONNECT a.example:443 HTTP/1.1\r\n\r\n", 400},
        ConnectCase{"TwoHosts", "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", 400},
        ConnectCase{"FoldedLine", "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n x\r\n\r\n", 400},
        ConnectCase{"LineWithoutColon", "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", 400},
        ConnectCase{"OtherVersion", "CONNECT a.example:443 HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"ExtraSpace", "CONNECT  a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        ConnectCase{"LowerCaseMethod", "connect a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n", 501},
        ConnectCase{"PlainGet", "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", 501}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
