// Where the proxy password comes from, as the user meets it at the start:
// the conflicts between auth and auth-user with auth-command, a command that
// gives no password, and the warning for a password others can read.
#include "support/support.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace support;
using namespace std::chrono_literals;

namespace {

struct Refusal {
    const char *name;
    std::string lines;  // added to a complete config
    std::string err;
    std::vector<std::string> args = {};  // before -c
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class StartRefused : public ::testing::TestWithParam<Refusal> {};

// Each ends the start with status 1 and its one message, before the run
// directory exists: nothing was detached, nothing was sent.
TEST_P(StartRefused, WithItsMessage) {
    const Refusal &c = GetParam();
    Sandbox box;
    const std::string conf = box.write_config(config_text(free_port(), 3128) + c.lines);
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);  // no warning of a readable password among the messages
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-c", conf});
    const RunResult r = run_binary(args, box.options());
    EXPECT_TRUE(r.exited && r.exit_status == 1) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(box.run_dir()));
}

const std::string conflict = "auth conflicts with auth-user and auth-command: keep one or the other\n";
INSTANTIATE_TEST_SUITE_P(
    Table, StartRefused,
    ::testing::Values(
        Refusal{"AuthAndBoth", "auth alice:pw\nauth-user alice\nauth-command echo pw\n", conflict},
        Refusal{"AuthAndCommand", "auth-command echo pw\nauth alice:pw\n", conflict},
        Refusal{"AuthAndUser", "auth alice:pw\nauth-user alice\n", conflict},
        Refusal{"UserAlone", "auth-user alice\n", "auth-user needs auth-command, which prints the password\n"},
        Refusal{"CommandAlone", "auth-command echo pw\n",
                "auth-command needs auth-user, the user its password is for\n"},
        // The command's standard error reaches the user before the verdict.
        Refusal{"Failing", "auth-user alice\nauth-command echo no such secret >&2; exit 3\n",
                "no such secret\nauth-command failed: exit status 3\n"},
        Refusal{"Empty", "auth-user alice\nauth-command true\n",
                "auth-command failed: no line on its standard output\n"},
        Refusal{"EmptyLine", "auth-user alice\nauth-command echo\n", "auth-command failed: its first line is empty\n"},
        Refusal{"Killed", "auth-user alice\nauth-command kill -9 $$\n", "auth-command failed: ended by signal 9\n"},
        Refusal{"FailingUnderW", "auth-user alice\nauth-command exit 1\n", "auth-command failed: exit status 1\n",
                {"-W", "127.0.0.1:7"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A command that never answers costs the start 30 seconds, not more.
TEST(AuthCommand, SilentForThirtySeconds) {
    Sandbox box;
    // Its own standard error closed: what the shell leaves running must not
    // keep this test's pipe open after the start has given up.
    const std::string conf =
        box.write_config(config_text(free_port(), 3128) + "auth-user alice\nauth-command sleep 60 2>/dev/null\n");
    RunOptions options = box.options();
    options.timeout = 45s;
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = run_binary({"-c", conf}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(r.exited && r.exit_status == 1) << r.describe();
    EXPECT_EQ(r.err, "auth-command failed: no answer within 30 seconds\n");
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 40s);
}

struct Readable {
    const char *name;
    std::string auth_lines;
    mode_t mode;
    bool warned;
};
void PrintTo(const Readable &c, std::ostream *os) { *os << c.name; }

class PasswordWarning : public ::testing::TestWithParam<Readable> {};

// The server starts either way; only a password that others can read is said.
TEST_P(PasswordWarning, OneLineOnlyForAReadablePassword) {
    const Readable &c = GetParam();
    Sandbox box;
    const std::string conf = box.write_config(config_text(free_port(), 3128) + c.auth_lines);
    ASSERT_EQ(chmod(conf.c_str(), c.mode), 0);
    Server server;
    ASSERT_TRUE(start_server({"-c", conf}, box.options(), server));
    EXPECT_EQ(server.launch.err,
              c.warned ? conf + " holds a password that other users can read: chmod 600 " + conf + "\n" : "");
    EXPECT_TRUE(stop_server(server.pid));
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordWarning,
                         ::testing::Values(Readable{"GroupCanRead", "auth alice:secret\n", 0640, true},
                                           Readable{"WorldCanRead", "auth alice:secret\n", 0604, true},
                                           Readable{"Private", "auth alice:secret\n", 0600, false},
                                           Readable{"UserOnly", "auth alice\n", 0644, false},
                                           Readable{"EmptyPassword", "auth alice:\n", 0644, false},
                                           Readable{"FromCommand", "auth-user alice\nauth-command echo secret\n",
                                                    0644, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Under -W too, at every start: ssh shows the line to its user.
TEST(PasswordWarning, UnderW) {
    Sandbox box;
    const std::string conf = box.write_config(config_text(free_port(), free_port(), "127.0.0.1:7", "alice:secret"));
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    const RunResult r = run_binary({"-c", conf, "-W", "127.0.0.1:7"}, box.options());
    EXPECT_TRUE(r.exited && r.exit_status == 1) << r.describe();  // nothing listens at the proxy's port
    EXPECT_TRUE(r.err.starts_with(conf + " holds a password that other users can read: chmod 600 " + conf + "\n"))
        << r.err;
}

}  // namespace
