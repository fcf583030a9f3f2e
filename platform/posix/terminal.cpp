// Standard error as a terminal on POSIX: isatty, the window size ioctl, write(2).
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

// Read by the signal handlers through stderr_erase_shown_line().
std::atomic<bool> g_line_shown{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads it");

}  // namespace

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

int stderr_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

void stderr_write(const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return;  // a status line that cannot be written is simply not shown
        }
    }
}

void stderr_line_shown(bool shown) {
    g_line_shown.store(shown);
}

void stderr_erase_shown_line() {
    if (!g_line_shown.exchange(false)) {
        return;
    }
    static const char kErase[] = "\r\x1b[K";
    // One write(2), retried only when a signal cut it short before any byte went.
    while (::write(STDERR_FILENO, kErase, sizeof kErase - 1) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
