// Failover along a route: refused and black-holed proxies pass the
// connection on, a proxy that answers is final, dead proxies go last for a
// while, `fallback direct`, and no credential on a PAC's first request.
#include "route/route_e2e.h"

#include <unistd.h>

namespace {

using namespace route_e2e;

struct Routed {
    support::Sandbox box;
    std::string pac_path = box.work.path() + "/proxy.pac";

    support::RunResult run(const std::string &answer, const std::string &target, const std::string &extra = "")
    {
        support::write_file(pac_path, "function FindProxyForURL(u, h) { return '" + answer + "'; }\n");
        return show_route(box, "pac " + pac_path + "\n" + extra, target);
    }
};

TEST(Failover, ARefusingProxyPassesTheConnectionOnAndGoesLastForAWhile)
{
    Routed r;
    RefusingPort dead;
    support::FakeProxy live{granting()};
    const std::string answer = "PROXY " + at(dead.port) + "; PROXY " + at(live.port());
    const support::RunResult first = r.run(answer, "far.example:22");
    EXPECT_TRUE(has_line(first.out, "route to far.example:22 (PAC " + r.pac_path + "): " + answer)) << first.out;
    EXPECT_TRUE(has_line(first.out, "PROXY " + at(dead.port) + " unreachable: no connection to the proxy " +
                                        at(dead.port) + "; trying PROXY " + at(live.port())))
        << first.out;
    EXPECT_TRUE(has_line(first.out, e2e::established(live.port()))) << first.out;
    EXPECT_EQ(first.exit_status, 0) << first.describe();
    EXPECT_EQ(live.connections(), 1u);

    // The next connection, another process, knows: the live proxy first.
    const support::RunResult next = r.run(answer, "far.example:22");
    EXPECT_TRUE(has_line(next.out, "route to far.example:22 (PAC " + r.pac_path +
                                       ", answer kept, 1 unreachable lately tried last): PROXY " + at(live.port()) + "; PROXY " +
                                       at(dead.port)))
        << next.out;
    EXPECT_FALSE(has_line_starting(next.out, "PROXY " + at(dead.port) + " unreachable")) << next.out;
    EXPECT_EQ(next.exit_status, 0) << next.describe();
}

TEST(Failover, AProxyThatNeverAnswersTheHandshakeCostsFiveSeconds)
{
    Routed r;
    BlackHole hole;
    support::FakeProxy live{granting()};
    const auto start = std::chrono::steady_clock::now();
    const support::RunResult result =
        r.run("PROXY " + at(hole.port) + "; PROXY " + at(live.port()), "far.example:22");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(has_line(result.out, "PROXY " + at(hole.port) + " unreachable: no connection to the proxy " +
                                         at(hole.port) + "; trying PROXY " + at(live.port())))
        << result.out;
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
}

TEST(Failover, AnUnresolvableProxyPassesTheConnectionOn)
{
    Routed r;
    support::FakeProxy live{granting()};
    const std::string name = unresolvable_name();
    const support::RunResult result = r.run("PROXY " + name + ":3128; PROXY " + at(live.port()), "far.example:22");
    EXPECT_TRUE(has_line(result.out, "PROXY " + name + ":3128 unreachable: invalid host name " + name +
                                         "; trying PROXY " + at(live.port())))
        << result.out;
    EXPECT_EQ(result.exit_status, 0) << result.describe();
}

// A proxy that answers decides, whatever it answers: a 403 never goes
// DIRECT, although DIRECT is next.
TEST(Failover, AProxyThatAnswersIsFinal)
{
    Routed r;
    support::EchoServer far;
    support::FakeProxy refusing{support::proxy_reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                                                     support::AfterReply::close)};
    const support::RunResult result = r.run("PROXY " + at(refusing.port()) + "; DIRECT", at(far.port()));
    EXPECT_TRUE(has_line(result.out, "proxy refused tunnel: HTTP/1.1 403 Forbidden")) << result.out;
    EXPECT_FALSE(has_line_starting(result.out, "direct connection")) << result.out;
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(far.accepted(), 0u);
}

// At home: the office proxy's name doesn't resolve, the tunnel goes
// straight to the far end, and carries the bytes both ways.
TEST(Failover, FallbackDirectWhenNoProxyCanBeReached)
{
    e2e::Daemon d;
    support::EchoServer far;
    ASSERT_TRUE(d.start("listen " + at(d.port) + "\nexternal " + at(far.port()) + "\nproxy " + unresolvable_name() +
                        ":3128\nfallback direct\n"));
    EXPECT_TRUE(support::wait_for_log(d.box.log_path(), "  fallback direct"));
    Fd client;
    const std::string pid = d.connect(client);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(e2e::echoes(client));
    EXPECT_TRUE(support::wait_for_log(d.box.log_path(), pid + " direct connection to " + at(far.port()) +
                                                            " (127.0.0.1) established, no proxy"))
        << d.log();
    EXPECT_TRUE(support::wait_for_log(d.box.log_path(), pid + " route to " + at(far.port()) +
                                                            " (proxy line, fallback direct): PROXY " +
                                                            unresolvable_name() + ":3128; DIRECT"))
        << d.log();
    client.reset();
    EXPECT_TRUE(support::stop_server(d.server.pid));
}

// The PAC's evaluation runs in a child of the connection's process: a
// tunnel that lasts must not keep it as a zombie against the user's
// process limit.
TEST(Failover, ALastingTunnelKeepsNoEvaluationChild)
{
    e2e::Daemon d;
    support::EchoServer far;
    const std::string pac = d.box.work.path() + "/direct.pac";
    support::write_file(pac, "function FindProxyForURL(u, h) { return 'DIRECT'; }\n");
    ASSERT_TRUE(d.start("listen " + at(d.port) + "\nexternal " + at(far.port()) + "\npac " + pac + "\n"));
    Fd client;
    const std::string pid = d.connect(client);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(e2e::echoes(client));
    const std::string children = "/proc/" + pid + "/task/" + pid + "/children";
    if (access(children.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no " << children << " here";
    EXPECT_EQ(support::read_file(children), "") << d.log();
    client.reset();
    EXPECT_TRUE(support::stop_server(d.server.pid));
}

// The PAC may name proxies the user never named: the login's Basic goes
// only where a 407 asks for it, and never on the first request.
TEST(Failover, UnderAPacTheFirstRequestCarriesNoCredential)
{
    Routed r;
    support::ProxyScript script;
    script.rounds = {support::proxy_round("HTTP/1.1 407 Login\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                                          "Content-Length: 0\r\n\r\n"),
                     support::proxy_round(granted)};
    script.then = support::AfterReply::close;
    support::FakeProxy proxy{script};
    const support::RunResult result = r.run("PROXY " + at(proxy.port()), "far.example:22", "auth alice:secret\n");
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    const std::vector<std::string> requests = proxy.requests(0);
    ASSERT_EQ(requests.size(), 2u) << result.out;
    EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos) << requests[1];
    EXPECT_EQ(result.out.find("secret"), std::string::npos);
}

// A DIRECT hop tries every address of the far end: ::1 refuses here, then
// 127.0.0.1 answers (or the other way round, as the resolver orders them).
TEST(Failover, DirectTriesEachAddressOfTheFarEnd)
{
    Routed r;
    support::EchoServer far;
    const support::RunResult result = r.run("DIRECT", "localhost:" + std::to_string(far.port()));
    EXPECT_TRUE(has_line(result.out, "direct connection to localhost:" + std::to_string(far.port()) +
                                         " (127.0.0.1) established, no proxy"))
        << result.out;
    EXPECT_EQ(result.exit_status, 0) << result.describe();
}

}  // namespace

namespace {

using namespace route_e2e;

// ssh's ProxyCommand takes the same route, and says nothing while its
// tunnel works: not the failover, not the PAC's lines.
TEST(Failover, StandardStreamsFollowTheRouteSilently)
{
    support::Sandbox box;
    RefusingPort dead;
    support::FakeProxy live{granting()};
    const std::string pac_path = box.work.path() + "/proxy.pac";
    support::write_file(pac_path, "function FindProxyForURL(u, h) { alert('asked'); return 'PROXY " + at(dead.port) +
                                      "; PROXY " + at(live.port()) + "'; }\n");
    const std::string config = box.write_config("pac " + pac_path + "\n", "w.conf");
    const support::RunResult result = support::run_binary({"-c", config, "-W", "far.example:22"}, box.options());
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(live.wait_for_requests(1));
    EXPECT_EQ(live.request(0).rfind("CONNECT far.example:22 HTTP/1.0\r\n", 0), 0u) << live.request(0);

    // With no hop left, the same lines explain why.
    support::write_file(pac_path, "function FindProxyForURL(u, h) { return 'PROXY " + at(dead.port) + "'; }\n");
    const support::RunResult failed = support::run_binary({"-c", config, "-W", "far.example:22"}, box.options());
    EXPECT_EQ(failed.exit_status, 1) << failed.describe();
    EXPECT_TRUE(has_line(failed.err, "PROXY " + at(dead.port) + " unreachable: no connection to the proxy " +
                                         at(dead.port) + "; no hop left"))
        << failed.err;
}

}  // namespace
