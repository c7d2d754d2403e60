// The password from auth-command, and a password the proxy refused, end to
// end through a real squid: its access log counts what reached the proxy.

#include "tunnel/e2e.h"

#include <fstream>
#include <sys/stat.h>

namespace {

using namespace e2e;
using support::SquidScheme;

const std::string good_password = "Sesame-7Qz2";
const std::string no_tunnel = "handle_client() can't open proxy connection";
const std::string refused_407 = "proxy refused tunnel: HTTP/1.1 407 Proxy Authentication Required";

// A file only the user reads, for the command to print.
std::string password_file(const support::TempDir &dir, const std::string &password) {
    const std::string path = dir.file("password");
    EXPECT_TRUE(support::write_file(path, password + "\n") && chmod(path.c_str(), 0600) == 0);
    return path;
}

std::string command_config(uint16_t listen, uint16_t proxy, uint16_t far_end, const std::string &command) {
    return support::config_text(listen, proxy, "127.0.0.1:" + std::to_string(far_end)) +
           "auth-user alice\nauth-command " + command + "\n";
}

// A process's environment and command line, as others may see them.
std::string proc_text(const std::string &pid, const char *what) {
    return support::read_file("/proc/" + pid + "/" + what);
}

// squid's access log lines that record the user, denied or served.
std::size_t access_lines(const support::Squid &squid, const std::string &needle) {
    std::size_t n = 0;
    std::ifstream log(squid.access_log_path());
    for (std::string line; std::getline(log, line);)
        n += line.find(needle) != std::string::npos && line.find(" alice ") != std::string::npos;
    return n;
}

class CommandLogin : public ::testing::TestWithParam<SquidScheme> {};

// The command's first line is the password of every scheme, and it shows
// nowhere: not in the log, nor in the command line or the environment of
// the server or of a connection's process.
TEST_P(CommandLogin, ThroughSquid) {
    support::EchoServer echo;
    Daemon d;
    support::Squid squid;
    ASSERT_TRUE(squid.start(d.box.work.path(), {.schemes = {GetParam()},
                                                .connect_ports = {echo.port()},
                                                .users = {{"alice", good_password}}}));
    const std::string file = password_file(d.box.home, good_password);
    ASSERT_TRUE(d.start(command_config(d.port, squid.port(), echo.port(), "cat " + file + "; echo second line")));
    Fd client;
    const std::string pid = d.connect(client);
    ASSERT_FALSE(pid.empty()) << d.log();
    EXPECT_TRUE(echoes(client)) << d.log();
    EXPECT_TRUE(d.story(pid, {established(squid.port())}));
    for (const std::string &process : {pid, std::to_string(d.server.pid)})
        for (const char *what : {"environ", "cmdline"})
            EXPECT_EQ(proc_text(process, what).find(good_password), std::string::npos) << what << " of " << process;
    EXPECT_EQ(d.log().find(good_password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Schemes, CommandLogin, ::testing::Values(SquidScheme::basic, SquidScheme::digest),
                         [](const auto &info) { return info.param == SquidScheme::basic ? "Basic" : "Digest"; });

constexpr std::size_t together = 5;

struct Burst {
    std::vector<Fd> clients;
    std::vector<std::string> pids;
};

// Connections that all arrive before any login has ended.
Burst connect_together(Daemon &d) {
    Burst burst;
    for (std::size_t i = 0; i < together; ++i) {
        burst.clients.push_back(support::connect_loopback(d.port));
        bound_io(burst.clients.back().get());
    }
    for (Fd &client : burst.clients)
        burst.pids.push_back(std::to_string(support::client_pid(d.box.log_path(), support::local_port(client.get()))));
    return burst;
}

const std::string basic_refused = "proxy offers Basic; tried Basic; credentials refused";

// Exactly one of the connections tried the password; every other one ended
// at once with `blocked`, without a request to the proxy.
void expect_one_try(Daemon &d, Burst &burst, const std::string &blocked_pattern,
                    const std::string &refused = basic_refused) {
    for (Fd &client : burst.clients)
        EXPECT_TRUE(support::wait_closed(client.get(), 10000ms));
    std::size_t tried = 0;
    for (const std::string &pid : burst.pids) {
        if (d.story(pid, {refused, refused_407, no_tunnel}))
            ++tried;
        else
            EXPECT_TRUE(d.story(pid, {re(blocked_pattern), no_tunnel}));
    }
    EXPECT_EQ(tried, 1u);
}

// Serves one connection to its end; false (and why) when it didn't echo.
::testing::AssertionResult served_to_the_end(Daemon &d) {
    Fd client;
    const std::string pid = d.connect(client);
    if (pid.empty() || !echoes(client))
        return ::testing::AssertionFailure() << "no tunnel:\n" << d.log();
    client.reset();
    if (!support::wait_for_log(d.box.log_path(), "*** child " + pid + " exited with status 0"))
        return ::testing::AssertionFailure() << "client " << pid << " did not end with status 0";
    return ::testing::AssertionSuccess();
}

// The proxy's taking of the password is written once; the connections that
// only confirm it leave the record untouched, since rewriting it delayed
// every tunnel's first byte.
TEST(AcceptedPassword, RecordedOnce) {
    support::EchoServer echo;
    Daemon d;
    support::Squid squid;
    ASSERT_TRUE(squid.start(d.box.work.path(), {.schemes = {SquidScheme::basic},
                                                .connect_ports = {echo.port()},
                                                .users = {{"alice", good_password}}}));
    ASSERT_TRUE(d.start(support::config_text(d.port, squid.port(), "127.0.0.1:" + std::to_string(echo.port()),
                                             "alice:" + good_password)));
    ASSERT_TRUE(served_to_the_end(d));
    const std::string record = d.box.run_dir() + "/tarnwick.login";
    const std::string accepted = support::read_file(record);
    EXPECT_TRUE(std::regex_match(accepted, std::regex("\\d+ 0 accepted 0\n"))) << accepted;
    struct stat before {};
    ASSERT_EQ(stat(record.c_str(), &before), 0);
    // Longer than the file system's clock step, so that a rewrite shows.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(served_to_the_end(d));
    struct stat after {};
    ASSERT_EQ(stat(record.c_str(), &after), 0);
    EXPECT_EQ(support::read_file(record), accepted);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

const std::string refused_at = "not sending the password the proxy refused at \\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: ";

struct Scheme {
    const char *name;
    SquidScheme squid;
    std::string pinned;   // auth-scheme, "" for the default
    std::string refused;  // the login's line
};
void PrintTo(const Scheme &c, std::ostream *os) { *os << c.name; }

class AuthLine : public ::testing::TestWithParam<Scheme> {};

// A wrong password in the config is sent once, whatever arrives together,
// and never again while the server runs.
TEST_P(AuthLine, SentOnceUntilRestart) {
    const Scheme &c = GetParam();
    support::EchoServer echo;
    Daemon d;
    support::Squid squid;
    ASSERT_TRUE(squid.start(d.box.work.path(), {.schemes = {c.squid},
                                                .connect_ports = {echo.port()},
                                                .users = {{"alice", good_password}}}));
    const std::string pin = c.pinned.empty() ? "" : "auth-scheme " + c.pinned + "\n";
    ASSERT_TRUE(d.start(support::config_text(d.port, squid.port(), "127.0.0.1:" + std::to_string(echo.port()),
                                             "alice:wrong") + pin));
    Burst burst = connect_together(d);
    expect_one_try(d, burst, refused_at + "correct it, then restart tarnwick", c.refused);
    Burst later = connect_together(d);
    for (Fd &client : later.clients)
        EXPECT_TRUE(support::wait_closed(client.get(), 10000ms));
    support::wait_until([&] { return access_lines(squid, "/407 ") > 0; }, 5000ms);
    EXPECT_EQ(access_lines(squid, "/407 "), 1u) << support::read_file(squid.access_log_path());
}

INSTANTIATE_TEST_SUITE_P(Schemes, AuthLine,
                         ::testing::Values(Scheme{"Basic", SquidScheme::basic, "", basic_refused},
                                           Scheme{"Digest", SquidScheme::digest, "digest",
                                                  "proxy offers Digest; tried Digest; credentials refused"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same with auth-command; then the command's answer changes, the server
// asks it again within the minute after the start, and the next connection
// logs in with the new password.
TEST(RefusedPassword, CommandAskedAgainForANewPassword) {
    support::EchoServer echo;
    Daemon d;
    support::Squid squid;
    ASSERT_TRUE(squid.start(d.box.work.path(), {.schemes = {SquidScheme::basic},
                                                .connect_ports = {echo.port()},
                                                .users = {{"alice", good_password}}}));
    const std::string file = password_file(d.box.home, "wrong");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.start(command_config(d.port, squid.port(), echo.port(), "cat " + file)));
    Burst burst = connect_together(d);
    expect_one_try(d, burst, refused_at + "auth-command is asked for a new one at most once a minute");
    password_file(d.box.home, good_password);

    bool served = false;
    while (!served && std::chrono::steady_clock::now() - started < 100s) {
        Fd client;
        const std::string pid = d.connect(client);
        ASSERT_FALSE(pid.empty()) << d.log();
        served = echoes(client);
        if (!served)
            std::this_thread::sleep_for(2s);
    }
    EXPECT_TRUE(served) << d.log();
    // Not before the minute was up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(support::count_log_lines(d.box.log_path(), "auth-command gave a new password: the next connections send it"),
              1u);
    EXPECT_EQ(access_lines(squid, "/407 "), 1u) << support::read_file(squid.access_log_path());
    // squid writes a tunnel's line when the tunnel has ended.
    support::wait_until([&] { return access_lines(squid, "/200 ") > 0; }, 5000ms);
    EXPECT_EQ(access_lines(squid, "/200 "), 1u) << support::read_file(squid.access_log_path());
    EXPECT_EQ(d.log().find(good_password), std::string::npos);
}

}  // namespace
