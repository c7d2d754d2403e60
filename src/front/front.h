// The front: how a connection's far end is learnt, between admitting the
// client and taking the road to that far end. A fixed tunnel's is the
// config's; a SOCKS5 or HTTP CONNECT listener's client names its own.
#pragma once

#include "config/settings.h"

#include <string>

// Serves an admitted client of a listener whose tunnel is `tunnel`: learns
// the far end, logs the connection's first line naming it, opens the tunnel
// there, answers the client in its protocol and relays. `peer` is the
// client's address:port; `several` whether the server has more than one
// tunnel. The caller closes client_fd.
void serve_front(int client_fd, const Tunnel &tunnel, const std::string &peer, bool several);

// A connection's first line: "connection from PEER", with " for FAR_END"
// when far_end is not empty.
void log_connection(const std::string &peer, const std::string &far_end);

// The far end a listener names before its client has said anything: a
// fixed tunnel's, where the server has several tunnels; "" otherwise.
std::string listener_far_end(const Tunnel &tunnel, bool several);
