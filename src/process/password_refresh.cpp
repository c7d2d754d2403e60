#include "process/password_refresh.h"

#include "auth/credential_command.h"
#include "auth/refusals.h"
#include "config/settings.h"
#include "log/log.h"
#include "process/descriptors.h"
#include "process/signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A person may have to answer a prompt each time; and a proxy that checks a
// domain account counts every try, so a wrong answer is not tried often.
constexpr std::chrono::seconds ask_interval{60};
// The answer's first byte says what follows: the password, or why there is none.
constexpr char answer_password = '+';
constexpr char answer_failure = '-';
constexpr std::size_t max_answer = 8192;

Clock::time_point last_asked;
int answer_fd = -1;     // the asking process's pipe, while one runs
std::string answer;     // what it has written so far
std::string last_failure;

// The asking process: it holds nothing of the server's (the listeners
// above all, which a restart must be able to bind again) but the log and
// the pipe to the server, and ends with _exit.
[[noreturn]] void ask_in_child(int write_fd)
{
    close_wakeup_pipe();
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    if (dup2(write_fd, STDOUT_FILENO) < 0)
        _exit(1);
    close_descriptors_from(STDERR_FILENO + 1);
    std::string password;
    std::string why;
    const bool answered = run_credential_command(*settings.auth_command, CommandInput::none, password, why);
    const std::string reply = (answered ? answer_password : answer_failure) + (answered ? password : why);
    std::size_t done = 0;
    while (done < reply.size()) {
        const ssize_t n = write(STDOUT_FILENO, reply.data() + done, reply.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    _exit(answered ? 0 : 1);
}

void start_asking()
{
    int ends[2];
    if (pipe(ends) != 0) {
        perror("pipe");
        return;
    }
    const pid_t child = fork();
    if (child == 0)
        ask_in_child(ends[1]);
    close(ends[1]);
    last_asked = Clock::now();
    if (child < 0 || !set_nonblocking(ends[0])) {
        perror(child < 0 ? "fork" : "fcntl");
        close(ends[0]);
        return;
    }
    answer_fd = ends[0];
    answer.clear();
}

void use_answer()
{
    if (answer.empty() || answer[0] != answer_password) {
        const std::string why = answer.empty() ? "it ended without an answer" : answer.substr(1);
        // Once per reason: the command is asked every minute, the log is not written every minute.
        if (why != last_failure)
            log_msg("auth-command failed: %s", escape_for_log(why).c_str());
        last_failure = why;
        return;
    }
    last_failure.clear();
    const std::string password = answer.substr(1);
    if (settings.auth == settings.auth_user.value_or("") + ":" + password)
        return;
    use_password(password);
    note_new_password();
    log_msg("auth-command gave a new password: the next connections send it");
}

// Reads what has come without waiting; the answer is complete at the pipe's end.
void read_answer()
{
    char bytes[512];
    for (;;) {
        const ssize_t n = read(answer_fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;  // more to come
        if (n > 0 && answer.size() < max_answer) {
            answer.append(bytes, static_cast<std::size_t>(n));
            continue;
        }
        if (n > 0)
            continue;
        close(answer_fd);
        answer_fd = -1;
        use_answer();
        answer.assign(answer.size(), '\0');
        answer.clear();
        return;
    }
}

}  // namespace

void note_password_asked()
{
    last_asked = Clock::now();
}

void refresh_refused_password()
{
    if (!settings.auth_command)
        return;
    if (answer_fd >= 0) {
        read_answer();
        return;
    }
    if (Clock::now() - last_asked >= ask_interval && password_in_use_refused())
        start_asking();
}
