/*
 * Finds this machine's addresses for a PAC without sending anything: route_source connects a UDP
 * socket to a numeric address and reads the local address the system chose, and
 * interface_addresses lists the interfaces' addresses. my_ip_address tries the route toward the
 * given target, then toward a fixed outside IPv4 address, then the first interface IPv4 address,
 * and falls back to 127.0.0.1. my_ip_addresses joins every interface address with what the routes
 * report.
 */
#include "route/my_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if TARNWICK_HAVE_GETIFADDRS
#include <ifaddrs.h>
#endif

namespace {

constexpr const char *loopback = "127.0.0.1";
// Where the outside is, for the routing table only: a connected UDP socket
// sends nothing, so nothing waits on these hosts.
constexpr const char *outside_v4 = "8.8.8.8";
constexpr const char *outside_v6 = "2001:4860:4860::8888";

bool usable_v4(const in_addr &address)
{
    const uint32_t host = ntohl(address.s_addr);
    // Refuses 127/8, the block whose top 16 bits are 0xa9fe (link-local) and the all-zero address.
    return (host >> 24) != 127 && (host >> 16) != 0xa9fe && host != 0;
}

bool usable_v6(const in6_addr &address)
{
    return !IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) &&
           !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_V4MAPPED(&address);
}

// The source address the system picks toward `numeric`, or "" when it
// picks none or an unusable one.
std::string route_source(const std::string &numeric)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    // The numeric-only flag keeps a name from being looked up; the port is there only so the
    // address can be connected to, as nothing is sent.
    if (numeric.empty() || getaddrinfo(numeric.c_str(), "9", &hints, &found) != 0 || found == nullptr)
        return "";
    std::string source;
    const int fd = socket(found->ai_family, SOCK_DGRAM, 0);
    // A connect on a UDP socket only fixes the peer and lets the system pick a source address; a
    // failure, as with no route, leaves source empty.
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        char text[INET6_ADDRSTRLEN] = "";
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
            if (local.ss_family == AF_INET) {
                const in_addr address = reinterpret_cast<const sockaddr_in *>(&local)->sin_addr;
                if (usable_v4(address) && inet_ntop(AF_INET, &address, text, sizeof text) != nullptr)
                    source = text;
            } else if (local.ss_family == AF_INET6) {
                const in6_addr address = reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_addr;
                if (usable_v6(address) && inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr)
                    source = text;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    freeaddrinfo(found);
    return source;
}

// Interface addresses that are neither loopback nor link-local, IPv4 first.
std::string interface_addresses(bool v4_only)
{
    std::string v4;
    std::string v6;
#if TARNWICK_HAVE_GETIFADDRS
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
            if (usable_v4(address) && inet_ntop(AF_INET, &address, text, sizeof text) != nullptr)
                v4 += (v4.empty() ? "" : ";") + std::string(text);
        } else if (!v4_only && entry->ifa_addr->sa_family == AF_INET6) {
            const in6_addr address = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr;
            if (usable_v6(address) && inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr)
                v6 += (v6.empty() ? "" : ";") + std::string(text);
        }
    }
    freeifaddrs(list);
#else
    (void)v4_only;
#endif
    // With no IPv4 addresses the IPv6 list stands alone, so the result never starts or ends with
    // ';'.
    if (v4.empty())
        return v6;
    return v6.empty() ? v4 : v4 + ";" + v6;
}

bool is_v4(const std::string &text)
{
    return text.find(':') == std::string::npos;
}

}  // namespace

std::string my_ip_address(const std::string &toward)
{
    std::string found = route_source(toward);
    // An IPv6 source from the target's route is not used, since this function answers with IPv4
    // only; the outside IPv4 route is asked instead.
    if (found.empty() || !is_v4(found))
        found = route_source(outside_v4);
    if (found.empty()) {
        const std::string listed = interface_addresses(true);
        found = listed.substr(0, listed.find(';'));
    }
    return found.empty() ? loopback : found;
}

std::string my_ip_addresses(const std::string &toward)
{
    std::string addresses = interface_addresses(false);
    for (const std::string &probe : {route_source(toward), route_source(outside_v4), route_source(outside_v6)})
        if (!probe.empty() && (";" + addresses + ";").find(";" + probe + ";") == std::string::npos)
            addresses = probe + (addresses.empty() ? "" : ";" + addresses);
    return addresses;
}
