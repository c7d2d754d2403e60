/*
 * Turns a PAC answer string into a route of hops. parse_pac_answer splits it at ';', trims each
 * element and hands it to read_element, which takes the keyword up to the first blank and, for
 * PROXY or HTTP, reads the rest with read_address. Each element not used adds a log line to
 * skipped instead. describe_hop and describe_route write hops back in the same syntax.
 */
#include "route/hops.h"

#include "auth/ascii.h"
#include "log/log.h"

namespace {

constexpr int32_t default_proxy_port = 80;
// Longest element kept in a skip line: a PAC can answer anything.
constexpr std::size_t max_quoted = 200;

std::string quoted(std::string_view element)
{
    const bool cut = element.size() > max_quoted;
    return "\"" + escape_for_log(element.substr(0, max_quoted)) + (cut ? "...\"" : "\"");
}

// 1 to 65535 in decimal, nothing else.
bool read_port(std::string_view text, int32_t &port)
{
    // Five digits at most keep the sum within int32_t: "99999" reads as 99999 and is then refused
    // by the range check, while "08080" reads as 8080 and is taken.
    if (text.empty() || text.size() > 5)
        return false;
    int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

// Letters, digits, '-', '.', '_' for a name; hex digits, ':' and '.' inside
// brackets for an IPv6 address.
bool name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool v6_byte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host", "host:port", "[v6]" or "[v6]:port" into hop.
bool read_address(std::string_view text, Hop &hop)
{
    hop.port = default_proxy_port;
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        for (const char c : host)
            if (!v6_byte(c))
                return false;
        if (host.find(':') == std::string_view::npos)
            return false;
    } else {
        // Without brackets the first ':' ends the host, so an unbracketed IPv6 address such as
        // "2001:db8::1" reads as host "2001" with port text "db8::1" and is refused.
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        for (const char c : host)
            if (!name_byte(c))
                return false;
    }
    // An empty host, as in ":8080" or a bare "PROXY", fails here; 253 bytes is the longest name
    // taken.
    if (host.empty() || host.size() > 253)
        return false;
    if (!rest.empty() && (rest.front() != ':' || !read_port(rest.substr(1), hop.port)))
        return false;
    hop.host = std::string(host);
    return true;
}

void read_element(std::string_view element, ParsedAnswer &parsed)
{
    std::size_t word_end = 0;
    while (word_end < element.size() && !is_blank(element[word_end]))
        ++word_end;
    const std::string_view keyword = element.substr(0, word_end);
    const std::string_view address = trim_blanks(element.substr(word_end));
    // "DIRECT" with anything after it is not a hop: it falls through and is skipped as an unknown
    // kind.
    if (equal_ignoring_case(keyword, "DIRECT") && address.empty()) {
        parsed.hops.push_back(Hop{true, "", 0});
        return;
    }
    if (equal_ignoring_case(keyword, "PROXY") || equal_ignoring_case(keyword, "HTTP")) {
        Hop hop;
        if (read_address(address, hop)) {
            parsed.hops.push_back(hop);
            return;
        }
        parsed.skipped.push_back("PAC answer element " + quoted(element) + " skipped: not host:port");
        return;
    }
    for (const std::string_view unsupported : {"HTTPS", "SOCKS", "SOCKS4", "SOCKS5"})
        if (equal_ignoring_case(keyword, unsupported)) {
            parsed.skipped.push_back("PAC answer element " + quoted(element) + " skipped: not supported yet");
            return;
        }
    parsed.skipped.push_back("PAC answer element " + quoted(element) + " skipped: not PROXY, HTTP or DIRECT");
}

}  // namespace

ParsedAnswer parse_pac_answer(std::string_view answer)
{
    ParsedAnswer parsed;
    // Empty elements, as from ";;" or a trailing ';', are dropped without a skip line.
    while (!answer.empty()) {
        const std::size_t semicolon = answer.find(';');
        const std::string_view element = trim_blanks(answer.substr(0, semicolon));
        if (!element.empty())
            read_element(element, parsed);
        if (semicolon == std::string_view::npos)
            break;
        answer.remove_prefix(semicolon + 1);
    }
    return parsed;
}

std::string describe_hop(const Hop &hop)
{
    if (hop.direct)
        return "DIRECT";
    // A ':' in the host marks an IPv6 address, which is put back in brackets so the port that
    // follows stays readable.
    const bool v6 = hop.host.find(':') != std::string::npos;
    return "PROXY " + (v6 ? "[" + escape_for_log(hop.host) + "]" : escape_for_log(hop.host)) + ":" +
           std::to_string(hop.port);
}

std::string describe_route(const std::vector<Hop> &hops)
{
    std::string text;
    for (const Hop &hop : hops)
        text += (text.empty() ? "" : "; ") + describe_hop(hop);
    return text.empty() ? "(none)" : text;
}
