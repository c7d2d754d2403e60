/*
 * Reads a client's HTTP CONNECT request header and builds every HTTP answer this front sends.
 * connect_destination reads the header under one deadline and one size bound, then parses it. A
 * header that did not arrive whole goes to not_arrived, and a parsed refusal goes to refuse. Both
 * log the connection's first line with no far end, then the problem, and may send a closing
 * answer. connect_answer is used later, once the tunnel's outcome is known, and turns it into a
 * 200 or a 502 built by refusal.
 */
#include "front/http_connect.h"

#include "front/client_request.h"
#include "front/connect_request.h"
#include "front/front.h"
#include "log/log.h"

namespace {

// A refusal: the status, a one-line text body, and the close it announces.
std::string refusal(int status, const char *phrase, const std::string &line)
{
    // The body ends in a newline and Content-Length counts it: "No whole request came in time." is
    // 30 characters, so the length sent is 31.
    const std::string body = line + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::optional<Destination> not_arrived(int client_fd, const std::string &peer, Arrival came)
{
    log_connection(peer, "");
    log_arrival(came, "HTTP", max_connect_header);
    // Only a late or oversized header is answered; any other arrival that is not whole gets the
    // log lines and nothing on the socket.
    if (came == Arrival::late)
        answer_and_end(client_fd, refusal(408, "Request Timeout", "No whole request came in time."));
    else if (came == Arrival::too_large)
        answer_and_end(client_fd, refusal(431, "Request Header Fields Too Large",
                                          "The request header is larger than " +
                                              std::to_string(max_connect_header) + " bytes."));
    return std::nullopt;
}

std::optional<Destination> refuse(int client_fd, const std::string &peer, const ConnectParse &request)
{
    log_connection(peer, "");
    log_msg("bad HTTP request: %s", escape_for_log(request.problem).c_str());
    // The parser's 501 gets this front's fixed text; every other nonzero status becomes a 400
    // carrying the escaped problem.
    if (request.status == 501)
        answer_and_end(client_fd, refusal(501, "Not Implemented", "This proxy only tunnels CONNECT requests."));
    else
        answer_and_end(client_fd, refusal(400, "Bad Request", "Bad request: " + escape_for_log(request.problem)));
    return std::nullopt;
}

}  // namespace

std::optional<Destination> connect_destination(int client_fd, const std::string &peer)
{
    // The deadline is fixed once, before the first read, so it bounds the whole header and not
    // each read.
    const FrontClock::time_point deadline = FrontClock::now() + request_time;
    std::string header;
    const Arrival came = read_client_message(client_fd, deadline, max_connect_header, connect_header_length, header);
    if (came != Arrival::whole)
        return not_arrived(client_fd, peer, came);
    const ConnectParse request = parse_connect_request(header);
    // Status 0 means the request is served and its destination is filled.
    if (request.status != 0)
        return refuse(client_fd, peer, request);
    return request.destination;
}

std::string connect_answer(const TunnelResult &tunnel)
{
    if (tunnel.end == TunnelEnd::open)
        return "HTTP/1.1 200 Connection established\r\n\r\n";
    // The reason is escaped because it goes to the client as it goes to the log; an empty reason
    // becomes "no tunnel".
    return refusal(502, "Bad Gateway", tunnel.reason.empty() ? "no tunnel" : escape_for_log(tunnel.reason));
}
