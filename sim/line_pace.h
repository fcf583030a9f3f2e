// The pace of one direction of a serial line: at N baud a byte takes 10 bit times (start
// bit, 8 data bits, stop bit), so a simulated board takes and sends bytes no faster than a
// real line would carry them. The transport asks how many bytes may go now, moves at most
// that many, and tells the pace what it moved; it sleeps until next_at() when nothing may.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

class LinePace {
  public:
    using Clock = std::chrono::steady_clock;

    // 0: no pace, every byte may go at once.
    explicit LinePace(uint32_t baud = 0) : baud_(baud) {}

    bool paced() const { return baud_ != 0; }

    // Bytes that may be moved at `now`: as many as the line finishes within a short window
    // (so that the transport wakes every few milliseconds, not for every byte), and at
    // least one when the line is idle.
    size_t allowance(Clock::time_point now) const;

    // `count` bytes were moved at `now`; the line is busy with them from then on (or from
    // the end of what it still carries).
    void moved(size_t count, Clock::time_point now);

    // The moment from which allowance() is above 0 again.
    Clock::time_point next_at() const;

    // How far ahead of the line a transport may move bytes.
    static constexpr std::chrono::nanoseconds WINDOW = std::chrono::milliseconds(10);

  private:
    std::chrono::nanoseconds byte_time() const;

    uint32_t baud_;
    Clock::time_point busy_until_{};  // when the line has carried everything moved so far
    int64_t carry_ = 0;  // the part of a nanosecond moved() could not add yet, times baud
};

}  // namespace sim
