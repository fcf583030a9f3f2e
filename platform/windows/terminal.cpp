// Standard error as a console on Windows: a console handle answers GetConsoleMode, its
// window gives the width, and WriteFile writes the bytes at once. The status line moves
// with control sequences, so the console is asked to follow them (virtual terminal
// processing, Windows 10 and later) for as long as the program runs; a console that cannot
// counts as no terminal, and no status line is shown there.
#include "platform/terminal.h"

#include <windows.h>

#include <cstdlib>

#include "platform/portable/shown_line.h"

namespace platform {
namespace {

HANDLE error_handle() {
    return GetStdHandle(STD_ERROR_HANDLE);
}

DWORD g_saved_output_mode = 0;

void restore_output_mode() {
    SetConsoleMode(error_handle(), g_saved_output_mode);
}

// Decided once: a console that follows control sequences.
bool decide() {
    DWORD mode = 0;
    if (!GetConsoleMode(error_handle(), &mode)) {
        return false;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        return true;
    }
    if (!SetConsoleMode(error_handle(), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return false;
    }
    g_saved_output_mode = mode;
    std::atexit(restore_output_mode);
    return true;
}

}  // namespace

bool stderr_is_terminal() {
    static const bool terminal = decide();
    return terminal;
}

bool stdout_is_stderr_terminal() {
    // A process has one console: standard output is on it when it is a console handle.
    DWORD mode = 0;
    return stderr_is_terminal() && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

int stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(error_handle(), &info)) {
        return 0;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 0;
}

void stderr_write(const char *text, size_t length) {
    while (length > 0) {
        DWORD written = 0;
        const DWORD piece = length > 65536 ? 65536 : static_cast<DWORD>(length);
        if (!WriteFile(error_handle(), text, piece, &written, nullptr) || written == 0) {
            return;  // a status line that cannot be written is simply not shown
        }
        text += written;
        length -= written;
    }
}

// The console's control handler runs on a thread of its own; one WriteFile is safe there.
void stderr_write_signal_safe(const char *text, size_t length) {
    DWORD written = 0;
    WriteFile(error_handle(), text, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace platform
