// The PAC engine end to end, through -r: the functions as browsers define
// them, what FindProxyForURL is given, a company's PAC, and PACs that
// misbehave.
#include "route/route_e2e.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

namespace {

using namespace route_e2e;

// Runs the PAC from a file with a granting proxy as the fallback route.
struct PacRun {
    // Later calls on the same PacRun reuse this sandbox and PAC path, which the verdict-keeping
    // test relies on.
    support::Sandbox box;
    // The proxy on the proxy line serves as the route whenever the PAC fails, and most test PACs
    // also return it as their answer.
    support::FakeProxy fallback{granting()};
    // Members initialise in declaration order, so box, declared first, already exists when
    // work.path() is read here.
    std::string pac_path = box.work.path() + "/proxy.pac";

    support::RunResult run(const std::string &pac, const std::string &target, const std::string &extra = "")
    {
        // The file is rewritten on every call, so one path can hold different PAC texts across
        // runs.
        support::write_file(pac_path, pac);
        // The config names the PAC, then the fallback proxy line, then any extra lines; show_route
        // runs the route toward target and returns its output.
        return show_route(box, "pac " + pac_path + "\nproxy " + at(fallback.port()) + "\n" + extra, target);
    }
};

// Each row: an expression and what it must give, from the definitions and
// the vectors browsers agree on. DNS rows use /etc/hosts and a name that
// fails without a query.
const char *const helper_checks = R"JS(
var LONG = new Array(65).join('a') + '.invalid';
var checks = [
  ['isPlainHostName("www")', true], ['isPlainHostName("www.mozilla.org")', false],
  ['isPlainHostName("::1")', true], ['isPlainHostName("www.")', false],
  ['dnsDomainIs("www.mozilla.org", ".mozilla.org")', true], ['dnsDomainIs("www", ".mozilla.org")', false],
  ['dnsDomainIs("mozilla.org", ".mozilla.org")', false], ['dnsDomainIs("evilmozilla.org", "mozilla.org")', true],
  ['dnsDomainIs("WWW.MOZILLA.ORG", ".mozilla.org")', false],
  ['localHostOrDomainIs("www.mozilla.org", "www.mozilla.org")', true],
  ['localHostOrDomainIs("www", "www.mozilla.org")', true],
  ['localHostOrDomainIs("www.google.com", "www.mozilla.org")', false],
  ['localHostOrDomainIs("home", "www.mozilla.org")', false],
  ['localHostOrDomainIs("www.mozilla", "www.mozilla.org")', false],
  ['dnsDomainLevels("www")', 0], ['dnsDomainLevels("www.mozilla.org")', 2], ['dnsDomainLevels("a.b.c.d.")', 4],
  ['convert_addr("192.0.2.172")', 3221226156], ['convert_addr("255.255.255.255")', 4294967295],
  ['isInNet("198.95.249.79", "198.95.0.0", "255.255.0.0")', true],
  ['isInNet("10.1.2.3", "192.168.0.0", "255.255.0.0")', false],
  ['isInNet("172.31.255.255", "172.16.0.0", "255.240.0.0")', true],
  ['isInNet("172.32.0.1", "172.16.0.0", "255.240.0.0")', false],
  ['isInNet("10.1.2.3", "0.0.2.0", "0.0.255.0")', true],
  ['isInNet("localhost", "127.0.0.0", "255.0.0.0")', true],
  ['isInNet(null, "10.0.0.0", "255.0.0.0")', false], ['isInNet(dnsResolve(LONG), "10.0.0.0", "255.0.0.0")', false],
  ['isInNet("10.1.2.3", "10.0.0.0/8", "255.0.0.0")', false],
  ['dnsResolve("127.0.0.1")', '127.0.0.1'], ['dnsResolve("localhost")', '127.0.0.1'], ['dnsResolve(LONG)', null],
  ['isResolvable("localhost")', true], ['isResolvable(LONG)', false],
  ['shExpMatch("http://home.netscape.com/people/ari/index.html", "*/ari/*")', true],
  ['shExpMatch("http://home.netscape.com/people/montulli/index.html", "*/ari/*")', false],
  ['shExpMatch("www.example.com", "*.example.com")', true], ['shExpMatch("example.com", "*.example.com")', false],
  ['shExpMatch("abc", "a?c")', true], ['shExpMatch("ac", "a?c")', false], ['shExpMatch("axb", "a.b")', false],
  ['shExpMatch("a+b", "a+b")', true], ['shExpMatch("", "*")', true], ['shExpMatch("x", "")', false],
  ['shExpMatch("www.EXAMPLE.com", "*.example.com")', false], ['shExpMatch("host7", "host[0-9]")', true],
  ['shExpMatch("hostx", "host[^0-9]")', true],
  ['shExpMatch(new Array(3000).join("a") + "b", new Array(40).join("*a") + "c")', false],
  ['weekdayRange("SUN", "SAT")', true], ['weekdayRange("mon")', false],
  ['timeRange(0, 24)', true], ['dateRange(1, 31)', true], ['dateRange("JAN", "DEC")', true],
  ['dateRange(1970, 2200)', true], ['dateRange(1900, 1901)', false],
  ['getClientVersion()', '1.0'], ['isInNetEx("10.1.2.3", "10.0.0.0/8")', true],
  ['isInNetEx("11.1.2.3", "10.0.0.0/8")', false], ['isResolvableEx("localhost")', true]
];
function FindProxyForURL(url, host) {
  var failed = 0;
  for (var i = 0; i < checks.length; i++) {
    var got = eval(checks[i][0]);
    if (got !== checks[i][1]) { failed++; alert('FAIL ' + checks[i][0] + ' gave ' + got); }
  }
  alert('checked ' + checks.length + ', failed ' + failed);
  return failed === 0 ? 'PROXY @FALLBACK@' : 'DIRECT';
}
)JS";

// Each check is eval'd inside the PAC and compared with !==, so a value of the wrong type, such as
// 1 for true, also fails. The PAC returns the fallback proxy only when nothing failed.
TEST(Pac, HelperFunctionsAsBrowsersDefineThem)
{
    PacRun r;
    // The @FALLBACK@ placeholder becomes the live fallback proxy's host:port, so a passing run has
    // a route that connects.
    const support::RunResult result =
        r.run(replaced(helper_checks, "@FALLBACK@", at(r.fallback.port())), "www.example.org:443", "");
    // The summary alert must appear, or the loop never finished. Each failing expression raises
    // its own FAIL alert with the value it gave.
    EXPECT_TRUE(has_line_starting(result.out, "PAC alert: checked ")) << result.out;
    EXPECT_FALSE(has_line_starting(result.out, "PAC alert: FAIL")) << result.out;
    EXPECT_NE(result.out.find(", failed 0\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.exit_status, 0) << result.describe();
}

// The hour, weekday and day of the month now, in UTC, against the ranges
// that must hold them and those that must not.
TEST(Pac, TimeRangesFollowTheClock)
{
    // Every expected value comes from the current UTC time, and every range in the PAC is asked
    // with "GMT", so both sides read the same clock.
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // In the last ten seconds of an hour the clock could pass into next_h between building the PAC
    // and running it, and timeRange(h) would then be false.
    if (utc.tm_min == 59 && utc.tm_sec > 50)
        GTEST_SKIP() << "too close to the hour";
    const char *days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const char *months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // next_h wraps: at hour 23 it is 0, so timeRange(23, 0, "GMT") must still hold.
    const std::string h = std::to_string(utc.tm_hour), next_h = std::to_string((utc.tm_hour + 1) % 24);
    const std::string d = "\"" + std::string(days[utc.tm_wday]) + "\"";
    // Three days ahead is never today, since 3 is not a multiple of 7. Wednesday (3) gives
    // Saturday (6), and Friday (5) gives Monday (1).
    const std::string other_d = "\"" + std::string(days[(utc.tm_wday + 3) % 7]) + "\"";
    const std::string m = "\"" + std::string(months[utc.tm_mon]) + "\"";
    // Eight booleans in a fixed order, two of them negated ranges that must be false, are joined
    // and alerted; all eight must read true.
    const std::string pac = "function FindProxyForURL(u, h) { var r = [" +
                            ("timeRange(" + h + ", \"GMT\"), timeRange(" + h + ", " + next_h + ", \"GMT\"), ") +
                            ("!timeRange(" + next_h + ", \"GMT\"), weekdayRange(" + d + ", \"GMT\"), ") +
                            ("!weekdayRange(" + other_d + ", \"GMT\"), dateRange(" + m + ", \"GMT\"), ") +
                            ("dateRange(" + std::to_string(utc.tm_mday) + ", \"GMT\"), dateRange(" +
                             std::to_string(utc.tm_year + 1900) + ", \"GMT\")") +
                            "]; alert(r.join(',')); return 'DIRECT'; }";
    PacRun r;
    const support::RunResult result = r.run(pac, "localhost:1");
    // The PAC text is printed on failure so the hour, day and month tested are visible.
    EXPECT_TRUE(has_line(result.out, "PAC alert: true,true,true,true,true,true,true,true")) << pac << "\n" << result.out;
}

// A verdict is kept for the connections to the same far end that follow
// within half a minute, and only for the PAC that gave it.
TEST(Pac, AVerdictIsKeptForTheNextConnectionsToTheSameFarEnd)
{
    // One PacRun throughout, so every run below shares its sandbox and PAC path.
    PacRun r;
    const std::string pac = "function FindProxyForURL(url, host) { alert('asked for ' + host); return 'PROXY " +
                            at(r.fallback.port()) + "'; }";
    // The first run must ask the PAC, which alerts the host it was given.
    EXPECT_TRUE(has_line(r.run(pac, "a.example:22").out, "PAC alert: asked for a.example"));
    const support::RunResult again = r.run(pac, "a.example:22");
    // A second run to the same far end raises no alert, and its route line is marked "answer
    // kept".
    EXPECT_FALSE(has_line_starting(again.out, "PAC alert:")) << again.out;
    EXPECT_TRUE(has_line(again.out, "route to a.example:22 (PAC " + r.pac_path + ", answer kept): PROXY " +
                                        at(r.fallback.port())))
        << again.out;
    // A different far end is not covered by a.example's verdict and asks the PAC again.
    EXPECT_TRUE(has_line(r.run(pac, "b.example:22").out, "PAC alert: asked for b.example"));
    // The same PAC with one extra newline counts as another PAC, so a.example is asked again
    // within the keeping time.
    EXPECT_TRUE(has_line(r.run(pac + "\n", "a.example:22").out, "PAC alert: asked for a.example"));
}

TEST(Pac, GivenAnHttpsUrlAndTheBareLowerCaseHost)
{
    PacRun r;
    // The alert shows exactly the url and host that FindProxyForURL receives.
    const std::string pac = "function FindProxyForURL(url, host) { alert(url + ' ' + host); return 'PROXY " +
                            at(r.fallback.port()) + "'; }";
    // A mixed-case target arrives lowercased. Port 443 is left out of the URL, while port 22 is
    // kept in it, as the next line shows.
    EXPECT_TRUE(has_line(r.run(pac, "WWW.Example.ORG:443").out, "PAC alert: https://www.example.org/ www.example.org"));
    EXPECT_TRUE(has_line(r.run(pac, "ssh.example.org:22").out, "PAC alert: https://ssh.example.org:22/ ssh.example.org"));
}

bool has_other_ipv4()
{
    ifaddrs *list = nullptr;
    // If getifaddrs fails, the answer is false, and the test then expects 127.0.0.1.
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // Entries without an address are skipped. The top byte of the host-order address is compared
    // with 127, so any 127.x.y.z counts as loopback.
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            (ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr) >> 24) != 127)
            found = true;
    // The loop never exits early, so the list is freed on every path that reached it.
    freeifaddrs(list);
    return found;
}

// The PAC's server is on loopback here, so the route toward it names
// 127.0.0.1: the machine's other address must be given instead.
TEST(Pac, MyIpAddressIsNotLoopbackWhileAnotherAddressExists)
{
    PacRun r;
    const support::RunResult result = r.run("function FindProxyForURL(u, h) { alert('me ' + myIpAddress()); "
                                            "alert('all ' + myIpAddressEx()); return 'DIRECT'; }",
                                            "localhost:1");
    ASSERT_TRUE(has_line_starting(result.out, "PAC alert: me ")) << result.out;
    if (has_other_ipv4())
        EXPECT_FALSE(has_line(result.out, "PAC alert: me 127.0.0.1")) << result.out;
    else
        EXPECT_TRUE(has_line(result.out, "PAC alert: me 127.0.0.1")) << result.out;
    // In either case, myIpAddressEx's list must not begin with 127.0.0.1.
    EXPECT_FALSE(has_line_starting(result.out, "PAC alert: all 127.0.0.1")) << result.out;
}

// A company's PAC of the usual kind: internal names direct, a tunnel proxy
// pair for SSH, cloud proxies for SaaS, a filtering proxy with no fallback.
TEST(Pac, ACompanyPacRoutesEachKindOfHost)
{
    PacRun r;
    // A second granting proxy lets the two-proxy answers be told apart by port.
    support::FakeProxy second{granting()};
    const std::string p1 = at(r.fallback.port()), p2 = at(second.port());
    // The PAC is read from the test data directory, with its two placeholders replaced by the live
    // proxies' host:port.
    const std::string pac = replaced(replaced(support::read_file(TARNWICK_ROUTE_DATA "/company.pac"), "@PROXY1@", p1),
                                     "@PROXY2@", p2);
    // Every expected line reads "route to TARGET (PAC path): ROUTE", with no "answer kept" mark
    // because no target repeats.
    const std::string origin = " (PAC " + r.pac_path + "): ";
    // Order within an answer matters: the partner's SSH host lists the first proxy first, and the
    // SaaS host lists the second first. Single-proxy rows have no fallback hop.
    const std::pair<std::string, std::string> cases[] = {
        {"git.example.com:22", "DIRECT"},
        {"fileserver:445", "DIRECT"},
        {"build.svc.cluster.local:443", "DIRECT"},
        {"10.20.30.40:443", "DIRECT"},
        {"ssh.partner.example:22", "PROXY " + p1 + "; PROXY " + p2},
        {"api.github.com:443", "PROXY " + p2 + "; PROXY " + p1},
        {"www.casino.example:443", "PROXY " + p2},
        {"bank.example:443", "PROXY " + p1},
    };
    for (const auto &[target, route] : cases) {
        const support::RunResult result = r.run(pac, target);
        EXPECT_TRUE(has_line(result.out, "route to " + target + origin + route)) << target << "\n" << result.out;
    }
    // The rest is balanced by host over both main proxies.
    const support::RunResult a = r.run(pac, "news.example.net:443");
    // Either order passes, since which main proxy leads depends on the PAC's balancing by host.
    EXPECT_TRUE(has_line(a.out, "route to news.example.net:443" + origin + "PROXY " + p1 + "; PROXY " + p2) ||
                has_line(a.out, "route to news.example.net:443" + origin + "PROXY " + p2 + "; PROXY " + p1))
        << a.out;
    // Exit status 0 shows that the leading proxy granted the tunnel.
    EXPECT_EQ(a.exit_status, 0) << a.describe();
}

// name labels a case in failure messages, and line is the expected prefix of the log line that
// reports it.
struct Hostile {
    const char *name;
    const char *pac;
    const char *line;  // the start of the line that tells it
};

// Each costs its line and the fallback route (the granting proxy), within
// the evaluation's bound.
TEST(Pac, AMisbehavingPacCostsOneLineAndTheFallbackRoute)
{
    // Both endless loops hit the 5-second bound, and the string bomb ends with the engine's
    // allocation error. A top-level throw and a misspelt entry point both surface as TypeError. In
    // the garbage answer, the doubled backslash puts \x1b into the JS source, so the PAC returns a
    // real ESC, and the log shows it escaped as \x1B.
    const Hostile cases[] = {
        {"loop", "function FindProxyForURL(u, h) { for (;;) {} }",
         "PAC failed for localhost:1: PAC took more than 5 seconds; using the fallback route"},
        {"tail-call loop", "function r(n) { return r(n + 1); } function FindProxyForURL(u, h) { return r(0); }",
         "PAC failed for localhost:1: PAC took more than 5 seconds; using the fallback route"},
        {"memory bomb", "function FindProxyForURL(u, h) { var s = 'x'; for (;;) s += s; }",
         "PAC failed for localhost:1: PAC failed: Error: alloc failed"},
        {"array bomb", "function FindProxyForURL(u, h) { var a = []; for (;;) a.push({k: a.length}); }",
         "PAC failed for localhost:1: PAC failed: "},
        {"throw", "function FindProxyForURL(u, h) {\n  throw new Error('nope');\n}",
         "PAC failed for localhost:1: PAC failed: Error: nope"},
        {"throw at the top", "null.x;\nfunction FindProxyForURL(u, h) { return 'DIRECT'; }",
         "PAC failed for localhost:1: PAC failed: TypeError: "},
        {"garbage answer", "function FindProxyForURL(u, h) { return 'SEND IT ALL \\x1b[2J'; }",
         "PAC answer for localhost:1 has no usable hop: \"SEND IT ALL \\x1B[2J\"; using the fallback route"},
        {"no string", "function FindProxyForURL(u, h) { return 42; }",
         "PAC failed for localhost:1: PAC answered no string; using the fallback route"},
        {"misspelt entry", "function findProxyForURL(u, h) { return 'DIRECT'; }",
         "PAC failed for localhost:1: PAC failed: TypeError: "},
    };
    // A fresh PacRun per case gives each its own sandbox and fallback proxy.
    for (const Hostile &c : cases) {
        PacRun r;
        const auto start = std::chrono::steady_clock::now();
        const support::RunResult result = r.run(c.pac, "localhost:1");
        const auto took = std::chrono::steady_clock::now() - start;
        // Only a prefix is checked where the engine's words vary, as for the array bomb and the
        // TypeErrors.
        EXPECT_TRUE(has_line_starting(result.out, c.line)) << c.name << "\n" << result.out;
        // Whatever the failure, the route is the proxy line alone, marked "no PAC answer".
        EXPECT_TRUE(has_line(result.out, "route to localhost:1 (no PAC answer; proxy line): PROXY " +
                                             at(r.fallback.port())))
            << c.name << "\n" << result.out;
        EXPECT_EQ(result.exit_status, 0) << c.name << "\n" << result.describe();
        // Nine seconds leaves room above the 5-second evaluation bound for start-up and the
        // fallback connection.
        EXPECT_LT(took, 9s) << c.name;
    }
}

// ES5 only: a PAC in newer syntax is rejected at once, with the engine's
// words and the line, and the fallback route serves.
TEST(Pac, NewerSyntaxIsRejectedWithItsLine)
{
    PacRun r;
    const support::RunResult result = r.run("// a modern PAC\nlet p = 'DIRECT';\nconst f = (u, h) => p;\n", "localhost:1");
    // One line reports the rejection with the engine's words, and another shows the pac setting
    // with no PAC in effect.
    EXPECT_TRUE(has_line_starting(result.out, "PAC " + r.pac_path + " rejected: SyntaxError: ")) << result.out;
    EXPECT_TRUE(has_line_starting(result.out, "pac " + r.pac_path + " (none: PAC rejected: SyntaxError: ")) << result.out;
    EXPECT_NE(result.out.find("(line 2)"), std::string::npos) << result.out;
    // Exit status 0 shows the fallback proxy line still served the connection.
    EXPECT_EQ(result.exit_status, 0) << result.describe();
}

// Sends one line through the tunnel and expects the same bytes back within bound, which holds only
// when the far end echoes.
bool echoes_within(Fd &client, support::milliseconds bound)
{
    const std::string line = "through the tunnel\n";
    return support::send_all(client.get(), line) && support::read_n(client.get(), line.size(), bound) == line;
}

// A PAC saved in ISO-8859-1 (a comment in French, a domain in an answer) is
// read as browsers read it, not rejected for its first byte above 127.
TEST(Pac, ALatin1PacIsReadAsLatin1)
{
    PacRun r;
    // \xe8 and \xe9 are single Latin-1 bytes, which are not valid UTF-8 on their own.
    const std::string pac = "// R\xe8gles du proxy, \xe9t\xe9 2026\nfunction FindProxyForURL(url, host) {\n"
                            "  alert('caf\xe9 ' + '\xe9'.length);\n  return 'PROXY " +
                            at(r.fallback.port()) + "';\n}\n";
    const support::RunResult result = r.run(pac, "localhost:1");
    // A length of 1 for '\xe9' shows the byte was read as one character. The alert text is
    // re-encoded as UTF-8, and its non-ASCII bytes are escaped in the log, giving \xC3\xA9.
    EXPECT_TRUE(has_line(result.out, "PAC alert: caf\\xC3\\xA9 1")) << result.out;
    EXPECT_EQ(result.exit_status, 0) << result.describe();
}

// A server whose PAC loops: the connections that ask it wait its bound, then
// take the fallback route; the server itself never waits, and the
// connections after them take the kept verdict at once.
TEST(Pac, ALoopingPacNeverHoldsTheServer)
{
    e2e::Daemon d;
    support::EchoServer echo;
    support::FakeProxy proxy{granting()};
    const std::string pac_path = d.box.work.path() + "/loop.pac";
    // The PAC never returns, so every evaluation ends at the 5-second bound, and the proxy line
    // becomes the route.
    support::write_file(pac_path, "function FindProxyForURL(u, h) { for (;;) {} }");
    ASSERT_TRUE(d.start("listen " + at(d.port) + "\nexternal " + at(echo.port()) + "\npac " + pac_path + "\nproxy " +
                        at(proxy.port()) + "\n"));
    Fd first, second;
    const auto start = std::chrono::steady_clock::now();
    // Both connects must return within 2 seconds, well under the 5-second bound, so accepting
    // waits on neither evaluation.
    ASSERT_FALSE(d.connect(first).empty());
    ASSERT_FALSE(d.connect(second).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Ten seconds covers the 5-second bound plus the fallback connection through the proxy.
    EXPECT_TRUE(echoes_within(first, 10s));
    EXPECT_TRUE(echoes_within(second, 10s));
    // Two timeout lines, one per connection: both asked the PAC before any verdict was kept.
    EXPECT_EQ(support::count_log_lines(d.box.log_path(), "PAC took more than 5 seconds; using"), 2) << d.log();
    // The verdict stands a while: the next connection there waits for nothing.
    Fd third;
    const auto later = std::chrono::steady_clock::now();
    // The pid picks this connection's lines out of the shared log.
    const std::string pid = d.connect(third);
    EXPECT_TRUE(echoes_within(third, 10s));
    // The third connection takes the kept failure at once, and its log line is marked "(kept)".
    EXPECT_LT(std::chrono::steady_clock::now() - later, 2s);
    EXPECT_TRUE(support::wait_for_log(d.box.log_path(), pid + " PAC failed for " + at(echo.port()) +
                                                            ": PAC took more than 5 seconds (kept); using the "
                                                            "fallback route"))
        << d.log();
    // The clients are closed before the server is stopped.
    first.reset();
    second.reset();
    third.reset();
    EXPECT_TRUE(support::stop_server(d.server.pid));
}

}  // namespace
