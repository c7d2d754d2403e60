// Reading a descriptor to its end within a bound: a PAC server's answer, or
// an evaluation's verdict from its child.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

enum class ReadEnd {
    ended,      // the end of file came
    late,       // the deadline came first
    failed,     // a read failed (errno says why)
    too_large,  // more than the limit came
};

// Appends what fd gives to `bytes` until its end of file, the deadline, a
// failure, or more than `limit` bytes in all.
ReadEnd read_whole(int fd, std::string &bytes, std::size_t limit, std::chrono::steady_clock::time_point deadline);
