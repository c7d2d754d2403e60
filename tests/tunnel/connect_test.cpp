// Connecting to a hop, and how a failed connection is told to a route: an
// address that can't be reached now (another hop may do) apart from this
// system's own failure.
#include "tunnel/connect.h"
#include "tunnel/proxy.h"

#include "support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listening IPv6 loopback socket on a port of its own; -1 where the system has no IPv6.
int listen_ipv6(sockaddr_in6 &address) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

TEST(ConnectTo, AnyFamilyWithTheEndsApart) {
    support::StderrCapture reports;
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    support::EchoServer echo;
    const sockaddr_in open = loopback(echo.port());
    const Connected four = connect_to(reinterpret_cast<const sockaddr *>(&open), sizeof open, soon);
    EXPECT_EQ(four.end, ConnectEnd::connected);
    EXPECT_GT(four.fd, 0);
    if (four.fd > 0)
        close(four.fd);

    sockaddr_in6 six_address{};
    if (const int listener = listen_ipv6(six_address); listener >= 0) {
        const Connected six =
            connect_to(reinterpret_cast<const sockaddr *>(&six_address), sizeof six_address, std::nullopt);
        EXPECT_EQ(six.end, ConnectEnd::connected);
        if (six.fd > 0)
            close(six.fd);
        close(listener);
    }

    const sockaddr_in refusing = loopback(support::free_port());
    for (const bool bounded : {false, true}) {
        const Connected refused = connect_to(reinterpret_cast<const sockaddr *>(&refusing), sizeof refusing,
                                             bounded ? std::optional(soon) : std::nullopt);
        EXPECT_EQ(refused.end, ConnectEnd::unreachable) << (bounded ? "bounded" : "unbounded");
        EXPECT_EQ(refused.fd, 0);
    }

    // No such socket file: this system's failure, not a hop's.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::snprintf(local.sun_path, sizeof local.sun_path, "%s", "/nonexistent/tarnwick.sock");
    const Connected missing = connect_to(reinterpret_cast<const sockaddr *>(&local), sizeof local, std::nullopt);
    EXPECT_EQ(missing.end, ConnectEnd::failed);
    EXPECT_EQ(missing.fd, 0);
}

// What a route reads of a hop that can't be reached: unreachable, with the reason.
TEST(OpenProxyConnection, AnUnreachableHopIsSaidSo) {
    support::StderrCapture reports;
    const uint16_t nobody = support::free_port();
    const std::vector<ProxyHop> hops = {{"127.0.0.1", nobody, 0}, {"127.0.0.1", nobody, 5},
                                        {std::string(64, 'a') + ".example", nobody, 0}};
    for (const ProxyHop &hop : hops) {
        SCOPED_TRACE(hop.host + " " + std::to_string(hop.connect_seconds));
        const TunnelResult result = open_proxy_connection(0, hop, "ext.example", 22);
        EXPECT_EQ(result.fd, 0);
        EXPECT_EQ(result.end, TunnelEnd::unreachable);
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.reason.empty());
    }
}

}  // namespace
