// Waits that end at their deadline rather than after it. poll() lets the kernel end a
// time-out late by about 0.1 % of its length (a millisecond of a one-second wait), where a
// sleep to an absolute time on the monotonic clock is late by the timer slack only (tens of
// microseconds). So a watched wait polls until shortly before its deadline and sleeps the
// rest. For the clock's sleeps and the serial line's watch after the start command.
#pragma once

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace platform::posix {

constexpr int64_t NS_PER_MS = 1000000;

inline int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 * NS_PER_MS + now.tv_nsec;
}

// Sleeps until the monotonic clock reads `deadline_ns`; signals are slept through.
inline void sleep_until_ns(int64_t deadline_ns) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline_ns / (1000 * NS_PER_MS));
    at.tv_nsec = static_cast<long>(deadline_ns % (1000 * NS_PER_MS));
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Polls `pfd` until the monotonic clock reads `deadline_ns`: true (with its revents) as
// soon as the poll reports something, false at the deadline (or at once when the poll
// fails or a signal interrupts it). The last stretch, a
// millisecond and the poll's own slack, is slept, and the descriptor looked at once more
// at the deadline.
inline bool poll_until_ns(pollfd &pfd, int64_t deadline_ns) {
    for (;;) {
        const int64_t left = deadline_ns - monotonic_ns();
        const int64_t margin = NS_PER_MS + left / 500;  // twice the poll's slack, and 1 ms
        if (left <= margin) {
            break;
        }
        const int64_t poll_ms = (left - margin) / NS_PER_MS;
        const int ready =
            ::poll(&pfd, 1, poll_ms > INT32_MAX ? INT32_MAX : static_cast<int>(poll_ms));
        if (ready > 0) {
            return true;
        }
        if (ready < 0) {
            return false;
        }
    }
    sleep_until_ns(deadline_ns);
    return ::poll(&pfd, 1, 0) > 0;
}

}  // namespace platform::posix
