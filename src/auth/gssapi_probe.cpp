// The banner's Kerberos line, learned without loading the library into the
// server: every connection process is a fork of the server, and a library
// the server had loaded would be in each of them. On macOS that is unsafe
// (GSS.framework talks to its daemon over Mach IPC, which a child of fork()
// without exec must not use); elsewhere it costs every connection set-up
// and the server's memory, Kerberos or not.
#include "auth/gssapi.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Loading takes milliseconds; a library that hangs in its constructors must
// not hold the server's start for longer than this.
constexpr std::chrono::seconds probe_wait{5};
// The line is the library's file name or the loader's reasons: more is cut.
constexpr std::size_t probe_line_limit = 1024;

[[noreturn]] void run_probe(int answer_fd)
{
    load_gssapi();
    std::string line = gssapi_banner();
    if (line.size() > probe_line_limit)
        line.resize(probe_line_limit);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(answer_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // Nothing of the server's (stdio buffers, static destructors) may run here.
    _exit(0);
}

int milliseconds_until(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// What the probe wrote, up to its end. `in_time` is false when the
// deadline came first.
std::string read_answer(int fd, Clock::time_point deadline, bool &in_time)
{
    std::string answer;
    char bytes[256];
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            in_time = false;
            return answer;
        }
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return answer;
        answer.append(bytes, static_cast<std::size_t>(n));
        if (answer.size() >= probe_line_limit)
            return answer.substr(0, probe_line_limit);
    }
}

// Collects the probe, ending it first when it has not answered in time.
int collect_probe(pid_t probe, bool answered)
{
    if (!answered)
        kill(probe, SIGKILL);
    int status = 0;
    while (waitpid(probe, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string unanswered(bool in_time, int status)
{
    if (!in_time)
        return "kerberos none (the library's probe gave no answer within " + std::to_string(probe_wait.count()) +
               " seconds)";
    if (WIFSIGNALED(status))
        return "kerberos none (loading the library ended its probe with signal " +
               std::to_string(WTERMSIG(status)) + ")";
    return "kerberos none (the library's probe ended without an answer)";
}

}  // namespace

std::string probe_gssapi_banner()
{
    int ends[2];
    if (pipe(ends) != 0) {
        perror("pipe");
        return "kerberos none (no pipe for the library's probe)";
    }
    const pid_t probe = fork();
    if (probe < 0) {
        perror("fork");
        close(ends[0]);
        close(ends[1]);
        return "kerberos none (no process for the library's probe)";
    }
    if (probe == 0) {
        close(ends[0]);
        run_probe(ends[1]);
    }
    close(ends[1]);
    bool in_time = true;
    const std::string answer = read_answer(ends[0], Clock::now() + probe_wait, in_time);
    close(ends[0]);
    const int status = collect_probe(probe, in_time);
    if (in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.rfind("kerberos ", 0) == 0)
        return answer;
    return unanswered(in_time, status);
}
