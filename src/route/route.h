// Which hops lead to a far end, and the trying of them in turn: the PAC's
// answer or the `proxy` line, `fallback direct`, proxies found unreachable
// moved last.
#pragma once

#include "route/hops.h"
#include "tunnel/proxy.h"

#include <cstdint>
#include <string>
#include <vector>

// A PROXY hop that doesn't connect within this passes the connection on,
// where the route has a hop after it.
inline constexpr int failover_connect_seconds = 5;

// Checks the `pac` and `fallback` values; on a wrong one writes why to
// standard error and ends the process with status 1.
void check_route_settings();

// True when the config has more than a lone `proxy` line to route by.
bool routes_configured();

// The server's start: the PAC fetched or read and compiled; logs the
// banner's lines for `pac` and `fallback`, nothing without them.
void start_routes();
void log_route_banner();

// A single tunnel's start (-W, -r): the run directory and the PAC.
void prepare_single_route();

// Each step is told as a line, the lone proxy's too (-r).
void set_route_verbose();

struct Route {
    std::vector<Hop> hops;
    std::string origin;  // where the hops came from, in the log's words
};

// The hops for host:port, in the order they are tried; logs the PAC's
// failures and skipped elements.
Route route_for(const std::string &host, int32_t port);

// Opens the tunnel to host:port through the first hop of its route that
// can be reached, for a client sending on client_in (watched meanwhile).
// With a lone `proxy` line this is the one proxy, as ever.
TunnelResult open_route(int client_in, const std::string &host, int32_t port);
