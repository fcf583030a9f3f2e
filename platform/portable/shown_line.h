// The erase of the line rewritten in place on standard error (the status line), the same on
// every system: whether one stands there, and its erase with a carriage return and an erase
// to the end of the line. Each system's terminal gives the one write that takes.
#pragma once

#include <cstddef>

namespace platform {

// Writes `length` bytes to standard error with one call of the system, retried only when a
// signal cut it short before any byte went. Async-signal-safe.
void stderr_write_signal_safe(const char *text, size_t length);

}  // namespace platform
