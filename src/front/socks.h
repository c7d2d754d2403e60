// The SOCKS5 front's side of the conversation with its client.
#pragma once

#include "front/destination.h"
#include "tunnel/proxy.h"

#include <optional>
#include <string>

// Reads the greeting, chooses "no authentication", reads the request, all
// within the request time. nullopt when the client names no far end this
// front serves: then the connection's lines are logged and the client has
// had its reply. `peer` is the client's address:port for the first line.
std::optional<Destination> socks_destination(int client_fd, const std::string &peer);

// The reply to the request once the tunnel is open, or the failure's code:
// 0x02 the proxy refused or the login failed, 0x04 the proxy's 502 or 504,
// 0x05 no connection to the proxy, 0x01 anything else.
std::string socks_answer(const TunnelResult &tunnel);
