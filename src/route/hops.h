// A route: the hops a connection tries in order, and the reader that turns a
// PAC's answer into one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Hop {
    bool direct = false;  // else an HTTP proxy, host:port
    std::string host;     // an IPv6 address without brackets
    int32_t port = 0;
};

// What the reader made of one answer: the usable hops in order, and a line
// for each element it passed over (a kind tarnwick can't use, or a malformed
// one), in the log's words.
struct ParsedAnswer {
    std::vector<Hop> hops;
    std::vector<std::string> skipped;
};

// Reads "PROXY a:8080; HTTP [2001:db8::1]:3128; DIRECT": elements split at
// ';', blanks around them ignored, keywords in any case, a missing port 80.
// HTTPS, SOCKS and unknown kinds, and malformed elements, are skipped with a
// line each.
ParsedAnswer parse_pac_answer(std::string_view answer);

// "PROXY host:port" or "DIRECT", as the log and -r show a hop.
std::string describe_hop(const Hop &hop);

// "PROXY a:1; DIRECT": a whole route.
std::string describe_route(const std::vector<Hop> &hops);
