// Reading a client's request without taking a byte of what follows it (the
// far end's), and the last words to a client that gets no tunnel.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

using FrontClock = std::chrono::steady_clock;

// How long a client has from its connection to the end of its request (a
// SOCKS greeting included).
inline constexpr std::chrono::seconds request_time{10};

// How a client's message arrived: whole; or the client ended first, let the
// time run out, sent `limit` bytes without its end, or the read failed
// (reported).
enum class Arrival { whole, closed, late, too_large, failed };

// The message's length once `bytes` hold all of it, 0 while more must come;
// `checked` is how many of them an earlier call has looked at.
using MeasureMessage = std::size_t (*)(std::string_view bytes, std::size_t checked);

// Reads one message from the client's non-blocking socket into `message`:
// what is there is peeked at, and only bytes that belong to the message are
// taken from the socket.
[[nodiscard]] Arrival read_client_message(int client_fd, FrontClock::time_point deadline, std::size_t limit,
                                          MeasureMessage measure, std::string &message);

// The line for a message that did not arrive whole; `protocol` names the
// front ("SOCKS", "HTTP").
void log_arrival(Arrival arrival, const char *protocol, std::size_t limit);

// Sends the reply that refuses the client, then ends our side and takes
// what the client still sends for a moment, so that its unread bytes don't
// turn the close into a reset that could destroy the reply before it is
// read. The caller closes the socket.
void answer_and_end(int client_fd, std::string_view reply);
