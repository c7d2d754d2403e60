// Watching the client while a proxy is asked for its tunnel: a client that
// resets or fails ends the wait; one that only stops sending does not (what
// it sent, end included, waits in its socket for the tunnel), but from then
// on the proxy's silence is bounded.
#pragma once

#include <chrono>
#include <optional>

struct ClientWatch {
    int fd = -1;
    bool socket = true;   // else a pipe (standard input under -W): no peeking, no reset
    bool ended = false;   // a pipe at its end: nothing left to learn from it
    short events = 0;     // what poll is asked about the client
    bool bounded = false;  // the client has stopped sending: the proxy has until deadline
    std::chrono::steady_clock::time_point deadline{};
};

// A watch over client_fd (a socket or a pipe), which must already be open.
ClientWatch watch_client(int client_fd);

// How a wait for the proxy ended.
enum class Waited {
    ready,        // the proxy's socket has something to say (bytes, its end, an error)
    client_gone,  // the client reset or failed, or the proxy outstayed the bound after the client's end
    late,         // the caller's deadline passed
};

// Waits until peer_fd is readable, watching the client meanwhile; bytes the
// client sent are not touched. A failing poll is reported and counts as ready:
// the read that follows says what is wrong.
Waited wait_for_peer(int peer_fd, ClientWatch &watch,
                     std::optional<std::chrono::steady_clock::time_point> deadline);
