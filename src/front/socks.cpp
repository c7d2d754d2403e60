/*
 * Runs the SOCKS5 exchange with a client and hands its bytes to the parsers of socks_request. The
 * greeting, the method choice and the request all share one deadline. A message that did not
 * arrive whole goes to not_arrived, which logs but never writes. A parse problem goes to refuse,
 * which sends the parser's reply code unless it is -1. socks_answer is called later with the
 * tunnel's outcome and maps it to a request reply.
 */
#include "front/socks.h"

#include "front/client_request.h"
#include "front/front.h"
#include "front/socks_request.h"
#include "log/log.h"
#include "tunnel/relay.h"

namespace {

// A client's greeting and request together; the protocol's own length bytes
// keep them well below.
constexpr std::size_t max_socks_bytes = 8 * 1024;
// 257 + 262 = 519 bytes, well under the 8192 that log_arrival names as the bound.
static_assert(socks_max_greeting + socks_max_request <= max_socks_bytes, "a SOCKS request fits its bound");

// Through a proxy the address the far end sees is unknown: the reply binds
// 0.0.0.0:0, which clients accept.
std::string request_reply(uint8_t code)
{
    // Ten bytes in RFC 1928's reply layout: VER, REP, RSV, address type 1 (IPv4), four zero
    // address bytes and two zero port bytes.
    return std::string{static_cast<char>(socks_version), static_cast<char>(code), '\0', '\x01', '\0', '\0', '\0', '\0',
                       '\0', '\0'};
}

// The first line, the problem's line and the reply, if the client may have one.
std::optional<Destination> refuse(int client_fd, const std::string &peer, const SocksParse &parse, bool greeting)
{
    log_connection(peer, "");
    if (greeting)
        log_msg("bad SOCKS greeting: %s", escape_for_log(parse.problem).c_str());
    else
        log_msg("bad SOCKS request: %s", escape_for_log(parse.problem).c_str());
    // With reply -1 the string stays empty, so nothing is written before the end. A greeting is
    // answered with two bytes (version and method byte, e.g. 0xff), and a request with the
    // ten-byte form.
    std::string reply;
    if (parse.reply >= 0)
        reply = greeting ? std::string{static_cast<char>(socks_version), static_cast<char>(parse.reply)}
                         : request_reply(static_cast<uint8_t>(parse.reply));
    answer_and_end(client_fd, reply);
    return std::nullopt;
}

std::optional<Destination> not_arrived(const std::string &peer, Arrival came)
{
    log_connection(peer, "");
    log_arrival(came, "SOCKS", max_socks_bytes);
    return std::nullopt;
}

}  // namespace

std::optional<Destination> socks_destination(int client_fd, const std::string &peer)
{
    const FrontClock::time_point deadline = FrontClock::now() + request_time;
    std::string message;
    Arrival came = read_client_message(client_fd, deadline, socks_max_greeting, socks_greeting_length, message);
    if (came != Arrival::whole)
        return not_arrived(peer, came);
    const SocksParse greeting = parse_socks_greeting(message);
    if (!greeting.problem.empty())
        return refuse(client_fd, peer, greeting, true);
    const char choice[] = {static_cast<char>(socks_version), static_cast<char>(socks_no_authentication)};
    // The method choice goes out only after a servable greeting, because the client waits for it
    // before sending its request. A failed write is logged like a failed read, with no reply.
    if (write_all(client_fd, choice, sizeof choice) != 0)
        return not_arrived(peer, Arrival::failed);
    // The same deadline as the greeting, so both reads together get one request_time.
    came = read_client_message(client_fd, deadline, socks_max_request, socks_request_length, message);
    if (came != Arrival::whole)
        return not_arrived(peer, came);
    const SocksParse request = parse_socks_request(message);
    if (!request.problem.empty())
        return refuse(client_fd, peer, request, false);
    return request.destination;
}

std::string socks_answer(const TunnelResult &tunnel)
{
    switch (tunnel.end) {
    case TunnelEnd::open:
        return request_reply(socks_succeeded);
    case TunnelEnd::refused:
        // A refused tunnel becomes host unreachable only for the proxy's 502 or 504; any other
        // status becomes not allowed.
        return request_reply(tunnel.status == 502 || tunnel.status == 504 ? socks_host_unreachable
                                                                          : socks_not_allowed);
    case TunnelEnd::login_failed:
        return request_reply(socks_not_allowed);
    case TunnelEnd::unreachable:
        return request_reply(socks_connection_refused);
    case TunnelEnd::no_answer:
    // tunnel_to writes nothing for client_gone, so this general failure reaches only a no_answer
    // client.
    case TunnelEnd::client_gone:
        break;
    }
    return request_reply(socks_general_failure);
}
