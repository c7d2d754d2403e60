// A tunnel without a proxy: tarnwick connects to the far end itself.
#pragma once

#include "tunnel/proxy.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>

// Connects fd to the address within `seconds`, whatever the system's own
// connect time-out. False with errno set (ETIMEDOUT when the time ran out).
bool connect_within(int fd, const sockaddr *address, socklen_t length, int seconds);

// Resolves host (IPv6 and IPv4) and connects to each address in turn, each
// within `seconds`, until one answers. No credential goes anywhere. The
// result is open with the connected socket, or unreachable with the reason.
TunnelResult open_direct_connection(const std::string &host, int32_t port, int seconds);
