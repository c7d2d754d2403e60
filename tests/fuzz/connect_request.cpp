// Arbitrary bytes as an HTTP CONNECT client's request, measured the way the
// front reads it (in growing pieces, the search resumed where it stopped)
// and then parsed. The first byte seeds the piece sizes.
#include "front/connect_request.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Up to and including the first empty line's line feed, found the slow way.
std::size_t header_end(std::string_view bytes)
{
    for (std::size_t at = 1; at < bytes.size(); ++at)
        if (bytes[at] == '\n' && (bytes[at - 1] == '\n' || (at >= 2 && bytes[at - 1] == '\r' && bytes[at - 2] == '\n')))
            return at + 1;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    uint32_t seed = data[0];
    const std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);
    std::size_t seen = 0;
    std::size_t length = 0;
    while (length == 0 && seen < stream.size()) {
        seed = seed * 1103515245 + 12345;
        const std::size_t next = seen + 1 + (seed >> 16) % 512;
        const std::size_t upto = next < stream.size() ? next : stream.size();
        length = connect_header_length(stream.substr(0, upto), seen);
        seen = upto;
    }
    if (length != header_end(stream))
        abort();
    if (length == 0)
        return 0;
    const ConnectParse parse = parse_connect_request(stream.substr(0, length));
    if (parse.status == 0) {
        const Destination &d = parse.destination;
        if (d.host.empty() || d.port < 1 || d.port > 65535 || !host_name_acceptable(d.host))
            abort();
        for (const char c : d.host)
            if (c == '\r' || c == '\n' || c == ' ' || c == '[' || c == '@')
                abort();
    } else if ((parse.status != 400 && parse.status != 501) || parse.problem.empty()) {
        abort();
    }
    return 0;
}
