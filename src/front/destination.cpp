#include "front/destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// A DNS name is at most this long in text form.
constexpr std::size_t max_host_name = 255;

bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool host_name_acceptable(std::string_view name)
{
    if (name.empty() || name.size() > max_host_name)
        return false;
    // A colon only in an IPv6 address, which the request will bracket. Its
    // text is checked byte by byte first: the C library's parser would stop
    // at a zero byte and pass what follows unseen.
    if (name.find(':') != std::string_view::npos) {
        for (const char c : name)
            if (!is_hex_digit(c) && c != ':' && c != '.')
                return false;
        const std::string text(name);
        in6_addr address{};
        return inet_pton(AF_INET6, text.c_str(), &address) == 1;
    }
    for (const char c : name)
        if (!is_name_byte(c))
            return false;
    return true;
}
