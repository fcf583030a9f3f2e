// The fake clock's waits: with no fake work in flight a wait ends on virtual time at once,
// costing no real time; while another thread's fake work is on its way a wait that found
// nothing due waits for it in real time, so its signal is not mistaken for silence.
#include "tests/fakes/fake_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/event.h"

namespace {

class FakeTime : public testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        event_ = platform::event_create();
        ASSERT_NE(event_, nullptr);
    }
    void TearDown() override { platform::event_close(event_); }

    platform::Event *event_ = nullptr;
};

TEST_F(FakeTime, WaitWithNothingInFlightEndsAtOnceOnVirtualTime) {
    const uint64_t start = fake_time::now();
    const auto real_start = std::chrono::steady_clock::now();
    // Half a virtual minute in 1000 waits, as an attach wait polls.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(platform::event_wait(event_, 30), platform::WaitResult::timed_out);
    }
    EXPECT_EQ(fake_time::now() - start, 30000u);
    // Generous: a wait that gave each time-out even 10 ms of real grace would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
}

TEST_F(FakeTime, SignalOfWorkInFlightIsWaitedFor) {
    fake_time::work_begins();
    std::thread worker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::event_signal(event_);
        fake_time::work_ends();
    });
    const uint64_t start = fake_time::now();
    EXPECT_EQ(platform::event_wait(event_, 50), platform::WaitResult::signalled);
    worker.join();
    EXPECT_LE(fake_time::now() - start, 50u);
}

TEST_F(FakeTime, WorkThatEndsWithoutASignalLetsTheWaitTimeOut) {
    fake_time::work_begins();
    std::thread worker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake_time::work_ends();
    });
    const uint64_t start = fake_time::now();
    EXPECT_EQ(platform::event_wait(event_, 50), platform::WaitResult::timed_out);
    worker.join();
    EXPECT_EQ(fake_time::now() - start, 50u);
    // Nothing in flight any more: the next wait times out at once again.
    EXPECT_EQ(platform::event_wait(event_, 50), platform::WaitResult::timed_out);
    EXPECT_EQ(fake_time::now() - start, 100u);
}

}  // namespace
