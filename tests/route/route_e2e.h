// Helpers of the route tests: a config with a PAC, -r runs, proxies that
// grant, refuse or never answer.
#pragma once

#include "support/pac_server.h"
#include "tunnel/e2e.h"

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace route_e2e {

using namespace std::chrono_literals;
using support::Fd;

inline const std::string granted = "HTTP/1.0 200 OK\r\n\r\n";

// A proxy that opens every tunnel and echoes through it.
inline support::ProxyScript granting()
{
    return support::proxy_reply(granted, support::AfterReply::echo);
}

// Every occurrence of `from` in text replaced by `to`.
inline std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

inline std::string at(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// A port that refuses: bound, never listening; held while the test runs.
struct RefusingPort {
    Fd fd;
    uint16_t port = 0;
    RefusingPort()
    {
        fd.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        port = support::local_port(fd.get());
    }
};

// A port whose handshake never completes: a listener with an accept queue
// of one, filled by a connection of ours; later SYNs are dropped.
struct BlackHole {
    Fd listener;
    Fd filler;
    uint16_t port = 0;
    BlackHole()
    {
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener.get(), 0);
        port = support::local_port(listener.get());
        filler = support::connect_loopback(port);
    }
};

// A name that fails at once, without a query leaving the machine: its first
// label is one byte over DNS's limit.
inline std::string unresolvable_name()
{
    return std::string(64, 'a') + ".invalid";
}

// `tarnwick -c CONFIG -r target` in the sandbox.
inline support::RunResult show_route(const support::Sandbox &box, const std::string &config, const std::string &target,
                                     support::milliseconds timeout = 20000ms)
{
    const std::string path = box.write_config(config, "route.conf");
    support::RunOptions options = box.options();
    options.timeout = timeout;
    return support::run_binary({"-c", path, "-r", target}, options);
}

// The messages of -r's output lines, without their time stamp and tag.
inline std::vector<std::string> messages(const std::string &out)
{
    std::vector<std::string> lines;
    for (const std::string &line : support::complete_lines(out))
        lines.push_back(support::strip_log_prefix(line));
    return lines;
}

inline bool has_line(const std::string &out, const std::string &message)
{
    for (const std::string &line : messages(out))
        if (line == message)
            return true;
    return false;
}

inline bool has_line_starting(const std::string &out, const std::string &start)
{
    for (const std::string &line : messages(out))
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

}  // namespace route_e2e
