// Millisecond sleeps and a monotonic clock for the bring-up, the console and the links.
// Every wait of the tool goes through here so that in-process tests can run the long
// waits (1 s / 3 s after the start command, HID reopen tries, the USB attach wait) on
// virtual time.
#pragma once

#include <cstdint>

namespace platform {

// Blocks the calling thread for `ms` milliseconds.
void sleep_ms(uint32_t ms);

// Milliseconds since an arbitrary fixed point; never goes backwards.
uint64_t now_ms();

}  // namespace platform
