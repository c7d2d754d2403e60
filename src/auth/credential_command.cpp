#include "auth/credential_command.h"

#include "config/settings.h"
#include "process/descriptors.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a person to answer a prompt, short enough that a command
// that hangs does not hang the start.
constexpr std::chrono::seconds answer_time{30};
// No password is this long; a command that prints more on one line is not
// printing a password.
constexpr std::size_t max_password = 4096;
// How often the end of a command that has given its line is looked for.
constexpr int exit_poll_milliseconds = 10;

struct Reading {
    std::string line;
    bool line_ended = false;  // its line feed came
    bool too_long = false;
};

int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

[[noreturn]] void exec_command(const std::string &command, int output_fd, CommandInput input)
{
    if (dup2(output_fd, STDOUT_FILENO) < 0)
        _exit(127);
    if (input == CommandInput::none) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0)
            _exit(127);
    }
    close_descriptors_from(STDERR_FILENO + 1);
    // The command gets the dispositions a shell would give it, not ours.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
}

// Keeps the first line; everything after it is read and dropped, so that a
// command that prints more never blocks on a full pipe.
void take_bytes(Reading &reading, const char *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count && !reading.line_ended; ++i) {
        if (bytes[i] == '\n')
            reading.line_ended = true;
        else if (reading.line.size() < max_password)
            reading.line += bytes[i];
        else
            reading.too_long = true;
    }
}

// The command's status once it has ended, nullopt while it runs.
std::optional<int> ended_status(pid_t child)
{
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended == child)
        return status;
    // Reaped elsewhere: its status is lost, and its output is what counts.
    return ended < 0 ? std::optional<int>(0) : std::nullopt;
}

// Reads the command's output until it has ended with its first line given
// (or its output closed). Waiting for the output's end alone would wait for
// whatever the command left running in the background with it. nullopt when
// the time runs out first.
std::optional<int> await_command(pid_t child, int fd, Clock::time_point deadline, Reading &reading)
{
    bool open = true;
    char bytes[512];
    for (;;) {
        if (reading.line_ended || !open)
            if (const std::optional<int> status = ended_status(child))
                return status;
        if (Clock::now() >= deadline)
            return std::nullopt;
        int wait = milliseconds_left(deadline);
        if (reading.line_ended || !open)
            wait = wait < exit_poll_milliseconds ? wait : exit_poll_milliseconds;
        pollfd watched{open ? fd : -1, POLLIN, 0};
        if (poll(&watched, 1, wait) <= 0)
            continue;
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            open = false;
        else
            take_bytes(reading, bytes, static_cast<std::size_t>(n));
    }
}

std::string describe_status(int status)
{
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

bool judge(int status, const Reading &reading, std::string &why)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        why = describe_status(status);
    else if (reading.too_long)
        why = "its first line is longer than " + std::to_string(max_password) + " bytes";
    else if (!reading.line_ended && reading.line.empty())
        why = "no line on its standard output";
    else if (reading.line.empty())
        why = "its first line is empty";
    else
        return true;
    return false;
}

void kill_late(pid_t child)
{
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool run_credential_command(const std::string &command, CommandInput input, std::string &password,
                            std::string &why)
{
    int output[2];
    if (pipe(output) != 0) {
        why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        why = std::string("fork: ") + strerror(errno);
        close(output[0]);
        close(output[1]);
        return false;
    }
    if (child == 0)
        exec_command(command, output[1], input);
    close(output[1]);
    const Clock::time_point deadline = Clock::now() + answer_time;
    Reading reading;
    const std::optional<int> status = await_command(child, output[0], deadline, reading);
    close(output[0]);
    if (!status) {
        kill_late(child);
        why = "no answer within 30 seconds";
        return false;
    }
    if (!judge(*status, reading, why))
        return false;
    password = reading.line;
    return true;
}

void use_password(const std::string &password)
{
    settings.auth = settings.auth_user.value_or("") + ":" + password;
    settings.auth_token = base64_encode(*settings.auth);
}

void load_command_password(CommandInput input)
{
    if (!settings.auth_command)
        return;
    std::string password;
    std::string why;
    if (!run_credential_command(*settings.auth_command, input, password, why)) {
        fprintf(stderr, "auth-command failed: %s\n", why.c_str());
        exit(1);
    }
    use_password(password);
}
