// A tunnel without a proxy: tarnwick connects to the far end itself.
#pragma once

#include "tunnel/proxy.h"

#include <cstdint>
#include <string>

// Resolves host (IPv6 and IPv4) and connects to each address in turn, each
// within `seconds`, until one answers. No credential goes anywhere. The
// result is open with the connected socket, or unreachable with the reason.
TunnelResult open_direct_connection(const std::string &host, int32_t port, int seconds);
