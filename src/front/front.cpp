#include "front/front.h"

#include "front/client_request.h"
#include "front/http_connect.h"
#include "front/socks.h"
#include "log/log.h"
#include "tunnel/proxy.h"
#include "tunnel/relay.h"
#include "tunnel/sigpipe.h"

#include <optional>
#include <unistd.h>

namespace {

// What a front tells its client once the tunnel is open, or why not.
using Answer = std::string (*)(const TunnelResult &tunnel);

// The road from a far end the client named: the first line, the tunnel, the
// client's answer, the relay. The answer goes out only once the tunnel is
// open, so that a client never sends into a tunnel that is not there.
void tunnel_to(int client_fd, const std::string &peer, const Destination &far_end, Answer answer)
{
    log_connection(peer, escape_for_log(connect_target(far_end.host, far_end.port)));
    const TunnelResult tunnel = open_tunnel(client_fd, far_end.host, far_end.port);
    const std::string said = answer(tunnel);
    if (tunnel.fd == 0) {
        // A client that left hears nothing: writing to it would only fail.
        if (tunnel.end != TunnelEnd::client_gone)
            answer_and_end(client_fd, said);
        return;
    }
    if (write_all(client_fd, said.data(), static_cast<int32_t>(said.size())) != 0) {
        close(tunnel.fd);
        return;
    }
    relay_tunnel(client_fd, client_fd, tunnel.fd);
}

}  // namespace

void log_connection(const std::string &peer, const std::string &far_end)
{
    if (far_end.empty())
        log_msg("connection from %s", peer.c_str());
    else
        log_msg("connection from %s for %s", peer.c_str(), far_end.c_str());
}

std::string listener_far_end(const Tunnel &tunnel, bool several)
{
    if (!several || tunnel.front != Front::fixed)
        return "";
    return escape_for_log(tunnel.external_host) + ":" + std::to_string(static_cast<uint32_t>(tunnel.external_port));
}

void serve_front(int client_fd, const Tunnel &tunnel, const std::string &peer, bool several)
{
    keep_sigpipe_from(client_fd);
    switch (tunnel.front) {
    case Front::fixed:
        log_connection(peer, listener_far_end(tunnel, several));
        handle_client(client_fd, tunnel.external_host, tunnel.external_port);
        return;
    case Front::socks:
        if (const std::optional<Destination> far_end = socks_destination(client_fd, peer))
            tunnel_to(client_fd, peer, *far_end, socks_answer);
        return;
    case Front::http:
        if (const std::optional<Destination> far_end = connect_destination(client_fd, peer))
            tunnel_to(client_fd, peer, *far_end, connect_answer);
        return;
    }
}
