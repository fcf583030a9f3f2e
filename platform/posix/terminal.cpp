// Standard error as a terminal on POSIX: isatty, fstat, the window size ioctl, write(2).
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/portable/shown_line.h"

namespace platform {

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool stdout_is_stderr_terminal() {
    struct stat out {};
    struct stat err {};
    return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 &&
           fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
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

void stderr_write_signal_safe(const char *text, size_t length) {
    while (::write(STDERR_FILENO, text, length) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
