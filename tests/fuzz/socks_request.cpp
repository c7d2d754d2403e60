// Arbitrary bytes as a SOCKS5 client's greeting and request, measured the
// way the front reads them (in growing pieces) and then parsed. The first
// byte seeds the piece sizes.
#include "front/destination.h"
#include "front/socks_request.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Measures the message at the start of `stream` as the front does: over
// ever longer prefixes; every prefix short of the length asks for more, and
// the length never runs past what the stream holds.
std::size_t measure(std::string_view stream, std::size_t (*length_of)(std::string_view, std::size_t),
                    uint32_t &seed)
{
    std::size_t seen = 0;
    while (seen < stream.size()) {
        seed = seed * 1103515245 + 12345;
        const std::size_t next = seen + 1 + (seed >> 16) % 64;
        const std::size_t upto = next < stream.size() ? next : stream.size();
        const std::size_t length = length_of(stream.substr(0, upto), seen);
        if (length > upto)
            abort();
        if (length != 0) {
            if (length <= seen || length_of(stream.substr(0, length), 0) != length)
                abort();  // it would have been whole earlier, or a prefix measures differently
            return length;
        }
        seen = upto;
    }
    return 0;
}

void check_parse(const SocksParse &parse, bool request)
{
    if (parse.problem.empty()) {
        if (request && (!host_name_acceptable(parse.destination.host) || parse.destination.port < 1 ||
                        parse.destination.port > 65535))
            abort();
        return;
    }
    if (parse.reply < -1 || parse.reply > 0xff)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    uint32_t seed = data[0];
    std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t greeting = measure(stream, socks_greeting_length, seed);
    if (greeting == 0)
        return 0;
    if (greeting > socks_max_greeting)
        abort();
    const SocksParse offered = parse_socks_greeting(stream.substr(0, greeting));
    check_parse(offered, false);
    stream.remove_prefix(greeting);
    const std::size_t request = measure(stream, socks_request_length, seed);
    if (request == 0)
        return 0;
    if (request > socks_max_request)
        abort();
    check_parse(parse_socks_request(stream.substr(0, request)), true);
    return 0;
}
