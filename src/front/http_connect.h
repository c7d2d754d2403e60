// The HTTP CONNECT front's side of the conversation with its client.
#pragma once

#include "front/destination.h"
#include "tunnel/proxy.h"

#include <optional>
#include <string>

// Reads the request's header within the request time. nullopt when the
// client names no far end this front serves: then the connection's lines
// are logged and the client has had its answer (400, 408, 431 or 501).
// `peer` is the client's address:port for the first line.
std::optional<Destination> connect_destination(int client_fd, const std::string &peer);

// "HTTP/1.1 200 Connection established" once the tunnel is open; else a 502
// whose one-line body is the reason the log gives.
std::string connect_answer(const TunnelResult &tunnel);
