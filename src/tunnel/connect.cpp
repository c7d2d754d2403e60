#include "tunnel/connect.h"

#include "process/descriptors.h"
#include "tunnel/sigpipe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// poll waits in steps no longer than this, so that a clock that jumps can't
// stretch the bound.
constexpr int wait_step_milliseconds = 10000;

int milliseconds_until(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left < wait_step_milliseconds ? static_cast<int>(left) : wait_step_milliseconds;
}

// The errors that say the address can't be reached now; every other one is
// this system's.
bool is_unreachable(int error)
{
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT ||
           error == ENETDOWN || error == EHOSTDOWN;
}

// How one attempt reports: whether its failure is the log's, and the errno
// it ended with.
struct Attempt {
    bool report = true;
    int error = 0;
};

ConnectEnd failed_with(Attempt &attempt, int error, const char *call)
{
    attempt.error = error;
    errno = error;
    if (attempt.report)
        perror(call);
    return is_unreachable(error) ? ConnectEnd::unreachable : ConnectEnd::failed;
}

// A connection in progress, waited for until the deadline. Whatever fails
// on the way is the connect's failure, and reported as such.
ConnectEnd finish_connect(Attempt &attempt, int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd watched{fd, POLLOUT, 0};
        const int ready = poll(&watched, 1, milliseconds_until(deadline));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return failed_with(attempt, errno, "connect");
        if (ready == 0 && Clock::now() >= deadline)
            return failed_with(attempt, ETIMEDOUT, "connect");
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return failed_with(attempt, errno, "connect");
    return error == 0 ? ConnectEnd::connected : failed_with(attempt, error, "connect");
}

// The system's connect, made non-blocking for the time it may take.
ConnectEnd connect_before(Attempt &attempt, int fd, const sockaddr *address, socklen_t length,
                          Clock::time_point deadline)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !set_nonblocking(fd))
        return failed_with(attempt, errno, "fcntl");
    ConnectEnd end = ConnectEnd::connected;
    if (connect(fd, address, length) != 0)
        end = errno == EINPROGRESS || errno == EINTR ? finish_connect(attempt, fd, deadline)
                                                     : failed_with(attempt, errno, "connect");
    if (end == ConnectEnd::connected && fcntl(fd, F_SETFL, flags) != 0)
        return failed_with(attempt, errno, "fcntl");
    return end;
}

ConnectEnd connect_blocking(Attempt &attempt, int fd, const sockaddr *address, socklen_t length)
{
    if (connect(fd, address, length) == 0)
        return ConnectEnd::connected;
    return failed_with(attempt, errno, "connect");
}

}  // namespace

Connected connect_to(const sockaddr *address, socklen_t length, std::optional<Clock::time_point> deadline,
                     bool report)
{
    Attempt attempt;
    attempt.report = report;
    const int fd = socket(address->sa_family, SOCK_STREAM, 0);
    if (fd < 0) {
        const ConnectEnd end = failed_with(attempt, errno, "socket");
        return {0, end, attempt.error};
    }
    const ConnectEnd end = deadline ? connect_before(attempt, fd, address, length, *deadline)
                                    : connect_blocking(attempt, fd, address, length);
    if (end != ConnectEnd::connected) {
        close(fd);
        return {0, end, attempt.error};
    }
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    keep_sigpipe_from(fd);
    return {fd, ConnectEnd::connected, 0};
}

std::string address_text(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    return text;
}
