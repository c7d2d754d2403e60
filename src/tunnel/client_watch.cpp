#include "tunnel/client_watch.h"

#include "process/descriptors.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int wait_milliseconds = 10000;

// Once the client has stopped sending, the proxy gets this long to answer:
// longer than a proxy's own connect time-out, so only a proxy that never
// answers meets it, and such a proxy does not keep this process forever.
constexpr std::chrono::seconds stopped_client_wait{120};

#if TARNWICK_HAVE_POLLRDHUP
constexpr short client_watched = POLLRDHUP;
constexpr short client_stopped = POLLRDHUP;
#else
// Without an event of its own, the end of file shows as readability.
constexpr short client_watched = POLLIN;
constexpr short client_stopped = POLLIN;
#endif
// Reported whether asked for or not: the client has reset or failed.
constexpr short client_failed = POLLHUP | POLLERR;

int milliseconds_until(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left < wait_milliseconds ? static_cast<int>(left) : wait_milliseconds;
}

int poll_milliseconds(const ClientWatch &watch, std::optional<Clock::time_point> deadline)
{
    int wait = watch.bounded ? milliseconds_until(watch.deadline) : wait_milliseconds;
    if (deadline) {
        const int left = milliseconds_until(*deadline);
        wait = left < wait ? left : wait;
    }
    return wait;
}

// The client's end of file is not its leaving. It is no longer watched for
// reading, so that poll does not report the same end over and over; poll's
// own reports of a reset or failure still end the wait, and the bound starts.
void stop_reading_client(ClientWatch &watch)
{
    watch.events = 0;
    if (!watch.bounded)
        watch.deadline = Clock::now() + stopped_client_wait;
    watch.bounded = true;
}

// A pipe's POLLHUP is its end of file, not a failure, and poll reports it on
// every call from then on: the pipe is left out of the wait altogether.
void stop_watching_pipe(ClientWatch &watch)
{
    stop_reading_client(watch);
    watch.ended = true;
}

#if !TARNWICK_HAVE_POLLRDHUP
// A readable client, where that is all poll can say: a failing peek is a
// failure. An end of file (nothing to peek at) and bytes waiting (an end may
// follow them unseen, as nothing is consumed) both stop the reading watch.
bool client_failed_on_peek(ClientWatch &watch)
{
    // A pipe can't be peeked at, nor fail: readable is all it can say.
    if (!watch.socket) {
        stop_reading_client(watch);
        return false;
    }
    char byte;
    const ssize_t n = recv(watch.fd, &byte, 1, MSG_PEEK);
    if (n < 0)
        return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
    stop_reading_client(watch);
    return false;
}
#endif

// What the client's events say: true when it is gone.
bool client_left(ClientWatch &watch, short events)
{
    if (!watch.socket && (events & POLLHUP) != 0) {
        stop_watching_pipe(watch);
        return false;
    }
    if ((events & client_failed) != 0)
        return true;
    if ((events & client_stopped) == 0)
        return false;
#if TARNWICK_HAVE_POLLRDHUP
    stop_reading_client(watch);
    return false;
#else
    return client_failed_on_peek(watch);
#endif
}

}  // namespace

ClientWatch watch_client(int client_fd)
{
    ClientWatch watch;
    watch.fd = client_fd;
    watch.socket = is_socket(client_fd);
    watch.events = client_watched;
    return watch;
}

Waited wait_for_peer(int peer_fd, ClientWatch &watch, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        // poll skips a negative descriptor.
        pollfd watched[] = {{peer_fd, POLLIN, 0}, {watch.ended ? -1 : watch.fd, watch.events, 0}};
        const int ready = poll(watched, 2, poll_milliseconds(watch, deadline));
        if (ready < 0 && errno != EINTR) {
            perror("poll");
            return Waited::ready;
        }
        if (ready > 0 && watched[0].revents != 0)
            return Waited::ready;
        if (ready > 0 && client_left(watch, watched[1].revents))
            return Waited::client_gone;
        if (watch.bounded && Clock::now() >= watch.deadline)
            return Waited::client_gone;
        if (deadline && Clock::now() >= *deadline)
            return Waited::late;
    }
}
