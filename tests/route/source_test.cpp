// Where the PAC comes from: the config's forms, the fetch and its bounds,
// the kept copy across a restart, the refresh without a restart.
#include "route/route_e2e.h"

#include <sys/stat.h>

namespace {

using namespace route_e2e;

// A PAC whose FindProxyForURL gives the same answer for every URL and host; the kept-copy test
// compares the file on disk byte for byte with this text, trailing newline included.
std::string answering(const std::string &answer)
{
    return "function FindProxyForURL(url, host) { return '" + answer + "'; }\n";
}

TEST(PacSource, ConfigFormsOtherThanHttpOrAnAbsolutePathEndTheStart)
{
    support::Sandbox box;
    // Each case pairs a config tail with the exact stderr expected; the absolute-path case shows
    // such a pac line is accepted, so the fallback line is the one refused, and the last case has
    // neither a pac nor a proxy line.
    const std::pair<std::string, std::string> cases[] = {
        {"pac https://wpad.example/proxy.pac\n", "pac must be an http:// URL or an absolute path: https://wpad.example/proxy.pac\n"},
        {"pac ftp://wpad.example/proxy.pac\n", "pac must be an http:// URL or an absolute path: ftp://wpad.example/proxy.pac\n"},
        {"pac proxy.pac\n", "pac must be an http:// URL or an absolute path: proxy.pac\n"},
        {"pac http://:80/x\n", "pac must be an http:// URL or an absolute path: http://:80/x\n"},
        {"pac /etc/proxy.pac\nfallback proxy\n", "fallback must be direct: proxy\n"},
        {"fallback direct\n", "config file incomplete\n"},
    };
    for (const auto &[config, message] : cases) {
        // The same listen and external lines lead every case, so only the tail decides the
        // message; the file is written again in the same sandbox for each case.
        const std::string path = box.write_config("listen 127.0.0.1:1\nexternal 127.0.0.1:2\n" + config);
        const support::RunResult result = support::run_binary({"-c", path}, box.options());
        EXPECT_EQ(result.exit_status, 1) << config << result.describe();
        EXPECT_EQ(result.err, message) << config;
    }
}

// The PAC server starts with an empty body; each test sets one before starting the daemon, and the
// two granting proxies are what a PAC answer can name.
struct PacServed {
    support::PacServer pac{""};
    support::FakeProxy office{granting()};
    support::FakeProxy other{granting()};
    e2e::Daemon d;
    support::EchoServer far;

    std::string config() const
    {
        // The external target is the echo server, so an echo proves the tunnel reached it through
        // whichever hop the route chose.
        return "listen " + at(d.port) + "\nexternal " + at(far.port()) + "\npac " + pac.url() + "\n";
    }
    std::string kept_copy() const { return d.box.run_dir() + "/pac-copy"; }
    // The route line of one more connection through the server.
    ::testing::AssertionResult routes(const std::string &route, std::size_t from = 0)
    {
        Fd client;
        const std::string pid = d.connect(client);
        if (pid.empty())
            return ::testing::AssertionFailure() << "no connection";
        const bool echoed = e2e::echoes(client);
        const ::testing::AssertionResult seen =
            support::wait_for_log(d.box.log_path(), pid + " route to " + at(far.port()) + " (" + route, 1, 5000ms, from);
        // A missing echo and a missing route line are reported together, with the whole log.
        if (!seen || !echoed)
            return ::testing::AssertionFailure() << (echoed ? "" : "no echo\n") << d.log();
        return seen;
    }
};

TEST(PacSource, TheKeptCopyServesAcrossARestartWhileTheServerIsDown)
{
    PacServed s;
    s.pac.set_body(answering("PROXY " + at(s.office.port())));
    ASSERT_TRUE(s.d.start(s.config()));
    // The "(fetched)" banner line shows the first start got the PAC from the URL, not from a copy.
    EXPECT_TRUE(support::wait_for_log(s.d.box.log_path(), "***   pac      " + s.pac.url() + " (fetched)")) << s.d.log();
    EXPECT_TRUE(s.routes("PAC " + s.pac.url() + "): PROXY " + at(s.office.port())));
    struct stat info;
    ASSERT_EQ(stat(s.kept_copy().c_str(), &info), 0);
    // The kept copy must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(support::read_file(s.kept_copy()), answering("PROXY " + at(s.office.port())));
    // The server is stopped before the URL starts failing, so the restart can only get the PAC
    // from the copy.
    ASSERT_TRUE(support::stop_server(s.d.server.pid));

    s.pac.set_failure("404 Not Found");
    // Log offset before the restart: banner and route lines of the first run can't satisfy the
    // waits below.
    const std::size_t from = support::file_size(s.d.box.log_path());
    ASSERT_TRUE(support::start_server({}, s.d.box.options(), s.d.server));
    // The copy's time stamp is written by the daemon, so any digits, dashes and colons are
    // accepted there.
    EXPECT_TRUE(support::wait_for_log_regex(
        s.d.box.log_path(),
        "\\*\\*\\*   pac      " + support::regex_literal(s.pac.url()) +
            " \\(kept copy from [-0-9]+ [:0-9]+; fetch failed: answer HTTP/1.1 404 Not Found\\)",
        1, 5000ms, from))
        << s.d.log();
    EXPECT_TRUE(s.routes("kept copy of PAC " + s.pac.url() + ", answer kept): PROXY " + at(s.office.port()), from));
    EXPECT_TRUE(support::stop_server(s.d.server.pid));
}

TEST(PacSource, WithoutAnyPacTheProxyLineServesAndTheBannerSaysWhy)
{
    PacServed s;
    // The fetch fails from the first start and no copy exists yet, so the proxy line is all that
    // can route.
    s.pac.set_failure("503 Service Unavailable");
    ASSERT_TRUE(s.d.start(s.config() + "proxy " + at(s.other.port()) + "\n"));
    EXPECT_TRUE(support::wait_for_log(s.d.box.log_path(), "***   pac      " + s.pac.url() +
                                                              " (none: fetch failed: answer HTTP/1.1 503 Service "
                                                              "Unavailable; no kept copy)"))
        << s.d.log();
    EXPECT_TRUE(s.routes("no PAC answer; proxy line): PROXY " + at(s.other.port())));
    EXPECT_TRUE(support::stop_server(s.d.server.pid));
}

TEST(PacSource, APacOverOneMebibyteIsRefused)
{
    PacServed s;
    // One mebibyte of 'x' in a JavaScript comment after the function: the script stays valid and
    // only its size can be refused.
    s.pac.set_body(answering("DIRECT") + "//" + std::string(1024 * 1024, 'x') + "\n");
    ASSERT_TRUE(s.d.start(s.config() + "fallback direct\n"));
    EXPECT_TRUE(support::wait_for_log(s.d.box.log_path(), "***   pac      " + s.pac.url() +
                                                              " (none: fetch failed: PAC file larger than 1 MiB; "
                                                              "no kept copy)"))
        << s.d.log();
    EXPECT_TRUE(support::stop_server(s.d.server.pid));
}

// A change at the URL is in force for connections that start a minute
// after it, without a restart; a PAC that breaks later leaves the last
// good one in force.
TEST(PacSource, AChangedPacIsInForceWithinAMinute)
{
    PacServed s;
    s.pac.set_body(answering("PROXY " + at(s.office.port())));
    ASSERT_TRUE(s.d.start(s.config()));
    EXPECT_TRUE(s.routes("PAC " + s.pac.url() + "): PROXY " + at(s.office.port())));

    s.pac.set_body(answering("PROXY " + at(s.other.port()) + "; DIRECT"));
    // The wait below allows 62 s but the check after it requires at most 60 s, so a slow refresh
    // fails on the check rather than on a timeout.
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(support::wait_for_log(s.d.box.log_path(), "*** PAC " + s.pac.url() + " changed; in force from now on",
                                      1, 62000ms))
        << s.d.log();
    EXPECT_LE(std::chrono::steady_clock::now() - changed, 60s);
    EXPECT_TRUE(s.routes("PAC " + s.pac.url() + "): PROXY " + at(s.other.port()) + "; DIRECT"));

    // The log below expects this body to be rejected with a SyntaxError; the good PAC before it
    // must stay in force.
    s.pac.set_body("function FindProxyForURL(url, host) { let broken = 1; }\n");
    ASSERT_TRUE(support::wait_for_log(s.d.box.log_path(), "PAC " + s.pac.url() + ": PAC rejected: SyntaxError: ", 1,
                                      62000ms))
        << s.d.log();
    // The last good PAC, or its verdict kept from the connection before.
    Fd client;
    // A new connection after the rejection, to see which answer now routes.
    const std::string pid = s.d.connect(client);
    EXPECT_TRUE(e2e::echoes(client));
    // ", answer kept" is optional since either the last good PAC or the previous connection's
    // verdict may answer; the `$` anchor rules out more entries after DIRECT.
    EXPECT_TRUE(support::wait_for_log_regex(s.d.box.log_path(),
                                            pid + " route to " + support::regex_literal(at(s.far.port())) + " \\(PAC " +
                                                support::regex_literal(s.pac.url()) + "(, answer kept)?\\): PROXY " +
                                                support::regex_literal(at(s.other.port())) + "; DIRECT$"))
        << s.d.log();
    EXPECT_TRUE(support::stop_server(s.d.server.pid));
}

}  // namespace
