#include "route/direct.h"

#include "log/log.h"
#include "process/descriptors.h"
#include "tunnel/sigpipe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool wait_connected(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd watched{fd, POLLOUT, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    errno = error;
    return error == 0;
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

}  // namespace

bool connect_within(int fd, const sockaddr *address, socklen_t length, int seconds)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !set_nonblocking(fd))
        return false;
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        if (!wait_connected(fd, Clock::now() + std::chrono::seconds(seconds)))
            return false;
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

TunnelResult open_direct_connection(const std::string &host, int32_t port, int seconds)
{
    TunnelResult result;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(static_cast<uint32_t>(port));
    const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        result.reason = "direct: " + escape_for_log(host) + ": " + gai_strerror(lookup);
        return result;
    }
    std::string failures;
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        const int fd = socket(entry->ai_family, SOCK_STREAM, 0);
        if (fd < 0)
            continue;
        if (connect_within(fd, entry->ai_addr, entry->ai_addrlen, seconds)) {
            const int no_delay = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
            keep_sigpipe_from(fd);
            result.fd = fd;
            result.end = TunnelEnd::open;
            result.reason = address_text(entry->ai_addr);
            freeaddrinfo(found);
            return result;
        }
        failures += (failures.empty() ? "" : ", ") + address_text(entry->ai_addr) + ": " + strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    result.reason = "direct: " + (failures.empty() ? std::string("no address") : failures);
    return result;
}
