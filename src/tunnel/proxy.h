// Opening a tunnel through the HTTP proxy.
#pragma once

#include <netinet/in.h>
#include <cstdint>
#include <string>

// The CONNECT request for host:port, with the Basic credential when one is
// configured.
std::string build_connect_request(const std::string &host, int32_t port);

// host:port as a request names it: an IPv6 address (a host with a colon) in
// brackets.
std::string connect_target(const std::string &host, int32_t port);

// A proxy a tunnel goes through: its name as written (the log shows it, and
// Kerberos asks for a ticket to HTTP@name) and its port.
struct ProxyHop {
    std::string host;
    int32_t port = 0;
    // How long the connection may take; 0 leaves it to the system, as for a
    // lone proxy. A route with a hop after this one can't wait that long.
    int connect_seconds = 0;
};

// The proxy of the config's `proxy` line.
ProxyHop configured_proxy();

// How an attempt at a tunnel ended: what a front tells its client, and
// whether a route may go on to its next hop.
enum class TunnelEnd {
    open,          // fd carries the tunnel
    unreachable,   // no connection to the proxy: its name, a refusal, no answer in time
    refused,       // the proxy answered, but not with a tunnel (status)
    login_failed,  // the proxy asked for a login that could not be made or was refused
    no_answer,     // the proxy closed or failed before its answer was whole, or this
                   // system could not make the connection (no socket, say)
    client_gone,   // the client left first
};

struct TunnelResult {
    int fd = 0;
    TunnelEnd end = TunnelEnd::unreachable;
    int status = 0;      // the proxy's last status code; 0 when none came
    std::string reason;  // why no tunnel opened, in the log's words
};

// Connects to the proxy, asks for a tunnel to host:port and consumes the
// proxy's response header; gives up when the client (client_fd, which it
// reads from: a socket, or a pipe such as standard input) resets before the
// proxy has answered, or when the proxy stays silent too long after the
// client's end of file. The result's fd is the connected socket, or 0 when no
// tunnel could be opened (the reason is already logged).
TunnelResult open_proxy_connection(int client_fd, const ProxyHop &proxy, const std::string &host, int32_t port);

// The handshake and its login rounds on an open connection to the proxy
// (proxy_fd, which it owns from here on), for a tunnel to host:port; a round
// that needs a new connection opens it to proxy_address. Returns the
// tunnel's socket or 0, as above.
TunnelResult proxy_handshake(int proxy_fd, int client_fd, const ProxyHop &proxy, const in_addr &proxy_address,
                             const std::string &host, int32_t port);
