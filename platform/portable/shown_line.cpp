// Whether the status line stands on standard error, and its erase (platform/terminal.h).
#include "platform/portable/shown_line.h"

#include <atomic>

#include "platform/terminal.h"

namespace platform {

namespace {

// Read by the handlers that end the program on a signal or a console event.
std::atomic<bool> g_line_shown{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads it");

}  // namespace

void stderr_line_shown(bool shown) {
    g_line_shown.store(shown);
}

void stderr_erase_shown_line() {
    if (!g_line_shown.exchange(false)) {
        return;
    }
    static const char kErase[] = "\r\x1b[K";
    stderr_write_signal_safe(kErase, sizeof kErase - 1);
}

}  // namespace platform
