/*
 * Opens a tunnel with no proxy: resolves the host for stream sockets, tries each address in
 * resolver order and returns the first that connects, or else a reason listing every address tried
 * with its error.
 */
#include "route/direct.h"

#include "log/log.h"
#include "tunnel/connect.h"

#include <chrono>
#include <cstring>
#include <netdb.h>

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
        // Each address gets its own deadline, so with two addresses and seconds = 5 the whole call
        // can last about 10 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        const Connected connected = connect_to(entry->ai_addr, entry->ai_addrlen, deadline, false);
        if (connected.end == ConnectEnd::connected) {
            result.fd = connected.fd;
            result.end = TunnelEnd::open;
            result.reason = address_text(entry->ai_addr);
            freeaddrinfo(found);
            return result;
        }
        failures += (failures.empty() ? "" : ", ") + address_text(entry->ai_addr) + ": " + strerror(connected.error);
    }
    freeaddrinfo(found);
    // "no address" only when the resolver succeeded but returned an empty list.
    result.reason = "direct: " + (failures.empty() ? std::string("no address") : failures);
    return result;
}
