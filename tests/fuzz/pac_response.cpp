// The PAC fetch's reading of a response. An even first byte: the rest is a
// whole answer as a server sent it, which may be anything; no body read out
// of it may pass the bound. An odd one: the rest is a PAC body, framed here
// with Content-Length, chunked (chunk sizes from the body's own bytes) or
// until the close, which must come back byte for byte.
#include "route/pac_fetch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string chunked(std::string_view body)
{
    std::string framed;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t size = 1 + static_cast<unsigned char>(body[at]) % 97;
        const std::string_view piece = body.substr(at, size);
        char line[32];
        snprintf(line, sizeof line, "%zx;ext=1\r\n", piece.size());
        framed += line;
        framed += piece;
        framed += "\r\n";
        at += piece.size();
    }
    return framed + "0\r\nTrailer: x\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string error;
    if ((data[0] & 1) == 0) {
        const std::optional<std::string> body = pac_from_response(rest, error);
        if ((body && body->size() > max_pac_size) || (!body && error.empty()))
            abort();
        return 0;
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n";
    switch (data[0] % 3) {
    case 0:
        response += "Content-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + std::string(rest);
        break;
    case 1:
        response += "Transfer-Encoding: chunked\r\n\r\n" + chunked(rest);
        break;
    default:
        response += "\r\n" + std::string(rest);
        break;
    }
    const std::optional<std::string> body = pac_from_response(response, error);
    if (!body || *body != rest)
        abort();
    return 0;
}
