#include "front/connect_request.h"

namespace {

// How much of a stranger's method, target or version a problem quotes.
constexpr std::size_t max_quoted = 40;
constexpr std::size_t max_port_digits = 5;
constexpr long max_port = 65535;

ConnectParse problem(int status, std::string text)
{
    ConnectParse parse;
    parse.status = status;
    parse.problem = std::move(text);
    return parse;
}

std::string quoted(std::string_view text)
{
    return std::string(text.substr(0, max_quoted)) + (text.size() > max_quoted ? "..." : "");
}

// The next line of the header without its line ending; the rest moves on.
std::string_view take_line(std::string_view &rest)
{
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool lower_equals(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// A port as the authority gives it: digits only, 1 to 65535 (a CONNECT has
// no default port).
int32_t parse_port_digits(std::string_view digits)
{
    if (digits.empty() || digits.size() > max_port_digits)
        return 0;
    long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value <= max_port ? static_cast<int32_t>(value) : 0;
}

// authority-form: host:port, an IPv6 address in brackets. No user info, no
// unbracketed colon, no empty or zero port.
bool parse_authority(std::string_view target, Destination &destination)
{
    std::string_view host;
    std::string_view port;
    if (!target.empty() && target.front() == '[') {
        const std::size_t close = target.find(']');
        if (close == std::string_view::npos || target.substr(close + 1, 1) != ":")
            return false;
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
        if (host.find(':') == std::string_view::npos)
            return false;
    } else {
        const std::size_t colon = target.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return false;
    }
    destination.port = parse_port_digits(port);
    if (destination.port == 0 || !host_name_acceptable(host))
        return false;
    destination.host = std::string(host);
    return true;
}

// Counts the Host fields; a line that is no field at all is a problem.
bool count_host_fields(std::string_view rest, int &hosts)
{
    for (std::string_view line = take_line(rest); !line.empty(); line = take_line(rest)) {
        // Folded lines are obsolete, and a server must not take them as they are.
        if (line.front() == ' ' || line.front() == '\t')
            return false;
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return false;
        if (lower_equals(line.substr(0, colon), "host"))
            ++hosts;
    }
    return true;
}

}  // namespace

std::size_t connect_header_length(std::string_view bytes, std::size_t checked)
{
    // An empty line's line feed follows a line feed, or a line feed and a
    // CR: two bytes back from where the last look ended is enough.
    std::size_t from = checked >= 2 ? checked - 2 : 0;
    for (std::size_t at; (at = bytes.find('\n', from)) != std::string_view::npos; from = at + 1) {
        const bool after_line_feed = at >= 1 && bytes[at - 1] == '\n';
        const bool after_line_feed_and_cr = at >= 2 && bytes[at - 1] == '\r' && bytes[at - 2] == '\n';
        if (after_line_feed || after_line_feed_and_cr)
            return at + 1;
    }
    return 0;
}

ConnectParse parse_connect_request(std::string_view header)
{
    std::string_view rest = header;
    std::string_view line = take_line(rest);
    // A server should skip an empty line ahead of the request line.
    if (line.empty())
        line = take_line(rest);
    const std::size_t first_space = line.find(' ');
    const std::size_t second_space = line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
        line.find(' ', second_space + 1) != std::string_view::npos)
        return problem(400, "malformed request line");
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = line.substr(second_space + 1);
    if (method != "CONNECT")
        return problem(501, "method " + quoted(method) + " is not CONNECT");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return problem(400, "version " + quoted(version) + " is not HTTP/1.1 or HTTP/1.0");
    ConnectParse parse;
    if (!parse_authority(target, parse.destination))
        return problem(400, "invalid target " + quoted(target));
    int hosts = 0;
    if (!count_host_fields(rest, hosts))
        return problem(400, "malformed header line");
    // HTTP/1.1 requires exactly one Host; HTTP/1.0 knows none, but two are wrong in either.
    if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1"))
        return problem(400, hosts > 1 ? "more than one Host field" : "no Host field");
    return parse;
}
