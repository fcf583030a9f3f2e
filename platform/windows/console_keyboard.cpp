// The console keyboard on Windows. When standard input is a console: its mode is saved,
// line input and echo are switched off from console_hold_keys, Ctrl-C processing as well
// between console_begin and console_end, and the first mode is put back on every way out
// (console_end, exit, Ctrl-C while keys are held, Ctrl-Break, the window closed, logoff,
// shutdown). Keys come from ReadConsoleInputW: key
// presses only, ESC by its virtual key code (some consoles give no character for it),
// other keys as their characters in the console's input code page, special keys without a
// character and keys pressed with Alt send nothing. Otherwise standard input is a pipe or a file
// and every byte of it is a key, ESC included; a pipe is read by a thread of its own, so that
// asking whether a key waits never blocks (not every system answers a peek at an anonymous pipe).
#include "platform/console_keyboard.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/terminal.h"

namespace platform {
namespace {

constexpr unsigned char kEsc = 27;

struct Keyboard {
    bool mode_known = false;  // `console` has been decided
    bool console = false;     // standard input is a console: keys come as input records
    bool begun = false;
    bool at_end = false;  // end of input seen: no key will come any more
    bool atexit_registered = false;
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD file_type = FILE_TYPE_UNKNOWN;
    bool reader_started = false;
    std::deque<unsigned char> keys;  // keys read but not yet taken, oldest first
};
Keyboard g_keyboard;

// What the pipe's reader thread has read and not yet handed over, and whether the pipe has
// ended.
struct PipeInput {
    std::mutex mutex;
    std::deque<unsigned char> bytes;
    bool ended = false;
    // Manual-reset: set while bytes wait or once the pipe has ended, for the console's wait.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
PipeInput g_pipe;

// Always set: a file's next read never waits.
HANDLE g_file_ready = CreateEventW(nullptr, TRUE, TRUE, nullptr);

// Shared with the control handler, which the system runs on a thread of its own.
HANDLE g_console_input = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
std::atomic<bool> g_mode_changed{false};

void restore_mode() {
    if (g_mode_changed.exchange(false)) {
        SetConsoleMode(g_console_input, g_saved_mode);
    }
}

// Every event that reaches here ends the process as a signal ends it on POSIX systems:
// Ctrl-Break, the console window closed, logoff and shutdown, and Ctrl-C while keys are
// held or from another program (typed in raw mode it is a key). A status line shown is
// erased and the mode goes back; then the process ends at once with the status Windows
// gives a process ended by Ctrl-C (0xC000013A, -1073741510 in %ERRORLEVEL%), whatever the
// event and the system's own handling of it. The system closes the port with the process.
BOOL WINAPI on_console_event(DWORD) {
    stderr_erase_shown_line();
    restore_mode();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void decide_mode() {
    Keyboard &kb = g_keyboard;
    if (kb.mode_known) {
        return;
    }
    kb.input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    kb.console = kb.input != nullptr && kb.input != INVALID_HANDLE_VALUE &&
                 GetConsoleMode(kb.input, &mode) != 0;
    kb.file_type = kb.console ? FILE_TYPE_CHAR : GetFileType(kb.input);
    kb.mode_known = true;
}

void push_character(wchar_t character, WORD repeat) {
    unsigned char bytes[8];
    int count = 0;
    if (character < 0x80) {
        bytes[0] = static_cast<unsigned char>(character);
        count = 1;
    } else {
        count =
            WideCharToMultiByte(GetConsoleCP(), 0, &character, 1, reinterpret_cast<char *>(bytes),
                                sizeof bytes, nullptr, nullptr);
    }
    for (WORD r = 0; r < (repeat == 0 ? 1 : repeat); ++r) {
        for (int i = 0; i < count; ++i) {
            g_keyboard.keys.push_back(bytes[i]);
        }
    }
}

// Takes the console's waiting input records and keeps the keys among them. The peek comes
// first: some consoles only start reading their terminal once asked that way.
void fill_from_console() {
    Keyboard &kb = g_keyboard;
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!PeekConsoleInputW(kb.input, records, 1, &count)) {
        kb.at_end = true;
        return;
    }
    if (count == 0) {
        return;
    }
    if (!ReadConsoleInputW(kb.input, records, sizeof records / sizeof records[0], &count)) {
        kb.at_end = true;
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown) {
            continue;
        }
        const KEY_EVENT_RECORD &key = records[i].Event.KeyEvent;
        // Alt with a key sends nothing, as on a terminal; AltGr (Ctrl and Alt together)
        // makes ordinary characters on many layouts and is kept.
        const DWORD alt = key.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
        const DWORD ctrl = key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
        if (alt != 0 && ctrl == 0) {
            continue;
        }
        if (key.wVirtualKeyCode == VK_ESCAPE) {
            kb.keys.push_back(kEsc);
        } else if (key.uChar.UnicodeChar != 0) {
            push_character(key.uChar.UnicodeChar, key.wRepeatCount);
        }
    }
}

void read_pipe(HANDLE input) {
    unsigned char buffer[4096];
    for (;;) {
        DWORD got = 0;
        const BOOL ok = ReadFile(input, buffer, sizeof buffer, &got, nullptr);
        std::lock_guard<std::mutex> lock(g_pipe.mutex);
        SetEvent(g_pipe.ready);
        if (!ok || got == 0) {
            g_pipe.ended = true;  // the writer has gone, or the pipe cannot be read
            return;
        }
        g_pipe.bytes.insert(g_pipe.bytes.end(), buffer, buffer + got);
    }
}

void start_reader() {
    Keyboard &kb = g_keyboard;
    if (!kb.reader_started) {
        kb.reader_started = true;
        try {
            // Blocks in ReadFile for the rest of the process; the process's end ends it.
            std::thread(read_pipe, kb.input).detach();
        } catch (...) {
            kb.at_end = true;
        }
    }
}

void fill_from_pipe() {
    Keyboard &kb = g_keyboard;
    start_reader();
    std::lock_guard<std::mutex> lock(g_pipe.mutex);
    kb.keys.insert(kb.keys.end(), g_pipe.bytes.begin(), g_pipe.bytes.end());
    g_pipe.bytes.clear();
    kb.at_end = kb.at_end || g_pipe.ended;
    if (!g_pipe.ended) {
        ResetEvent(g_pipe.ready);
    }
}

// A file (or a device such as NUL) never makes a read wait for long.
void fill_from_file() {
    Keyboard &kb = g_keyboard;
    unsigned char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(kb.input, buffer, sizeof buffer, &got, nullptr) || got == 0) {
        kb.at_end = true;
        return;
    }
    kb.keys.insert(kb.keys.end(), buffer, buffer + got);
}

}  // namespace

// A write to a pipe whose reader has gone fails with an error here; no signal ends the
// process, so there is nothing to change.
void console_guard_output() {}

// Switches the console's input mode, first keeping the mode it has for the way back and
// making every way out put that back, unless a switch before this one did so already.
void switch_mode(DWORD mode) {
    Keyboard &kb = g_keyboard;
    if (g_mode_changed.load()) {
        SetConsoleMode(g_console_input, mode);
        return;
    }
    if (!kb.atexit_registered) {
        kb.atexit_registered = std::atexit(console_end) == 0;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // Marked before the switch: an event in between puts back a mode that is still in place.
    g_mode_changed.store(true);
    if (!SetConsoleMode(g_console_input, mode)) {
        g_mode_changed.store(false);
        SetConsoleCtrlHandler(on_console_event, FALSE);
    }
}

void console_hold_keys() {
    Keyboard &kb = g_keyboard;
    kb.mode_known = false;
    decide_mode();
    DWORD mode = 0;
    if (!kb.console || g_mode_changed.load() || !GetConsoleMode(kb.input, &mode)) {
        return;
    }
    g_console_input = kb.input;
    g_saved_mode = mode;
    // Keys wait in the console's input as typed, without echo; Ctrl-C still interrupts.
    switch_mode(mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
}

void console_begin() {
    Keyboard &kb = g_keyboard;
    if (kb.begun) {
        return;
    }
    kb.begun = true;
    kb.mode_known = false;
    decide_mode();
    if (!kb.console) {
        return;
    }
    DWORD mode = 0;
    if (g_mode_changed.load()) {
        mode = g_saved_mode;  // keys are held already: raw mode is made from the first mode
    } else if (!GetConsoleMode(kb.input, &mode)) {
        return;
    } else {
        g_console_input = kb.input;
        g_saved_mode = mode;
    }
    // Keys go to the board as typed: no echo, no line editing, Ctrl-C a key like the
    // others; special keys as key codes, not as escape sequences; no mouse or window events.
    switch_mode(mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                           ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT |
                                           ENABLE_MOUSE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT));
}

void console_end() {
    g_keyboard.begun = false;
    // Also after console_hold_keys alone: a run that fails before the console ends here.
    if (g_mode_changed.load()) {
        restore_mode();
        SetConsoleCtrlHandler(on_console_event, FALSE);
    }
}

bool console_key_waiting() {
    decide_mode();
    Keyboard &kb = g_keyboard;
    if (kb.keys.empty() && !kb.at_end) {
        if (kb.console) {
            fill_from_console();
        } else if (kb.file_type == FILE_TYPE_PIPE) {
            fill_from_pipe();
        } else {
            fill_from_file();
        }
    }
    return !kb.keys.empty();
}

WaitHandle console_key_handle() {
    decide_mode();
    Keyboard &kb = g_keyboard;
    if (kb.at_end && kb.keys.empty()) {
        return NO_WAIT_HANDLE;
    }
    if (!kb.keys.empty()) {
        return reinterpret_cast<WaitHandle>(g_file_ready);  // a key waits already
    }
    if (kb.console) {
        // Signalled while input records wait (key releases and other events too; the
        // console's next look takes them).
        return reinterpret_cast<WaitHandle>(kb.input);
    }
    if (kb.file_type == FILE_TYPE_PIPE) {
        start_reader();
        return kb.at_end ? NO_WAIT_HANDLE : reinterpret_cast<WaitHandle>(g_pipe.ready);
    }
    return reinterpret_cast<WaitHandle>(g_file_ready);
}

int console_read_key() {
    if (!console_key_waiting()) {
        return -1;
    }
    const int key = g_keyboard.keys.front();
    g_keyboard.keys.pop_front();
    return key;
}

}  // namespace platform
