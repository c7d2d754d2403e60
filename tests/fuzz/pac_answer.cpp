// Arbitrary bytes as a PAC's answer. Every hop read must be usable as it
// stands, and the route written back out must read as the same hops.
#include "route/hops.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view answer(reinterpret_cast<const char *>(data), size);
    const ParsedAnswer parsed = parse_pac_answer(answer);
    std::size_t elements = 1;
    for (const char c : answer)
        elements += c == ';';
    if (parsed.hops.size() + parsed.skipped.size() > elements)
        abort();
    for (const Hop &hop : parsed.hops) {
        if (hop.direct)
            continue;
        if (hop.host.empty() || hop.host.size() > 253 || hop.port < 1 || hop.port > 65535)
            abort();
        if (hop.host.find_first_of("; \t\r\n[]") != std::string::npos)
            abort();
    }
    if (parsed.hops.empty())
        return 0;
    const ParsedAnswer again = parse_pac_answer(describe_route(parsed.hops));
    if (!again.skipped.empty() || again.hops.size() != parsed.hops.size())
        abort();
    for (std::size_t i = 0; i < again.hops.size(); ++i)
        if (again.hops[i].direct != parsed.hops[i].direct || again.hops[i].host != parsed.hops[i].host ||
            again.hops[i].port != parsed.hops[i].port)
            abort();
    return 0;
}
