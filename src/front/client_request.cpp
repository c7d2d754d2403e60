#include "front/client_request.h"

#include "log/log.h"
#include "tunnel/relay.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What one peek looks at.
constexpr std::size_t peek_size = 4096;

// After a refusal the client gets this long, and this many bytes, to finish
// what it was sending.
constexpr int drain_milliseconds = 1000;
constexpr std::size_t drain_limit = 256 * 1024;

int milliseconds_until(FrontClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FrontClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until the client has bytes (or its end) to read. False when the
// deadline passed first.
bool wait_for_client(int client_fd, FrontClock::time_point deadline)
{
    for (;;) {
        pollfd watched{client_fd, POLLIN, 0};
        const int ready = poll(&watched, 1, milliseconds_until(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 && FrontClock::now() >= deadline)
            return false;
        if (ready < 0 && errno != EINTR) {
            perror("poll");
            return false;
        }
    }
}

// Takes exactly `count` bytes that a peek has shown to be there.
bool take(int client_fd, std::size_t count)
{
    char sink[peek_size];
    while (count > 0) {
        const ssize_t n = read(client_fd, sink, count < sizeof sink ? count : sizeof sink);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                perror("read");
            return false;
        }
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Arrival read_client_message(int client_fd, FrontClock::time_point deadline, std::size_t limit,
                            MeasureMessage measure, std::string &message)
{
    message.clear();
    char bytes[peek_size];
    for (;;) {
        if (message.size() >= limit)
            return Arrival::too_large;
        // Checked on every step: a client that dribbles its bytes must not
        // stretch the time it has.
        if (FrontClock::now() >= deadline)
            return Arrival::late;
        // The bytes are usually there already: look first, wait only when not.
        const std::size_t room = limit - message.size();
        const ssize_t n = recv(client_fd, bytes, room < sizeof bytes ? room : sizeof bytes, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for_client(client_fd, deadline))
                return Arrival::late;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("read");
            return Arrival::failed;
        }
        if (n == 0)
            return Arrival::closed;
        const std::size_t checked = message.size();
        message.append(bytes, static_cast<std::size_t>(n));
        const std::size_t length = measure(message, checked);
        // Bytes past the message stay in the socket: they are the far end's.
        // Short of the end, all that came is the message's, and is taken, so
        // that the next wait waits for more.
        const std::size_t taken = length != 0 ? length - checked : static_cast<std::size_t>(n);
        if (!take(client_fd, taken))
            return Arrival::failed;
        if (length != 0) {
            message.resize(length);
            return Arrival::whole;
        }
    }
}

void log_arrival(Arrival arrival, const char *protocol, std::size_t limit)
{
    switch (arrival) {
    case Arrival::closed:
        log_msg("%s client left before its request was whole", protocol);
        break;
    case Arrival::late:
        log_msg("%s client sent no whole request within %lld seconds", protocol,
                static_cast<long long>(request_time.count()));
        break;
    case Arrival::too_large:
        log_msg("%s request larger than %zu bytes", protocol, limit);
        break;
    case Arrival::whole:
    case Arrival::failed:
        break;
    }
}

void answer_and_end(int client_fd, std::string_view reply)
{
    if (!reply.empty() && write_all(client_fd, reply.data(), static_cast<int32_t>(reply.size())) != 0)
        return;
    if (shutdown(client_fd, SHUT_WR) != 0)
        return;
    const FrontClock::time_point deadline = FrontClock::now() + std::chrono::milliseconds(drain_milliseconds);
    char sink[peek_size];
    for (std::size_t drained = 0; drained < drain_limit && wait_for_client(client_fd, deadline);) {
        const ssize_t n = read(client_fd, sink, sizeof sink);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return;
        drained += static_cast<std::size_t>(n);
    }
}
