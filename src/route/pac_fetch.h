// Fetching a PAC file over plain HTTP, with the response reading the
// handshake uses and its bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A PAC file is at most this long.
inline constexpr std::size_t max_pac_size = 1024 * 1024;

// http://host[:port]/path, split. An IPv6 host is written in brackets.
struct PacUrl {
    std::string host;  // without brackets
    int32_t port = 80;
    std::string path;  // from its '/' on; "/" when the URL has none
};

// nullopt unless `text` is such a URL with a host and a port from 1 to 65535.
std::optional<PacUrl> parse_pac_url(std::string_view text);

// The body of a whole response (header and body, as read until the server
// closed or the body ended), or nullopt with `error` set: a status other
// than 200, a content coding, broken framing, or a body past max_pac_size.
std::optional<std::string> pac_from_response(std::string_view response, std::string &error);

struct PacFetch {
    std::optional<std::string> body;  // else `error` says why
    std::string error;
    std::string server_address;       // the numeric address it came from
};

// GET of the URL, never through a proxy, all of it within `seconds`.
PacFetch fetch_pac(const PacUrl &url, int seconds);
