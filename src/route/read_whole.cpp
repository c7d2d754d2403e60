/*
 * Reads a descriptor into a string until its end of file, a deadline, a failed read or too many
 * bytes. It waits with poll, so no single read can outlast the deadline.
 */
#include "route/read_whole.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

ReadEnd read_whole(int fd, std::string &bytes, std::size_t limit, std::chrono::steady_clock::time_point deadline)
{
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return ReadEnd::late;
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return ReadEnd::failed;
        // A poll timeout or interruption lands here; the loop then recomputes the time left, and a
        // passed deadline returns late.
        if (ready <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadEnd::failed;
        if (n == 0)
            return ReadEnd::ended;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit)
            return ReadEnd::too_large;
    }
}
