// The SOCKS5 and HTTP CONNECT listeners end to end: real clients (curl)
// through tarnwick and a squid that asks for a login, the answers to every
// way a tunnel can fail, bad and slow clients, IPv6 far ends, and many
// tunnels at once.
#include "tunnel/e2e.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace e2e;
using namespace std::string_literals;
using support::AfterReply;
using support::Connection;

const std::string granted = "HTTP/1.0 200 OK\r\n\r\n";
const std::string no_tunnel = "handle_client() can't open proxy connection";
const std::string web_body = "the far end's page\n";

std::string at(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A server with one SOCKS5 and one HTTP CONNECT listener.
struct Fronts {
    Daemon d;
    uint16_t socks = d.port;
    uint16_t http = support::free_port();

    ::testing::AssertionResult start(uint16_t proxy_port, const std::string &more = "") {
        return d.start("proxy " + at(proxy_port) + "\nforward " + at(socks) + " socks\nforward " + at(http) +
                       " http\n" + more);
    }
    // The pid of the process serving the client on local port `client`.
    std::string pid_of(int client) const {
        const pid_t pid = support::client_pid(d.box.log_path(), support::local_port(client), 10000ms);
        return pid == 0 ? "" : std::to_string(pid);
    }
    bool exited(const std::string &pid) const {
        return !pid.empty() && support::wait_for_log(d.box.log_path(), "*** child " + pid + " exited with status 0");
    }
    // Its first line, which names the far end when there is one.
    ::testing::AssertionResult first_line(const std::string &pid, int client, const std::string &far_end) {
        const std::string line = "connection from " + at(support::local_port(client)) +
                                 (far_end.empty() ? "" : " for " + far_end);
        for (const std::string &text : support::log_lines(d.box.log_path()))
            if (const auto l = support::parse_log_line(text); l.tag == pid && l.message.starts_with("connection from"))
                return l.message == line ? ::testing::AssertionSuccess()
                                         : ::testing::AssertionFailure() << "first line " << l.message << ", not " << line;
        return ::testing::AssertionFailure() << "no line of " << pid << " in:\n" << d.log();
    }
};

Fd connected(uint16_t port) {
    Fd client = support::connect_loopback(port);
    if (client)
        bound_io(client.get());
    return client;
}

std::string socks_ipv4(uint16_t port) {
    return "\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}
std::string socks_reply(int code) { return "\x05"s + static_cast<char>(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

// Greets, asks for `request` (and sends `after` right behind it, unasked),
// and returns the request's reply: 10 bytes, or what came before the end.
std::string socks_open(int client, const std::string &request, const std::string &after = "") {
    if (!support::send_all(client, "\x05\x02\x00\x01"s) || support::read_n(client, 2) != "\x05\x00"s)
        return "no method chosen";
    if (!support::send_all(client, request + after))
        return "request not sent";
    return support::read_n(client, 10);
}

// The answer's header, read up to its empty line and not beyond.
std::string http_header(int client) {
    std::string header;
    while (header.size() < 4096 && !header.ends_with("\r\n\r\n")) {
        const std::string byte = support::read_n(client, 1);
        if (byte.empty())
            break;
        header += byte;
    }
    return header;
}

std::string connect_request(const std::string &target) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// The tests' own far end for curl: one HTTP answer to whatever it is sent.
struct WebServer {
    support::TcpServer server{[](Connection &c) {
        std::string request;
        bool eof = false;
        while (!eof && !c.stop_requested() && request.find("\r\n\r\n") == std::string::npos)
            request += support::receive_some(c, 5000ms, &eof);
        support::send_all(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(web_body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + web_body);
    }};
    uint16_t port() const { return server.port(); }
};

struct CurlRun {
    int status = -1;
    std::string out;
    std::string err;
};

// curl with only PATH in its environment (no proxy variables, no .curlrc),
// bounded in time.
CurlRun curl(const std::vector<std::string> &args) {
    support::TempDir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    const Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const Fd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> words = {"/usr/bin/curl", "-sS", "--max-time", "15"};
    words.insert(words.end(), args.begin(), args.end());
    CurlRun run;
    const pid_t pid = support::spawn(words, {"PATH=/usr/bin:/bin"}, "/", out.get(), err.get());
    if (pid <= 0 || !support::wait_for_exit(pid, 20000ms, &run.status))
        return run;
    run.out = support::read_file(out_path);
    run.err = support::read_file(err_path);
    return run;
}

TEST(Fronts, BannerListsThemLikeForwardLines) {
    support::FakeProxy proxy(support::proxy_reply(granted));
    Fronts f;
    ASSERT_TRUE(f.start(proxy.port()));
    const auto messages = support::log_messages(f.d.box.log_path());
    EXPECT_NE(std::ranges::find(messages, "  forward  " + at(f.socks) + " socks"), messages.end()) << f.d.log();
    EXPECT_NE(std::ranges::find(messages, "  forward  " + at(f.http) + " http"), messages.end()) << f.d.log();
}

// A fixed tunnel's first line is as it always was: the far end only where
// the server has several tunnels, fronts among them.
TEST(Fronts, FixedTunnelsFirstLineUnchanged) {
    support::FakeProxy proxy(support::proxy_reply(granted));
    for (const bool with_fronts : {false, true}) {
        Fronts f;
        const uint16_t fixed = support::free_port();
        const std::string pair = "listen " + at(fixed) + "\nexternal 127.0.0.1:7\n";
        ASSERT_TRUE(with_fronts ? f.start(proxy.port(), pair) : f.d.start("proxy " + at(proxy.port()) + "\n" + pair));
        Fd client = connected(fixed);
        EXPECT_TRUE(echoes(client));
        EXPECT_TRUE(f.first_line(f.pid_of(client.get()), client.get(), with_fronts ? "127.0.0.1:7" : ""));
    }
}

// curl through both fronts and a squid that wants a Digest login: the far end
// is reached, tarnwick logs in, and the client's own Proxy-Authorization
// never reaches the proxy.
TEST(Fronts, CurlThroughSquidWithALogin) {
    WebServer web;
    Fronts f;
    support::Squid squid;
    ASSERT_TRUE(squid.start(f.d.box.work.path(), {.schemes = {support::SquidScheme::digest},
                                                  .connect_ports = {web.port()},
                                                  .users = {{"alice", "secret"}}}));
    support::Tap tap(squid.port());
    ASSERT_TRUE(f.start(tap.port(), "auth alice:secret\n"));
    const std::string url = "http://" + at(web.port()) + "/";

    const CurlRun socks = curl({"--socks5-hostname", at(f.socks), url});
    EXPECT_EQ(socks.status, 0) << socks.err << f.d.log();
    EXPECT_EQ(socks.out, web_body);
    const CurlRun http = curl({"-p", "-x", "http://" + at(f.http), "--proxy-user", "mallory:stolen", url});
    EXPECT_EQ(http.status, 0) << http.err << f.d.log();
    EXPECT_EQ(http.out, web_body);

    ASSERT_TRUE(support::wait_for_log(f.d.box.log_path(), " exited with status 0", 2));
    EXPECT_EQ(support::count_log_lines(f.d.box.log_path(), " for " + at(web.port())), 2) << f.d.log();
    EXPECT_EQ(support::count_log_lines(f.d.box.log_path(), established(tap.port())), 2) << f.d.log();
    ASSERT_TRUE(tap.wait_for_ended(tap.connections()));
    for (std::size_t i = 0; i < tap.connections(); ++i) {
        EXPECT_EQ(tap.sent(i).find("bWFsbG9yeTpzdG9sZW4="), std::string::npos) << tap.sent(i);
        EXPECT_EQ(tap.sent(i).find("mallory"), std::string::npos) << tap.sent(i);
    }
}

// How the proxy's answer (or its absence) reaches each front's client; the
// HTTP body is the reason the log gives.
struct Failure {
    const char *name;
    std::string answer;  // "" for a proxy port that refuses connections
    int socks_code;
    std::string reason;  // "" when the reason depends on the port: the unreachable proxy's
};
void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

class FrontFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(FrontFailures, AnswerInTheClientsProtocol) {
    const Failure &c = GetParam();
    std::optional<support::FakeProxy> proxy;
    Fd refusing;  // bound, never listening: connections to it are refused
    uint16_t proxy_port = 0;
    if (c.answer.empty()) {
        refusing = Fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(refusing.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        proxy_port = support::local_port(refusing.get());
    } else {
        proxy.emplace(support::proxy_reply(c.answer, AfterReply::close));
        proxy_port = proxy->port();
    }
    const std::string reason = c.reason.empty() ? "no connection to the proxy " + at(proxy_port) : c.reason;
    Fronts f;
    ASSERT_TRUE(f.start(proxy_port));

    Fd socks = connected(f.socks);
    EXPECT_EQ(socks_open(socks.get(), socks_ipv4(22)), socks_reply(c.socks_code)) << f.d.log();
    EXPECT_TRUE(support::wait_closed(socks.get()));
    const std::string socks_pid = f.pid_of(socks.get());
    EXPECT_TRUE(f.first_line(socks_pid, socks.get(), "127.0.0.1:22"));
    EXPECT_TRUE(f.exited(socks_pid));

    Fd http = connected(f.http);
    ASSERT_TRUE(support::send_all(http.get(), connect_request("far.example:443")));
    const std::string body = reason + "\n";
    EXPECT_EQ(http_header(http.get()), "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    bool eof = false;
    EXPECT_EQ(support::read_all(http.get(), 5000ms, &eof), body);
    EXPECT_TRUE(eof);
    const std::string http_pid = f.pid_of(http.get());
    EXPECT_TRUE(f.first_line(http_pid, http.get(), "far.example:443"));
    EXPECT_TRUE(support::wait_for_log(f.d.box.log_path(), http_pid + " " + no_tunnel));
    EXPECT_TRUE(f.exited(http_pid));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FrontFailures,
    ::testing::Values(
        Failure{"Forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 0x02,
                "proxy refused tunnel: HTTP/1.1 403 Forbidden"},
        Failure{"BadGateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 0x04,
                "proxy refused tunnel: HTTP/1.1 502 Bad Gateway"},
        Failure{"GatewayTimeout", "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n", 0x04,
                "proxy refused tunnel: HTTP/1.1 504 Gateway Timeout"},
        Failure{"LoginWanted", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                               "Content-Length: 0\r\n\r\n",
                0x02, "login failed: no auth line in the config"},
        Failure{"NoAnswer", "HTTP/1.1 2", 0x01, "didn't detect proxy response"},
        Failure{"Unreachable", "", 0x05, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Bad input: the protocol's answer, one line saying why, the close; and the
// server serves the next client.
struct BadInput {
    const char *name;
    bool socks;
    std::string sent;
    std::string answer;  // exact bytes (SOCKS) or the status line (HTTP)
    std::string logged;
};
void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

class FrontBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(FrontBadInput, AnsweredLoggedAndClosed) {
    const BadInput &c = GetParam();
    support::FakeProxy proxy(support::proxy_reply(granted));
    Fronts f;
    ASSERT_TRUE(f.start(proxy.port()));
    Fd client = connected(c.socks ? f.socks : f.http);
    ASSERT_TRUE(support::send_all(client.get(), c.sent));
    if (c.socks) {
        bool eof = false;
        EXPECT_EQ(support::read_all(client.get(), 5000ms, &eof), c.answer);
        EXPECT_TRUE(eof);
    } else {
        const std::string header = http_header(client.get());
        EXPECT_EQ(header.substr(0, header.find("\r\n")), c.answer);
        EXPECT_TRUE(support::wait_closed(client.get()));
    }
    const std::string pid = f.pid_of(client.get());
    EXPECT_TRUE(f.first_line(pid, client.get(), ""));
    EXPECT_TRUE(f.d.story(pid, {c.logged}));
    EXPECT_EQ(proxy.connections(), 0u);
    // The next client of the same front gets its tunnel.
    Fd next = connected(c.socks ? f.socks : f.http);
    if (c.socks) {
        EXPECT_EQ(socks_open(next.get(), socks_ipv4(7)), socks_reply(0)) << f.d.log();
    } else {
        ASSERT_TRUE(support::send_all(next.get(), connect_request("127.0.0.1:7")));
        EXPECT_EQ(http_header(next.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    EXPECT_TRUE(echoes(next));
}

const std::string long_header = "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n" +
                                std::string(70000, 'x');  // no end in sight

INSTANTIATE_TEST_SUITE_P(
    Table, FrontBadInput,
    ::testing::Values(
        BadInput{"SocksOnlyWithPassword", true, "\x05\x01\x02"s, "\x05\xff"s,
                 "bad SOCKS greeting: no method without authentication offered"},
        BadInput{"Socks4", true, "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, "",
                 "bad SOCKS greeting: version 4, not 5"},
        BadInput{"HttpToTheSocksPort", true, "GET / HTTP/1.1\r\n\r\n", "", "bad SOCKS greeting: version 71, not 5"},
        BadInput{"SocksBind", true, "\x05\x01\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s,
                 "\x05\x00"s + socks_reply(0x07), "bad SOCKS request: command 2 not supported"},
        BadInput{"SocksAddressType", true, "\x05\x01\x00\x05\x01\x00\x05"s, "\x05\x00"s + socks_reply(0x08),
                 "bad SOCKS request: address type 5 not supported"},
        BadInput{"SocksEmptyName", true, "\x05\x01\x00\x05\x01\x00\x03\x00\x01\xbb"s, "\x05\x00"s + socks_reply(0x01),
                 "bad SOCKS request: empty or invalid host name"},
        BadInput{"HttpGet", false, "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n",
                 "HTTP/1.1 501 Not Implemented", "bad HTTP request: method GET is not CONNECT"},
        BadInput{"HttpPortZero", false, "CONNECT a.example:0 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request",
                 "bad HTTP request: invalid target a.example:0"},
        BadInput{"HttpTwoHosts", false, "CONNECT a.example:1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                 "HTTP/1.1 400 Bad Request", "bad HTTP request: more than one Host field"},
        BadInput{"HttpTlsHello", false, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n"s, "HTTP/1.1 400 Bad Request",
                 "bad HTTP request: malformed request line"},
        BadInput{"HttpHeaderTooLarge", false, long_header, "HTTP/1.1 431 Request Header Fields Too Large",
                 "HTTP request larger than 65536 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

// A client that says too little costs its own connection after the request
// time, and nothing else: a client arriving meanwhile is served at once.
TEST(Fronts, SlowClientsWaitAloneAndAreCutOff) {
    support::FakeProxy proxy(support::proxy_reply(granted));
    Fronts f;
    ASSERT_TRUE(f.start(proxy.port()));
    const auto start = std::chrono::steady_clock::now();
    Fd slow_socks = connected(f.socks);
    ASSERT_TRUE(support::send_all(slow_socks.get(), "\x05\x01\x00\x05\x01"s));  // greeting, half a request
    Fd slow_http = connected(f.http);
    ASSERT_TRUE(support::send_all(slow_http.get(), "CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n"));
    ASSERT_EQ(support::read_n(slow_socks.get(), 2), "\x05\x00"s);

    Fd next = connected(f.socks);
    EXPECT_EQ(socks_open(next.get(), socks_ipv4(7)), socks_reply(0));
    EXPECT_TRUE(echoes(next));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the next client waited for the slow ones";

    bool eof = false;
    EXPECT_EQ(support::read_all(slow_socks.get(), 15000ms, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_EQ(http_header(slow_http.get()).substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9500ms);
    for (int fd : {slow_socks.get(), slow_http.get()}) {
        const std::string pid = f.pid_of(fd);
        EXPECT_TRUE(f.d.story(pid, {re("(SOCKS|HTTP) client sent no whole request within 10 seconds")}));
    }
}

// A client that goes before its request is whole: one line, no proxy.
TEST(Fronts, ClientLeavingEarly) {
    support::FakeProxy proxy(support::proxy_reply(granted));
    Fronts f;
    ASSERT_TRUE(f.start(proxy.port()));
    Fd client = connected(f.socks);
    ASSERT_TRUE(support::send_all(client.get(), "\x05\x02\x00\x01"s));  // curl --socks5 that can't resolve
    ASSERT_EQ(support::read_n(client.get(), 2), "\x05\x00"s);
    const uint16_t port = support::local_port(client.get());
    client.reset();
    const pid_t pid = support::client_pid(f.d.box.log_path(), port, 10000ms);
    EXPECT_TRUE(f.d.story(std::to_string(pid), {"SOCKS client left before its request was whole"}));
    EXPECT_EQ(proxy.connections(), 0u);
}

// IPv6 far ends go to the proxy in brackets; the log names them so too.
// Bytes sent right behind the request are the far end's.
TEST(Fronts, Ipv6FarEndsInBracketsAndEarlyBytes) {
    support::FakeProxy proxy(support::proxy_reply(granted, AfterReply::echo));
    Fronts f;
    ASSERT_TRUE(f.start(proxy.port()));

    Fd socks = connected(f.socks);
    const std::string loopback6 = std::string(15, '\0') + "\x01"s;
    EXPECT_EQ(socks_open(socks.get(), "\x05\x01\x00\x04"s + loopback6 + "\x01\xbb"s, "early"), socks_reply(0));
    EXPECT_EQ(support::read_n(socks.get(), 5), "early");
    ASSERT_TRUE(proxy.wait_for_requests(1));
    EXPECT_EQ(proxy.request(0), "CONNECT [::1]:443 HTTP/1.0\r\nHost: [::1]\r\n\r\n");
    EXPECT_TRUE(f.first_line(f.pid_of(socks.get()), socks.get(), "[::1]:443"));

    Fd http = connected(f.http);
    ASSERT_TRUE(support::send_all(http.get(), connect_request("[2001:db8::7]:8443") + "early"));
    EXPECT_EQ(http_header(http.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(support::read_n(http.get(), 5), "early");
    ASSERT_TRUE(proxy.wait_for_requests(2));
    EXPECT_EQ(proxy.request(1), "CONNECT [2001:db8::7]:8443 HTTP/1.0\r\nHost: [2001:db8::7]\r\n\r\n");
    EXPECT_TRUE(f.first_line(f.pid_of(http.get()), http.get(), "[2001:db8::7]:8443"));

    // A name that is an IPv6 address in text form is bracketed the same.
    Fd named = connected(f.socks);
    EXPECT_EQ(socks_open(named.get(), "\x05\x01\x00\x03\x03::1\x00\x16"s), socks_reply(0));
    ASSERT_TRUE(proxy.wait_for_requests(3));
    EXPECT_EQ(proxy.request(2).substr(0, 28), "CONNECT [::1]:22 HTTP/1.0\r\nH");
}

// Twenty SOCKS tunnels at once through tinyproxy, each carrying its own data.
TEST(Fronts, TwentyParallelSocksTunnels) {
    support::EchoServer echo;
    Fronts f;
    support::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.start(f.d.box.work.path(), {}));
    ASSERT_TRUE(f.start(tinyproxy.port()));
    constexpr int tunnels = 20;
    constexpr std::size_t bytes = 256 * 1024;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < tunnels; ++i)
        clients.emplace_back([&, i] {
            Fd client = connected(f.socks);
            if (socks_open(client.get(), socks_ipv4(echo.port())) != socks_reply(0))
                return;
            std::thread sender([&] { support::send_pattern(client.get(), static_cast<uint32_t>(i), bytes); });
            const std::size_t back = support::receive_pattern(client.get(), static_cast<uint32_t>(i), bytes);
            sender.join();
            if (back == bytes)
                ++good;
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(good.load(), tunnels) << f.d.log();
    EXPECT_TRUE(support::wait_for_log(f.d.box.log_path(), " exited with status 0", tunnels, 20000ms));
    EXPECT_EQ(support::count_log_lines(f.d.box.log_path(), " for " + at(echo.port())), tunnels);
}

}  // namespace
