/*
 * Fetches a PAC file with one plain HTTP/1.1 GET and extracts its body. parse_pac_url splits an
 * http URL into host, port and path. fetch_pac then connects to the first of the host's addresses
 * that takes the connection, sends a request that asks for no content coding and for the server to
 * close, and reads until close under one deadline and a size bound. It hands those bytes to
 * pac_from_response, which uses the tunnel code's response scanners to check status and header,
 * strips length or chunked framing, and refuses any body past max_pac_size.
 */
#include "route/pac_fetch.h"

#include "route/read_whole.h"
#include "tunnel/connect.h"
#include "tunnel/response.h"
#include "tunnel/sigpipe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// All that is read of one response: the bounded header, the bounded body.
constexpr std::size_t max_response = max_refusal_header + max_refusal_body + 4096;

// The first address of the server that takes the connection.
int connect_to_server(const PacUrl &url, Clock::time_point deadline, PacFetch &fetch)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(url.port);
    const int lookup = getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        fetch.error = url.host + ": " + gai_strerror(lookup);
        return -1;
    }
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects, all against the caller's one
    // deadline; each failure overwrites fetch.error, so when none connects it holds the last one.
    for (const addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        const Connected connected = connect_to(entry->ai_addr, entry->ai_addrlen, deadline, false);
        if (connected.end != ConnectEnd::connected) {
            fetch.error = std::string("connect: ") + strerror(connected.error);
            continue;
        }
        fd = connected.fd;
        fetch.server_address = address_text(entry->ai_addr);
    }
    freeaddrinfo(found);
    return fd;
}

// Everything the server sends until it closes, within the deadline and the
// bound.
bool read_all(int fd, std::string &response, Clock::time_point deadline, std::string &error)
{
    // Only the server's close counts as a whole answer; each other way read_whole can end becomes
    // a message in `error`, with errno read straight after a failed read.
    switch (read_whole(fd, response, max_response, deadline)) {
    case ReadEnd::ended:
        return true;
    case ReadEnd::late:
        error = "no whole answer in time";
        break;
    case ReadEnd::failed:
        error = std::string("read: ") + strerror(errno);
        break;
    case ReadEnd::too_large:
        error = "answer too large";
        break;
    }
    return false;
}

// IPv6 literals get their brackets back and the default port is left out, so host "::1" with port
// 8080 gives "[::1]:8080", while "example.org" with port 80 gives "example.org".
std::string host_field(const PacUrl &url)
{
    const std::string name = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return url.port == 80 ? name : name + ":" + std::to_string(url.port);
}

// The scan keeps only the lines a login reads; the coding is looked for in
// the header's own bytes, by name at a line's start.
bool has_content_coding(std::string_view header)
{
    // The search starts at the first newline, so the status line is never taken for a field.
    std::size_t at = 0;
    while ((at = header.find('\n', at)) != std::string_view::npos) {
        ++at;
        const std::string_view rest = header.substr(at);
        constexpr std::string_view name = "content-encoding:";
        // Once the rest of the header is shorter than the field name, no later line can hold it.
        if (rest.size() < name.size())
            return false;
        // OR-ing 0x20 lowers an ASCII capital, so "Content-Encoding:" and "CONTENT-ENCODING:" both
        // match the lowercase name.
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = (rest[i] | 0x20) == name[i] || rest[i] == name[i];
        if (same) {
            const std::size_t end = rest.find('\n');
            // The value runs from after the colon to the line's end; trimmed of spaces, tabs and
            // CR, " gzip\r" counts as a coding, while "identity" or an empty value does not and
            // the scan moves on.
            std::string value(rest.substr(name.size(), end == std::string_view::npos ? rest.size() : end - name.size()));
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            if (!value.empty() && value != "identity")
                return true;
        }
    }
    return false;
}

}  // namespace

std::optional<PacUrl> parse_pac_url(std::string_view text)
{
    constexpr std::string_view scheme = "http://";
    if (text.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    text.remove_prefix(scheme.size());
    const std::size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    PacUrl url;
    url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view port;
    // After ']' only nothing or ':' with a port may follow; "[::1]:" with its bare colon is
    // refused.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
        port = rest.empty() ? rest : rest.substr(1);
        if (rest.size() == 1)
            return std::nullopt;
    } else {
        // Without brackets the first ':' ends the host, so "fe80::1" splits into host "fe80" and
        // port ":1", which the digit check refuses.
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty())
                return std::nullopt;
        }
    }
    if (url.host.empty())
        return std::nullopt;
    // Control bytes, space, DEL and every byte outside ASCII are refused whether char is signed or
    // not.
    for (const char c : url.host)
        if (c <= ' ' || c >= 127 || c == '/' || c == '?' || c == '#')
            return std::nullopt;
    for (const char c : url.path)
        if (c <= ' ' || c >= 127)
            return std::nullopt;
    if (!port.empty()) {
        // At most five digits keeps the value within 99999, far inside int32_t, before 0 and
        // anything over 65535 are refused.
        if (port.size() > 5)
            return std::nullopt;
        int32_t value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535)
            return std::nullopt;
        url.port = value;
    }
    return url;
}

std::optional<std::string> pac_from_response(std::string_view response, std::string &error)
{
    ResponseScan scan;
    scan.keep_fields = true;
    // header_length is where the body starts; the header must both end and fit within the scan's
    // bound.
    const std::size_t header_length = scan_response(scan, response);
    if (!scan.done || scan.too_large) {
        error = scan.too_large ? "answer header too large" : "answer ended in its header";
        return std::nullopt;
    }
    // Only 200 is taken; a redirect or an error is reported by its status line, cut to 100 bytes.
    if (status_code(scan.status_line) != 200) {
        error = "answer " + scan.status_line.substr(0, 100);
        return std::nullopt;
    }
    if (has_content_coding(response.substr(0, header_length))) {
        error = "answer has a content coding";
        return std::nullopt;
    }
    std::string_view rest = response.substr(header_length);
    const BodyShape shape = body_shape(scan);
    if (shape.framing == BodyFraming::until_close) {
        if (rest.size() > max_pac_size) {
            error = "PAC file larger than 1 MiB";
            return std::nullopt;
        }
        return std::string(rest);
    }
    if (shape.framing == BodyFraming::length && shape.length > max_pac_size) {
        error = "PAC file larger than 1 MiB";
        return std::nullopt;
    }
    // The body's bytes are those the scan takes while inside a chunk (or the
    // fixed length); the framing around them is passed over one byte a step.
    BodyScan body = start_body(shape);
    std::string text;
    // The loop stops when the framing is complete, broken, or the bytes run out.
    while (body.state != BodyScan::State::done && body.state != BodyScan::State::bad && !rest.empty()) {
        const bool data = body.state == BodyScan::State::fixed || body.state == BodyScan::State::chunk_data;
        // In a data state a step takes as many bytes as the fixed length or current chunk has
        // left, and keeps them; in a framing state (sizes, CRLFs, trailers) it takes one byte and
        // keeps nothing.
        const std::size_t step = data ? static_cast<std::size_t>(std::min<uint64_t>(body.left, rest.size())) : 1;
        const std::size_t used = scan_body(body, rest.substr(0, step));
        if (data)
            text.append(rest.substr(0, used));
        rest.remove_prefix(used);
        // A step that consumes nothing ends the loop rather than spinning on the same bytes.
        if (used == 0)
            break;
    }
    // Bytes running out before the scan is done means the server closed mid-body.
    if (body.state != BodyScan::State::done) {
        error = body.state == BodyScan::State::bad ? "PAC file larger than 1 MiB or badly framed"
                                                   : "answer ended before its body did";
        return std::nullopt;
    }
    // A chunked body had no declared length to check beforehand, so its total is checked here.
    if (text.size() > max_pac_size) {
        error = "PAC file larger than 1 MiB";
        return std::nullopt;
    }
    return text;
}

PacFetch fetch_pac(const PacUrl &url, int seconds)
{
    PacFetch fetch;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    const int fd = connect_to_server(url, deadline, fetch);
    if (fd < 0)
        return fetch;
    // Identity coding and Connection: close make the response end at the server's close, which
    // read_all waits for.
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + host_field(url) +
                                "\r\nAccept-Encoding: identity\r\nConnection: close\r\nUser-Agent: tarnwick\r\n\r\n";
    std::string response;
    if (!send_all(fd, request))
        fetch.error = std::string("send: ") + strerror(errno);
    else if (read_all(fd, response, deadline, fetch.error))
        fetch.body = pac_from_response(response, fetch.error);
    close(fd);
    return fetch;
}
