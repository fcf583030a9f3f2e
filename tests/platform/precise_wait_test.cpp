// The POSIX waits that end at their deadline: the clock's sleep and the watched wait the
// serial line's watch after the start command uses. Never before the deadline (the last
// stretch is slept, not polled, and must not be cut short), and a watched descriptor still
// ends the wait as soon as it reports something.
#include "platform/posix/precise_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace {

using platform::posix::monotonic_ns;
using platform::posix::NS_PER_MS;

// A pipe whose read end is watched for a hang-up only (no events asked for), as the serial
// line is.
struct WatchedPipe {
    WatchedPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~WatchedPipe() {
        close(fds[0]);
        close_writer();
    }
    void close_writer() {
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
    pollfd watch() const { return {fds[0], 0, 0}; }
    int fds[2] = {-1, -1};
};

// Lengths around the switch from polling to sleeping: shorter than the slept stretch, about
// as long, and long enough to poll first.
class Lengths : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Lengths, SleepEndsNoEarlierThanItsDeadline) {
    const uint32_t ms = GetParam();
    const int64_t deadline = monotonic_ns() + int64_t{ms} * NS_PER_MS;
    platform::sleep_ms(ms);
    const int64_t ended = monotonic_ns();
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended - deadline, 500 * NS_PER_MS);
}

TEST_P(Lengths, QuietWatchEndsAtItsDeadlineNotBefore) {
    WatchedPipe line;
    ASSERT_EQ(write(line.fds[1], "x", 1), 1) << "waiting bytes do not end a hang-up watch";
    pollfd pfd = line.watch();
    const int64_t deadline = monotonic_ns() + int64_t{GetParam()} * NS_PER_MS;
    EXPECT_FALSE(platform::posix::poll_until_ns(pfd, deadline));
    const int64_t ended = monotonic_ns();
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended - deadline, 500 * NS_PER_MS);
}

INSTANTIATE_TEST_SUITE_P(Waits, Lengths, ::testing::Values(0u, 1u, 2u, 7u, 150u));

TEST(PreciseWait, HangUpEndsTheWatchLongBeforeItsDeadline) {
    WatchedPipe line;
    std::thread hang_up([&line] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        line.close_writer();
    });
    pollfd pfd = line.watch();
    const int64_t start = monotonic_ns();
    EXPECT_TRUE(platform::posix::poll_until_ns(pfd, start + 20000 * NS_PER_MS));
    EXPECT_LT(monotonic_ns() - start, 10000 * NS_PER_MS);
    EXPECT_NE(pfd.revents & POLLHUP, 0);
    hang_up.join();
}

// A hang-up already there, or one that comes in the slept last stretch, is told at the
// deadline's last look.
TEST(PreciseWait, HangUpInTheLastStretchIsToldAtTheDeadline) {
    WatchedPipe line;
    line.close_writer();
    pollfd pfd = line.watch();
    EXPECT_TRUE(platform::posix::poll_until_ns(pfd, monotonic_ns()));
    EXPECT_NE(pfd.revents & POLLHUP, 0);
}

}  // namespace
