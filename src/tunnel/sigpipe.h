// Sends to a peer that has gone fail with EPIPE instead of raising SIGPIPE.
// Where the system has neither way, SIGPIPE is caught and ignored anyway and
// the send fails the same.
#pragma once

#include <cerrno>
#include <string_view>
#include <sys/socket.h>

#if TARNWICK_HAVE_MSG_NOSIGNAL
inline constexpr int send_flags = MSG_NOSIGNAL;
#else
inline constexpr int send_flags = 0;
#endif

// Where the per-send flag is missing, the per-socket option does the same.
inline void keep_sigpipe_from(int fd)
{
#if !TARNWICK_HAVE_MSG_NOSIGNAL && TARNWICK_HAVE_SO_NOSIGPIPE
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    static_cast<void>(fd);
#endif
}

// Sends all of `bytes` on a blocking socket; false when the peer or the
// system refused some of them (errno says why).
inline bool send_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, send_flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
