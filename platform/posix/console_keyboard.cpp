// The console keyboard on POSIX. On a terminal: keys held without echo from
// console_hold_keys, termios raw mode between console_begin and console_end, the first mode
// put back on every way out (console_end, exit, and every standard signal whose default
// action ends the process; those also erase a status line standing on standard error), put
// back while the process is stopped (SIGTSTP) and taken again when it goes on in the
// foreground (SIGCONT), and
// the escape sequences of special keys taken apart here so that the only ESC the console
// sees is the ESC key itself. Otherwise standard input is a pipe or a file and every byte
// of it is a key, ESC included; there is no timing to tell a sequence from a key there.
#include "platform/console_keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>

#include "platform/portable/signal_undo.h"
#include "platform/terminal.h"

namespace platform {
namespace {

constexpr int kInput = STDIN_FILENO;
constexpr unsigned char kEsc = 27;
// How long each further byte of an escape sequence may take to follow. A terminal sends a
// sequence in one write; a person cannot press a second key this fast after ESC.
constexpr int kSequenceGapMs = 50;
// A control sequence that has not ended after this many bytes is dropped as garbage.
constexpr std::size_t kMaxSequence = 32;
// What sequence_length answers for an ESC that stands alone, as the ESC key.
constexpr std::size_t kLoneEsc = static_cast<std::size_t>(-1);
// Each of them ends the process by default; the mode is put back first and the signal then
// raised again, so that the process still ends by it (a core dump included where the signal
// makes one). SIGPIPE and SIGXFSZ are ignored instead (their failed writes end the run in
// order), and the real-time signals are left alone.
constexpr int kRestoreSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

struct Keyboard {
    bool mode_known = false;  // `terminal` has been decided
    bool terminal = false;    // standard input is a terminal: escape sequences are decoded
    bool begun = false;
    bool at_end = false;  // end of input seen: no key will come any more
    bool atexit_registered = false;
    std::deque<unsigned char> raw;   // bytes read but not yet decoded
    std::deque<unsigned char> keys;  // decoded keys, oldest first
    bool handlers_installed = false;
};
Keyboard g_keyboard;

// Shared with the signal handlers: the mode to put back, the mode switched to, and whether
// that switch is in force.
termios g_saved_mode;
termios g_active_mode;
std::atomic<bool> g_raw_active{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");

void put_mode_back() {
    if (g_raw_active.load()) {
        tcsetattr(kInput, TCSANOW, &g_saved_mode);
    }
}

void restore_and_reraise(int sig) {
    const int saved_errno = errno;
    stderr_erase_shown_line();
    put_mode_back();
    signal_undo::run_all();
    g_raw_active.store(false);
    errno = saved_errno;
    // SA_RESETHAND has put the default action back: unblock the signal and raise it again,
    // so that the process ends as killed by it and its parent sees which signal it was.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// The mode in force before a stop, taken again; only in the foreground (a background
// process that touched the terminal's mode would be stopped again).
void take_mode_again() {
    if (g_raw_active.load() && tcgetpgrp(kInput) == getpgrp()) {
        tcsetattr(kInput, TCSANOW, &g_active_mode);
    }
}

void set_handler(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// A stop (Ctrl-Z while keys are held, or a signal from outside): the shell gets its
// terminal back as it was, then the process stops as the default action would stop it.
void on_stop(int sig) {
    const int saved_errno = errno;
    stderr_erase_shown_line();
    put_mode_back();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Going on again (SIGCONT), or never stopped: a process group without a parent in
    // another group of the session (an orphaned one) does not stop on this signal.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    set_handler(sig, on_stop, SA_RESTART);
    take_mode_again();
    errno = saved_errno;
}

// After a stop, whatever stopped the process (SIGSTOP too).
void on_continue(int) {
    const int saved_errno = errno;
    take_mode_again();
    errno = saved_errno;
}

// Once for the process; kept to its end, so that a status line is erased on a signal
// whether or not the terminal's mode was changed.
void install_signal_handlers() {
    Keyboard &kb = g_keyboard;
    if (kb.handlers_installed) {
        return;
    }
    kb.handlers_installed = true;
    for (const int sig : kRestoreSignals) {
        struct sigaction old_action {};
        sigaction(sig, nullptr, &old_action);
        // A signal the user chose to ignore (nohup) stays ignored, and one that the
        // program's own code handles stays its.
        if (old_action.sa_handler != SIG_DFL || (old_action.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        set_handler(sig, restore_and_reraise, static_cast<int>(SA_RESETHAND));
    }
    struct sigaction old_stop {};
    sigaction(SIGTSTP, nullptr, &old_stop);
    if (old_stop.sa_handler == SIG_DFL && (old_stop.sa_flags & SA_SIGINFO) == 0) {
        set_handler(SIGTSTP, on_stop, SA_RESTART);
    }
    set_handler(SIGCONT, on_continue, SA_RESTART);
}

void decide_mode() {
    if (!g_keyboard.mode_known) {
        g_keyboard.terminal = isatty(kInput) == 1;
        g_keyboard.mode_known = true;
    }
}

// Moves the bytes standard input has into `raw`, waiting up to `timeout_ms` for the first.
// True when at least one byte came. The end of input, or an input that cannot be read, is
// remembered: nothing is read from it again.
bool fill(int timeout_ms) {
    if (g_keyboard.at_end) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd request{kInput, POLLIN, 0};
    int ready;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        ready = poll(&request, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    if (ready == 0) {
        return false;
    }
    if (ready < 0 || (request.revents & POLLNVAL) != 0) {
        g_keyboard.at_end = true;
        return false;
    }
    unsigned char buffer[4096];
    const ssize_t got = read(kInput, buffer, sizeof buffer);
    if (got > 0) {
        g_keyboard.raw.insert(g_keyboard.raw.end(), buffer, buffer + got);
        return true;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        g_keyboard.at_end = true;
    }
    return false;
}

// Length of the escape sequence that `bytes` begins with (bytes[from] is its ESC), kLoneEsc
// when that ESC is the ESC key itself, or 0 while what is there could still grow into a
// longer sequence.
std::size_t sequence_length(const std::deque<unsigned char> &bytes, std::size_t from) {
    const std::size_t size = bytes.size() - from;
    if (size < 2) {
        return 0;
    }
    const unsigned char kind = bytes[from + 1];
    if (kind == kEsc && from == 0) {
        // ESC before a whole sequence: the Alt key with a special key on some terminals.
        // ESC twice (or ESC ESC and an ordinary byte) is the ESC key pressed again, never
        // lost as a pair.
        if (size >= 3 && bytes[2] != '[' && bytes[2] != 'O') {
            return kLoneEsc;
        }
        const std::size_t inner = sequence_length(bytes, from + 1);
        return inner == 0 ? 0 : inner + 1;
    }
    if (kind == 'O') {
        return size >= 3 ? 3 : 0;  // ESC O x: function and keypad keys
    }
    if (kind != '[') {
        return 2;  // ESC and one more byte: the Alt key with an ordinary key
    }
    if (size >= 3 && bytes[from + 2] == '[') {
        return size >= 4 ? 4 : 0;  // ESC [ [ x: F1 to F5 of the Linux console
    }
    // ESC [, parameter and intermediate bytes 0x20..0x3F, a final byte 0x40..0x7E.
    for (std::size_t i = 2; i < size; ++i) {
        const unsigned char b = bytes[from + i];
        if (b >= 0x40 && b <= 0x7E) {
            return i + 1;
        }
        if (b < 0x20 || b > 0x3F) {
            return i;  // cannot belong to a sequence: the sequence ends before it
        }
        if (i + 1 >= kMaxSequence) {
            return i + 1;
        }
    }
    return 0;
}

// Turns `raw` into keys. An ESC at the front waits for the rest of its sequence, but only
// when no key is ready: a key that is ready is never held up by one that follows it.
void decode() {
    Keyboard &kb = g_keyboard;
    while (!kb.raw.empty()) {
        if (!kb.terminal || kb.raw.front() != kEsc) {
            kb.keys.push_back(kb.raw.front());
            kb.raw.pop_front();
            continue;
        }
        const std::size_t length = sequence_length(kb.raw, 0);
        if (length == kLoneEsc) {
            kb.keys.push_back(kEsc);
            kb.raw.pop_front();
            continue;
        }
        if (length > 0) {
            kb.raw.erase(kb.raw.begin(), kb.raw.begin() + static_cast<std::ptrdiff_t>(length));
            continue;
        }
        if (!kb.keys.empty()) {
            return;
        }
        if (fill(kSequenceGapMs)) {
            continue;
        }
        // Nothing followed in time: a lone ESC is the ESC key, and so is the first of two;
        // anything longer is the start of a sequence that broke off, and is dropped.
        if (kb.raw.size() == 2 && kb.raw[1] == kEsc) {
            kb.keys.push_back(kEsc);
            kb.raw.pop_front();
            continue;
        }
        if (kb.raw.size() == 1) {
            kb.keys.push_back(kEsc);
        }
        kb.raw.clear();
    }
}

// Switches the terminal to `mode`, first keeping the mode it has for the way back and
// making every way out put that back, unless a switch before this one did so already.
void switch_mode(const termios &mode) {
    Keyboard &kb = g_keyboard;
    g_active_mode = mode;
    if (g_raw_active.load()) {
        tcsetattr(kInput, TCSANOW, &mode);
        return;
    }
    if (!kb.atexit_registered) {
        kb.atexit_registered = std::atexit(console_end) == 0;
    }
    install_signal_handlers();
    // Marked before the switch: a signal in between puts back a mode that is still in place.
    g_raw_active.store(true);
    if (tcsetattr(kInput, TCSANOW, &mode) != 0) {
        g_raw_active.store(false);
    }
}

}  // namespace

void console_guard_output() {
    signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit then fails with EFBIG, which the run reports.
    signal(SIGXFSZ, SIG_IGN);
    install_signal_handlers();
}

void console_hold_keys() {
    termios mode;
    if (isatty(kInput) != 1 || g_raw_active.load() || tcgetattr(kInput, &mode) != 0) {
        return;
    }
    g_saved_mode = mode;
    // The key bytes as the console will send them (Enter is 13, Ctrl-S and Ctrl-V are keys);
    // only the signal keys keep their meaning, so the run can still be interrupted.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    switch_mode(mode);
}

void console_begin() {
    Keyboard &kb = g_keyboard;
    if (kb.begun) {
        return;
    }
    kb.begun = true;
    kb.mode_known = false;
    decide_mode();
    if (!kb.terminal) {
        return;
    }
    termios mode;
    if (g_raw_active.load()) {
        mode = g_saved_mode;  // keys are held already: raw mode is made from the first mode
    } else if (tcgetattr(kInput, &mode) != 0) {
        return;
    } else {
        g_saved_mode = mode;
    }
    // Keys go to the board as typed: no echo, no line editing; Ctrl-C, Ctrl-Z, Ctrl-S,
    // Ctrl-Q and Ctrl-V are keys like the others, Enter is 13, all 8 bits are kept.
    // Output processing stays, so the board's line feeds still start new lines.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    switch_mode(mode);
}

void console_end() {
    Keyboard &kb = g_keyboard;
    kb.begun = false;
    // Also after console_hold_keys alone: a run that fails before the console ends here.
    if (g_raw_active.load()) {
        tcsetattr(kInput, TCSANOW, &g_saved_mode);
        g_raw_active.store(false);
    }
}

bool console_key_waiting() {
    decide_mode();
    if (g_keyboard.keys.empty()) {
        fill(0);
        decode();
    }
    return !g_keyboard.keys.empty();
}

WaitHandle console_key_handle() {
    decide_mode();
    return g_keyboard.at_end ? NO_WAIT_HANDLE : kInput;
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
