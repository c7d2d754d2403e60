// Connecting to a hop: a new stream socket connected to an address of any
// family, within a bound when one is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/socket.h>

// How a connect ended. unreachable is the address's own doing (the name
// gave it, but the connection was refused, had no route, or did not come
// before the bound): another hop may do better. failed is this system's
// (no socket, say), and no other address would change that.
enum class ConnectEnd { connected, unreachable, failed };

struct Connected {
    int fd = 0;  // the connected socket, blocking; 0 unless connected
    ConnectEnd end = ConnectEnd::failed;
    int error = 0;  // errno of the failure
};

// Connects a new socket of the address's family to it, reporting a failure
// with perror ("socket", "connect", "fcntl") unless `report` is false: a
// caller that tries several addresses, or tries again in the background,
// words the failure itself. Without a deadline the system's own time-out
// applies. The socket sends without delay and without SIGPIPE.
Connected connect_to(const sockaddr *address, socklen_t length,
                     std::optional<std::chrono::steady_clock::time_point> deadline, bool report = true);

// An IPv4 or IPv6 socket address's host part as text ("?" for another family).
std::string address_text(const sockaddr *address);
