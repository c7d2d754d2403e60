/*
 * Measures and parses the SOCKS5 greeting and request from bytes alone. The two length functions
 * tell the reader when a message is whole, using the protocol's own length bytes. The two parse
 * functions are then given exactly that many bytes and return a SocksParse holding either a
 * destination or a problem with its reply code. parse_socks_request measures again, so bytes of
 * any other size are refused.
 */
#include "front/socks_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// RFC 1928's command and address type bytes.
constexpr uint8_t command_connect = 0x01;
constexpr uint8_t address_ipv4 = 0x01;
constexpr uint8_t address_name = 0x03;
constexpr uint8_t address_ipv6 = 0x04;

// VER CMD RSV ATYP before the address; the port after it.
constexpr std::size_t request_head = 4;
constexpr std::size_t port_length = 2;

// Through uint8_t, bytes above 0x7f read as 128 to 255 rather than as negative chars.
uint8_t byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<uint8_t>(bytes[at]);
}

// A failure's destination stays default-constructed.
SocksParse problem(std::string text, int reply)
{
    SocksParse parse;
    parse.problem = std::move(text);
    parse.reply = reply;
    return parse;
}

std::string wrong_version(uint8_t version)
{
    // wrong_version(4) gives "version 4, not 5"; empty input is reported as version 0.
    return "version " + std::to_string(version) + ", not 5";
}

// The text form of a binary IPv4 or IPv6 address.
std::string address_text(int family, std::string_view address)
{
    // INET6_ADDRSTRLEN holds either family's text; the caller's length check guarantees 4 or 16
    // bytes. On failure the host is empty.
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, address.data(), text, sizeof text) == nullptr)
        return "";
    return text;
}

}  // namespace

std::size_t socks_greeting_length(std::string_view bytes, std::size_t)
{
    // A wrong first byte ends the message at one byte, so the reader stops at once.
    if (!bytes.empty() && byte_at(bytes, 0) != socks_version)
        return 1;
    if (bytes.size() < 2)
        return 0;
    // For 05 02 00 02, NMETHODS 2 gives a length of 4; with only three bytes in, the result is 0.
    const std::size_t length = 2 + byte_at(bytes, 1);
    return bytes.size() >= length ? length : 0;
}

std::size_t socks_request_length(std::string_view bytes, std::size_t)
{
    if (!bytes.empty() && byte_at(bytes, 0) != socks_version)
        return 1;
    if (bytes.size() < request_head)
        return 0;
    std::size_t address_length = 0;
    switch (byte_at(bytes, 3)) {
    case address_ipv4:
        address_length = 4;
        break;
    case address_ipv6:
        address_length = 16;
        break;
    case address_name:
        // The name's length byte must have arrived before the length can be known.
        if (bytes.size() < request_head + 1)
            return 0;
        // For a name of 3 bytes: 4 + (1 + 3) + 2 = 10.
        address_length = 1 + byte_at(bytes, request_head);
        break;
    default:
        // An unknown type stops the read after four bytes; the parse then names the type.
        return request_head;
    }
    const std::size_t length = request_head + address_length + port_length;
    return bytes.size() >= length ? length : 0;
}

SocksParse parse_socks_greeting(std::string_view greeting)
{
    if (greeting.empty() || byte_at(greeting, 0) != socks_version)
        return problem(wrong_version(greeting.empty() ? 0 : byte_at(greeting, 0)), -1);
    // Methods start at index 2, so the count byte itself is never taken as the no-authentication
    // method: 05 00 offers none.
    for (std::size_t i = 2; i < greeting.size(); ++i)
        if (byte_at(greeting, i) == socks_no_authentication)
            return SocksParse{};
    return problem("no method without authentication offered", socks_no_acceptable_method);
}

SocksParse parse_socks_request(std::string_view request)
{
    if (request.empty() || byte_at(request, 0) != socks_version)
        return problem(wrong_version(request.empty() ? 0 : byte_at(request, 0)), -1);
    if (request.size() < request_head)
        return problem("too short", socks_general_failure);
    const uint8_t command = byte_at(request, 1);
    if (command != command_connect)
        return problem("command " + std::to_string(command) + " not supported", socks_command_unsupported);
    const uint8_t type = byte_at(request, 3);
    if (type != address_ipv4 && type != address_ipv6 && type != address_name)
        return problem("address type " + std::to_string(type) + " not supported", socks_address_unsupported);
    // An incomplete measure returns 0, and any mismatch with the bytes given is reported as too
    // short.
    if (socks_request_length(request, 0) != request.size())
        return problem("too short", socks_general_failure);
    // For a name this includes the name's length byte, which is why the name is taken from
    // substr(1).
    const std::size_t address_length = request.size() - request_head - port_length;
    SocksParse parse;
    const std::string_view address = request.substr(request_head, address_length);
    if (type == address_ipv4)
        parse.destination.host = address_text(AF_INET, address);
    else if (type == address_ipv6)
        parse.destination.host = address_text(AF_INET6, address);
    else if (host_name_acceptable(address.substr(1)))
        parse.destination.host = std::string(address.substr(1));
    else
        return problem("empty or invalid host name", socks_general_failure);
    const std::size_t port_at = request_head + address_length;
    // The port is big-endian: bytes 0x1f 0x90 give 8080.
    parse.destination.port = byte_at(request, port_at) << 8 | byte_at(request, port_at + 1);
    if (parse.destination.port == 0)
        return problem("port 0", socks_general_failure);
    return parse;
}
