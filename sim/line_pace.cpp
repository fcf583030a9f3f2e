#include "sim/line_pace.h"

#include <algorithm>

namespace sim {

namespace {

constexpr int64_t BITS_PER_BYTE = 10;
constexpr int64_t NS_PER_S = 1000000000;

}  // namespace

std::chrono::nanoseconds LinePace::byte_time() const {
    return std::chrono::nanoseconds(BITS_PER_BYTE * NS_PER_S / baud_);
}

size_t LinePace::allowance(Clock::time_point now) const {
    if (!paced()) {
        return SIZE_MAX;
    }
    const std::chrono::nanoseconds byte = byte_time();
    const Clock::time_point from = std::max(busy_until_, now);
    const auto room = now + WINDOW - from;
    if (room < byte) {
        // An idle line always takes a byte, however slow it is.
        return from == now ? 1 : 0;
    }
    return static_cast<size_t>(room / byte);
}

void LinePace::moved(size_t count, Clock::time_point now) {
    if (!paced() || count == 0) {
        return;
    }
    // Exact: the part of a nanosecond left over is carried to the next move, so that many
    // small moves keep the line's rate.
    const int64_t scaled = static_cast<int64_t>(count) * BITS_PER_BYTE * NS_PER_S + carry_;
    carry_ = scaled % baud_;
    busy_until_ = std::max(busy_until_, now) + std::chrono::nanoseconds(scaled / baud_);
}

LinePace::Clock::time_point LinePace::next_at() const {
    if (!paced()) {
        return Clock::time_point{};
    }
    const std::chrono::nanoseconds byte = byte_time();
    return byte >= WINDOW ? busy_until_ : busy_until_ + byte - WINDOW;
}

}  // namespace sim
