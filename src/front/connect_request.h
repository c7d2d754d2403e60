// An HTTP CONNECT request's header (RFC 9110 9.3.6, RFC 9112 3.2.3), read
// from bytes a client sent: no socket here, so that a stranger's bytes can
// be tried on it alone.
#pragma once

#include "front/destination.h"

#include <cstddef>
#include <string>
#include <string_view>

// The largest header a client may send.
inline constexpr std::size_t max_connect_header = 64 * 1024;

// The length of the header at the start of bytes, up to and including the
// line feed of its first empty line (nothing or a lone CR); 0 while that line
// has not come. `checked` is how many bytes an earlier call already looked
// at: the search goes on from there.
std::size_t connect_header_length(std::string_view bytes, std::size_t checked);

// What a whole header asks for. `status` is 0 when it can be served;
// otherwise the HTTP status to answer with (400, or 501 for another
// method), and `problem` says why in the log's words. Header fields are
// looked at only to count Host: nothing of them (a Proxy-Authorization
// least of all) goes on to the proxy.
struct ConnectParse {
    int status = 0;
    std::string problem;
    Destination destination;
};

ConnectParse parse_connect_request(std::string_view header);
