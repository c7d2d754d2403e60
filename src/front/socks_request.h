// The SOCKS5 greeting and request (RFC 1928), read from bytes a client sent:
// no socket here, so that a stranger's bytes can be tried on it alone.
#pragma once

#include "front/destination.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint8_t socks_version = 5;

// The reply codes a front sends.
inline constexpr uint8_t socks_succeeded = 0x00;
inline constexpr uint8_t socks_general_failure = 0x01;
inline constexpr uint8_t socks_not_allowed = 0x02;
inline constexpr uint8_t socks_host_unreachable = 0x04;
inline constexpr uint8_t socks_connection_refused = 0x05;
inline constexpr uint8_t socks_command_unsupported = 0x07;
inline constexpr uint8_t socks_address_unsupported = 0x08;

// The method byte that answers a greeting: no authentication, or none of
// the client's methods is acceptable.
inline constexpr uint8_t socks_no_authentication = 0x00;
inline constexpr uint8_t socks_no_acceptable_method = 0xff;

// The longest greeting and request the protocol's own length bytes allow.
inline constexpr std::size_t socks_max_greeting = 2 + 255;
inline constexpr std::size_t socks_max_request = 4 + 1 + 255 + 2;

// The length of the greeting at the start of bytes, once all of it is
// there; 0 while more must come. A first byte other than version 5 is a
// whole (wrong) greeting by itself: nothing after it can be read as SOCKS5.
// `checked` (how many bytes an earlier call saw) is not needed here.
std::size_t socks_greeting_length(std::string_view bytes, std::size_t checked);

// The same for the request that follows the method selection: an unknown
// address type ends the request after its fourth byte, as nothing says
// how long its address is.
std::size_t socks_request_length(std::string_view bytes, std::size_t checked);

// What a whole greeting or request asks for. `problem` is empty when it can
// be served; otherwise it says, in the log's words, what is wrong, and
// `reply` is the code to answer with (a method byte for a greeting), or
// -1 when nothing may be sent (a client of another version would misread
// any answer).
struct SocksParse {
    std::string problem;
    int reply = -1;
    Destination destination;  // a request's, when served
};

// A whole greeting (as socks_greeting_length measured it).
SocksParse parse_socks_greeting(std::string_view greeting);

// A whole request (as socks_request_length measured it). Only CONNECT is
// served; an IPv6 address becomes its text form without brackets.
SocksParse parse_socks_request(std::string_view request);
