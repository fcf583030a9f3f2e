// A serial board's line pace: the rule on its own on chosen moments, and a paced
// pseudo-terminal carrying bytes both ways no faster than the baud rate lets, unchanged
// and in order.
#include "sim/line_pace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/pty_transport.h"
#include "support/process.h"

namespace {

using Clock = sim::LinePace::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

TEST(LinePace, UnpacedLetsEverythingGo) {
    sim::LinePace pace;
    EXPECT_FALSE(pace.paced());
    pace.moved(1000000, T0);
    EXPECT_EQ(pace.allowance(T0), SIZE_MAX);
}

struct PaceCase {
    uint32_t baud;
    size_t idle_allowance;  // bytes an idle line takes at once
};

class LinePaceRates : public testing::TestWithParam<PaceCase> {};

TEST_P(LinePaceRates, IdleLineTakesAWindowAndThenKeepsTheRate) {
    const PaceCase c = GetParam();
    sim::LinePace pace(c.baud);
    EXPECT_EQ(pace.allowance(T0), c.idle_allowance);

    // A transport that always moves everything it may, waking exactly at next_at(),
    // for ten seconds of line time.
    Clock::time_point now = T0;
    const Clock::time_point end = T0 + std::chrono::seconds(10);
    uint64_t total = 0;
    while (now < end) {
        const size_t may = pace.allowance(now);
        ASSERT_GT(may, 0u) << "next_at() woke the transport too early";
        pace.moved(may, now);
        total += may;
        EXPECT_EQ(pace.allowance(now), 0u) << "the line took more than it was allowed";
        const Clock::time_point next = pace.next_at();
        ASSERT_GT(next, now);
        EXPECT_EQ(pace.allowance(next - std::chrono::nanoseconds(1)), 0u)
            << "next_at() is later than the first moment a byte may go";
        now = next;
    }
    // 10 bit times a byte: ten seconds carry baud bytes, give or take the first window.
    const uint64_t want = c.baud;
    EXPECT_GE(total, want);
    EXPECT_LE(total, want + c.idle_allowance + 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, LinePaceRates,
                         testing::Values(PaceCase{115200, 115}, PaceCase{9600, 9},
                                         PaceCase{921600, 921},
                                         // slower than a byte a window: one byte at a time
                                         PaceCase{300, 1}, PaceCase{50, 1}),
                         [](const testing::TestParamInfo<PaceCase> &param_info) {
                             return "Baud" + std::to_string(param_info.param.baud);
                         });

TEST(LinePace, AnIdleLineEarnsNoCredit) {
    sim::LinePace pace(115200);
    pace.moved(115, T0);
    // A minute of silence does not let a burst through afterwards.
    const Clock::time_point later = T0 + std::chrono::minutes(1);
    EXPECT_EQ(pace.allowance(later), 115u);
    pace.moved(115, later);
    EXPECT_EQ(pace.allowance(later), 0u);
    // The window has room for one more byte once one byte time (86.8 us) has passed.
    EXPECT_EQ(pace.allowance(later + microseconds(100)), 1u);
}

// A paced pseudo-terminal without a board: what the host writes is taken at the line's
// rate, and what the transport sends the host arrives at the line's rate.
class PacedPty : public testing::Test {
  protected:
    static constexpr uint32_t BAUD = 9600;
    static constexpr size_t BYTES = 1920;  // two seconds at 9600 baud

    void SetUp() override {
        transport_.set_baud(BAUD);
        std::string error;
        ASSERT_TRUE(transport_.start(&error)) << error;
        host_ = ::open(transport_.link_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(host_, 0);
        for (size_t i = 0; i < BYTES; ++i) {
            payload_.push_back(static_cast<uint8_t>(i * 31 + i / 256));
        }
    }
    void TearDown() override {
        if (host_ >= 0) {
            ::close(host_);
        }
        transport_.stop();
    }

    static double seconds_since(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    testsupport::ScratchDir dir_;
    sim::PtyTransport transport_{nullptr, dir_.path(), "COM7"};
    int host_ = -1;
    std::vector<uint8_t> payload_;
};

TEST_F(PacedPty, HostBytesAreTakenAtTheLinesRate) {
    const Clock::time_point start = Clock::now();
    size_t written = 0;
    while (written < payload_.size() && seconds_since(start) < 60) {
        const ssize_t n = ::write(host_, payload_.data() + written, payload_.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else {
            pollfd pfd{host_, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        }
    }
    ASSERT_EQ(written, payload_.size());
    ASSERT_TRUE(transport_.wait_host_bytes(payload_.size(), 60000));
    const double taken = seconds_since(start);
    // 1920 bytes of 10 bits at 9600 baud: 2 s, less the one window a transport may run ahead.
    EXPECT_GE(taken, 1.95);
    EXPECT_LT(taken, 30.0);
    EXPECT_EQ(transport_.host_bytes(), payload_);
}

TEST_F(PacedPty, BytesToTheHostArriveAtTheLinesRate) {
    const Clock::time_point start = Clock::now();
    transport_.inject(payload_);
    std::vector<uint8_t> got;
    uint8_t buffer[512];
    while (got.size() < payload_.size() && seconds_since(start) < 60) {
        const ssize_t n = ::read(host_, buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
        } else {
            pollfd pfd{host_, POLLIN, 0};
            ::poll(&pfd, 1, 100);
        }
    }
    const double taken = seconds_since(start);
    EXPECT_EQ(got, payload_);
    EXPECT_GE(taken, 1.95);
    EXPECT_LT(taken, 30.0);
}

}  // namespace
