#include "tunnel/proxy.h"

#include "auth/challenge.h"
#include "auth/login.h"
#include "auth/refusals.h"
#include "auth/wipe.h"
#include "config/settings.h"
#include "log/log.h"
#include "tunnel/client_watch.h"
#include "tunnel/connect.h"
#include "tunnel/response.h"
#include "tunnel/sigpipe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How much of the proxy's answer is looked at per step. The bytes are only
// peeked at; exactly those that belong to the header (or to a refusal's
// body) are then consumed.
constexpr std::size_t peek_size = 4096;

// A login's rounds are bounded, so that no proxy can keep a connection's
// process going round for ever: requests and new connections per client
// connection, and the time from the first answer to the last.
constexpr int max_requests = 4;
constexpr int max_reconnects = 2;
constexpr std::chrono::seconds login_time{30};
// Interim answers (100 Continue, 103 Early Hints) passed over before the
// final one; a proxy that sends more has its last one taken as final.
constexpr int max_interim_answers = 8;

// How a read of the proxy's answer ended.
enum class Answer {
    bytes,          // what was asked for was read
    closed,         // the proxy closed the connection first
    failed,         // a read failed (its errno in read_error)
    unusable_body,  // the body can't be read to its end here
    client_gone,    // the client left first
    late,           // the login's time ran out first
};

// The request forms. The first request under `any` and `basic` is the plain
// one tarnwick has always sent: HTTP/1.0, the host alone in Host. Every login
// request is HTTP/1.1 with keep-alive, which a proxy needs to keep the
// connection that a connection-bound login travels on.
enum class RequestForm { plain, login };

// One client connection's way through the proxy: the connection in use, its
// login and the bounds on both.
struct Handshake {
    int fd = 0;
    ClientWatch watch;
    ProxyHop proxy;
    sockaddr_in address{};    // the proxy's, for a later round's new connection
    std::string host;         // the far end
    int32_t port = 0;
    std::string target;       // host:port, the request target of every login round
    bool timed = false;       // the login's time runs from the first answer on
    Clock::time_point deadline{};
    int requests = 0;
    int reconnects = 0;
    bool reused = false;      // the request in flight went on a kept connection
    int interim = 0;          // interim answers to the request in flight
    int read_error = 0;       // errno of a failed read, reported only if it ends the login
    std::string status_line;  // of the last answer
    std::string offered;      // the schemes it offered, for the log
    std::optional<std::string> request;  // in flight; it may carry the credential, and is wiped
    Login login;
    TunnelEnd end = TunnelEnd::no_answer;  // how it ended, when no tunnel opened
    std::string reason;       // and why, in the log's words
};

std::optional<in_addr> resolve_proxy(const std::string &host)
{
    in_addr address{};
    address.s_addr = inet_addr(host.c_str());
    if (address.s_addr != INADDR_NONE)
        return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        log_msg("invalid host name %s", escape_for_log(host).c_str());
        return std::nullopt;
    }
    address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

sockaddr_in socket_address(const in_addr &address, int32_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(port));
    return to;
}

Connected connect_to_proxy(const sockaddr_in &address, std::optional<Clock::time_point> deadline)
{
    return connect_to(reinterpret_cast<const sockaddr *>(&address), sizeof address, deadline);
}

std::string bracketed(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Every CONNECT request is made here; a Proxy-Authorization line only with
// a value. The value is appended in room taken once, then wiped: a
// credential left in a temporary, or in a buffer the request outgrew, would
// stay in memory.
std::string connect_request(RequestForm form, const std::string &host, int32_t port,
                            std::optional<std::string> authorization)
{
    const std::string target = connect_target(host, port);
    std::string request = "CONNECT " + target;
    if (form == RequestForm::plain)
        request += " HTTP/1.0\r\nHost: " + bracketed(host) + "\r\n";
    else
        request += " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n";
    if (authorization) {
        constexpr std::string_view field = "Proxy-Authorization: ";
        request.reserve(request.size() + field.size() + authorization->size() + 4);  // and two CR LFs
        request += field;
        request += *authorization;
        request += "\r\n";
        wipe(*authorization);
    }
    request += "\r\n";
    return request;
}

// The plain first request's credential. A PAC may name proxies the user
// never named: Basic, which shows the password, goes only where a 407 asks.
std::optional<std::string> basic_credential()
{
    if (!settings.auth_token || settings.pac)
        return std::nullopt;
    return "Basic " + *settings.auth_token;
}

// A login's value; "" (pinned Digest's first request) sends none.
std::optional<std::string> login_authorization(const std::string &value)
{
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

std::optional<Clock::time_point> login_deadline(const Handshake &h)
{
    return h.timed ? std::optional<Clock::time_point>(h.deadline) : std::nullopt;
}

// Takes exactly `count` bytes that an earlier peek has shown to be there.
Answer consume(Handshake &h, std::size_t count)
{
    char sink[peek_size];
    while (count > 0) {
        const ssize_t n = read(h.fd, sink, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            h.read_error = errno;
            return Answer::failed;
        }
        if (n == 0)
            return Answer::closed;
        count -= static_cast<std::size_t>(n);
    }
    return Answer::bytes;
}

// Peeks at what the proxy sent and consumes the part that `scan` takes.
template <typename Scan>
Answer read_some(Handshake &h, Scan scan)
{
    char bytes[peek_size];
    for (;;) {
        const Waited waited = wait_for_peer(h.fd, h.watch, login_deadline(h));
        if (waited != Waited::ready)
            return waited == Waited::late ? Answer::late : Answer::client_gone;
        const ssize_t n = recv(h.fd, bytes, sizeof bytes, MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            h.read_error = errno;
            return Answer::failed;
        }
        if (n == 0)
            return Answer::closed;
        return consume(h, scan(std::string_view(bytes, static_cast<std::size_t>(n))));
    }
}

// Reads a response header up to its empty line and not one byte further:
// whatever follows a granted tunnel's is the remote side's first data.
Answer read_header(Handshake &h, ResponseScan &scan)
{
    while (!scan.done) {
        const Answer answer = read_some(h, [&](std::string_view bytes) { return scan_response(scan, bytes); });
        if (answer != Answer::bytes)
            return answer;
    }
    return Answer::bytes;
}

// A 1xx answer says the final one is still to come; 101 would switch
// protocols, which a tunnel request does not ask for.
bool is_interim(const ResponseScan &scan)
{
    const int code = status_code(scan.status_line);
    return !scan.too_large && code >= 100 && code <= 199 && code != 101;
}

// The final answer's header; interim answers before it have no body and
// are passed over.
Answer read_final_header(Handshake &h, ResponseScan &scan)
{
    for (h.interim = 0;; ++h.interim) {
        scan = ResponseScan{};
        const Answer answer = read_header(h, scan);
        if (answer != Answer::bytes || !is_interim(scan) || h.interim == max_interim_answers)
            return answer;
    }
}

// Reads a refusal's body to its end, so that its connection can carry the
// next round.
Answer read_refusal_body(Handshake &h, BodyScan &body)
{
    while (body.state != BodyScan::State::done) {
        if (body.state == BodyScan::State::bad)
            return Answer::unusable_body;
        const Answer answer = read_some(h, [&](std::string_view bytes) { return scan_body(body, bytes); });
        if (answer != Answer::bytes)
            return answer;
    }
    return Answer::bytes;
}

Carrier unusable_carrier(BodyFault fault)
{
    switch (fault) {
    case BodyFault::no_end:
        return Carrier::no_end;
    case BodyFault::too_long:
        return Carrier::too_long;
    case BodyFault::none:
    case BodyFault::framing:
        break;
    }
    return Carrier::bad_framing;
}

// How the connection a 407 came on stands after its body.
Carrier carrier_after(Answer body, const BodyScan &scan)
{
    if (body == Answer::bytes)
        return Carrier::kept;
    return body == Answer::unusable_body ? unusable_carrier(scan.fault) : Carrier::closed;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "nothing" : text;
}

int refused(Handshake &h)
{
    if (h.end != TunnelEnd::login_failed) {
        h.end = TunnelEnd::refused;
        h.reason = "proxy refused tunnel: " + h.status_line;
    }
    log_msg("proxy refused tunnel: %s", escape_for_log(h.status_line).c_str());
    if (h.fd > 0)
        close(h.fd);
    return 0;
}

// The line that tells a wrong password from a scheme that can't be answered
// and from a proxy that dropped the connection, then the refusal.
int login_failed(Handshake &h, const char *why)
{
    h.end = TunnelEnd::login_failed;
    h.reason = std::string("login failed: ") + why;
    const std::string &offered = h.offered;
    log_msg("proxy offers %s; tried %s; %s", offered.empty() ? "nothing" : escape_for_log(offered).c_str(),
            joined(h.login.tried).c_str(), why);
    return refused(h);
}

// No answer came: the first round's lines are today's; a later round's
// failure is the login's.
int no_answer(Handshake &h, Answer answer)
{
    if (answer == Answer::failed) {
        // A later round's reset is the proxy closing on our request, which
        // the login's line says; anything else is the system's to report.
        errno = h.read_error;
        if (h.requests == 1 || errno != ECONNRESET)
            perror("read");
    }
    if (answer == Answer::client_gone || h.requests == 1) {
        h.end = answer == Answer::client_gone ? TunnelEnd::client_gone : TunnelEnd::no_answer;
        h.reason = answer == Answer::client_gone ? "client left before proxy response" : "didn't detect proxy response";
        log_msg("%s", h.reason.c_str());
        close(h.fd);
        return 0;
    }
    return login_failed(h, round_failure(h.login, answer == Answer::late ? RoundEnd::late : RoundEnd::closed));
}

int established(Handshake &h)
{
    log_msg("connection through proxy %s:%u established", escape_for_log(h.proxy.host).c_str(),
            static_cast<uint32_t>(h.proxy.port));
    h.end = TunnelEnd::open;
    return h.fd;
}

// The next round goes on a new connection.
bool reconnect(Handshake &h)
{
    close(h.fd);
    h.fd = connect_to_proxy(h.address, h.deadline).fd;
    ++h.reconnects;
    h.reused = false;
    return h.fd != 0;
}

// A kept connection that the proxy closed (or reset) without a byte of an
// answer, as some do after every 407 without saying so: the same request
// may go again on a new connection, unless it answers an NTLM challenge that
// came on the closed one.
bool may_send_again(const Handshake &h, Answer answer, const ResponseScan &scan)
{
    const bool nothing_came = h.interim == 0 && scan.in_status_line && scan.line_length == 0;
    // A proxy that closes while our request is under way resets the connection.
    const bool ended = answer == Answer::closed || answer == Answer::failed;
    return ended && h.reused && nothing_came && !login_needs_same_connection(h.login) &&
           h.requests < max_requests && h.reconnects < max_reconnects;
}

// nullopt when a pinned login has nothing to send (the reason in login.failure).
std::optional<std::string> first_request(Handshake &h)
{
    if (first_request_is_plain(h.login))
        return connect_request(RequestForm::plain, h.host, h.port, basic_credential());
    std::optional<std::string> authorization = first_authorization(h.login);
    if (!authorization)
        return std::nullopt;
    std::string request = connect_request(RequestForm::login, h.host, h.port, login_authorization(*authorization));
    wipe(*authorization);
    return request;
}

// What a 407 offers, noted for the log line that may end the login.
std::vector<Challenge> read_challenges(Handshake &h, const ResponseScan &scan)
{
    bool cut = false;
    std::vector<Challenge> challenges = parse_challenges(field_values(scan, "proxy-authenticate"), &cut);
    h.offered = offered_schemes(challenges, cut);
    return challenges;
}

// The request that answers a 407, or nullopt when the login ends here
// (already logged, the connection closed).
std::optional<std::string> decide(Handshake &h, const std::vector<Challenge> &challenges, Carrier carrier)
{
    std::optional<std::string> authorization = answer_challenges(h.login, challenges, carrier, h.target);
    const char *why = !authorization               ? h.login.failure.c_str()
                      : h.requests >= max_requests ? round_failure(h.login, RoundEnd::too_many_rounds)
                      : carrier != Carrier::kept && h.reconnects >= max_reconnects
                          ? round_failure(h.login, RoundEnd::reconnects_spent, carrier)
                          : nullptr;
    if (why != nullptr) {
        login_failed(h, why);
        return std::nullopt;
    }
    std::string request = connect_request(RequestForm::login, h.host, h.port, login_authorization(*authorization));
    wipe(*authorization);
    return request;
}

void start_login_clock(Handshake &h)
{
    if (!h.timed) {
        h.timed = true;
        h.deadline = Clock::now() + login_time;
    }
}

// The rounds until the tunnel opens or the login ends. One round: send, read
// the header, read the body, decide.
int run_rounds(Handshake &h)
{
    std::optional<std::string> &request = h.request;
    request = first_request(h);
    if (!request) {
        h.end = TunnelEnd::login_failed;
        h.reason = "no login to send: " + h.login.failure;
        log_msg("%s", h.reason.c_str());
        close(h.fd);
        return 0;
    }
    for (;;) {
        // A failure to send shows when the answer is read.
        send_all(h.fd, *request);
        ++h.requests;
        ResponseScan scan;
        const Answer header = read_final_header(h, scan);
        if (header != Answer::bytes) {
            if (!may_send_again(h, header, scan))
                return no_answer(h, header);
            if (!reconnect(h))
                return login_failed(h, round_failure(h.login, RoundEnd::no_connection));
            continue;
        }
        h.status_line = scan.status_line;
        start_login_clock(h);
        if (status_allows_tunnel(scan.status_line))
            return established(h);
        if (status_code(scan.status_line) != 407 || !login_answers_refusals())
            return refused(h);
        const std::vector<Challenge> challenges = read_challenges(h, scan);
        if (scan.too_large)
            return login_failed(h, round_failure(h.login, RoundEnd::too_large));

        // A connection the proxy doesn't keep is left with its body unread.
        Carrier carrier = Carrier::closed;
        if (answer_keeps_connection(scan)) {
            BodyScan body = start_body(body_shape(scan));
            const Answer read = read_refusal_body(h, body);
            if (read == Answer::client_gone)
                return no_answer(h, read);
            if (read == Answer::late)
                return login_failed(h, round_failure(h.login, RoundEnd::late));
            carrier = carrier_after(read, body);
        }

        wipe(*request);
        request = decide(h, challenges, carrier);
        if (!request)
            return 0;
        if (carrier != Carrier::kept && !reconnect(h))
            return login_failed(h, round_failure(h.login, RoundEnd::no_connection));
        h.reused = carrier == Carrier::kept;
    }
}

}  // namespace

std::string connect_target(const std::string &host, int32_t port)
{
    return bracketed(host) + ":" + std::to_string(static_cast<uint32_t>(port));
}

std::string build_connect_request(const std::string &host, int32_t port)
{
    return connect_request(RequestForm::plain, host, port, basic_credential());
}

ProxyHop configured_proxy()
{
    return ProxyHop{settings.proxy_host.value_or(""), settings.proxy_port};
}

TunnelResult proxy_handshake(int proxy_fd, int client_fd, const ProxyHop &proxy, const in_addr &proxy_address,
                             const std::string &host, int32_t port)
{
    Handshake h;
    h.fd = proxy_fd;
    h.watch = watch_client(client_fd);
    h.proxy = proxy;
    h.login.proxy_host = proxy.host;
    h.address = socket_address(proxy_address, proxy.port);
    h.host = host;
    h.port = port;
    h.target = connect_target(host, port);
    TunnelResult result;
    result.fd = run_rounds(h);
    if (h.request)
        wipe(*h.request);
    note_login_outcome(h.login, result.fd != 0, status_code(h.status_line));
    end_login(h.login);
    result.end = result.fd != 0 ? TunnelEnd::open : h.end;
    result.status = status_code(h.status_line);
    result.reason = h.reason;
    return result;
}

TunnelResult open_proxy_connection(int client_fd, const ProxyHop &proxy, const std::string &host, int32_t port)
{
    if (!password_may_be_sent()) {
        TunnelResult withheld;
        withheld.end = TunnelEnd::login_failed;
        withheld.reason = "the proxy refused the password";
        return withheld;
    }
    TunnelResult unreachable;
    const std::optional<in_addr> address = resolve_proxy(proxy.host);
    if (!address) {
        unreachable.reason = "invalid host name " + proxy.host;
        return unreachable;
    }
    std::optional<Clock::time_point> deadline;
    if (proxy.connect_seconds > 0)
        deadline = Clock::now() + std::chrono::seconds(proxy.connect_seconds);
    const Connected connected = connect_to_proxy(socket_address(*address, proxy.port), deadline);
    if (connected.end != ConnectEnd::connected) {
        TunnelResult failed;
        // Only the proxy's doing lets a route try its next hop.
        failed.end = connected.end == ConnectEnd::unreachable ? TunnelEnd::unreachable : TunnelEnd::no_answer;
        failed.reason = "no connection to the proxy " + proxy.host + ":" +
                        std::to_string(static_cast<uint32_t>(proxy.port));
        return failed;
    }
    return proxy_handshake(connected.fd, client_fd, proxy, *address, host, port);
}
