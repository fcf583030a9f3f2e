// When a serial read's wait for its next byte ends, as the port's time-outs set it: the
// whole read's limit, where it has one, and once a byte has come the interval allowed
// between bytes, whichever ends first. Shared by the serial port's read and the network
// port's, which keep the same time-outs.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::serial_timeouts {

using Clock = std::chrono::steady_clock;

// False when nothing limits the wait; else true with its end in *deadline.
inline bool next_byte_deadline(bool total_limited, Clock::time_point total_deadline,
                               uint32_t bytes_done, uint32_t read_interval_ms,
                               Clock::time_point last_byte, Clock::time_point *deadline) {
    *deadline = total_deadline;
    if (bytes_done > 0 && read_interval_ms != 0) {
        const Clock::time_point interval_end =
            last_byte + std::chrono::milliseconds(read_interval_ms);
        if (!total_limited || interval_end < *deadline) {
            *deadline = interval_end;
        }
        return true;
    }
    return total_limited;
}

}  // namespace platform::serial_timeouts
