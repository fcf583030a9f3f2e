// Standard error kept in memory for in-process tests.
#include "tests/fakes/fake_terminal.h"

#include <mutex>

#include "platform/terminal.h"

namespace fake_terminal {
namespace {

// Bytes written to standard error collect in one string, and the readers work out from it, on
// demand, the status texts drawn or the line as a terminal would show it now. A test calls reset
// first to choose terminal or not and the width, and the platform functions answer from that same
// state. The state is shared between threads, so each access takes g_mutex.
const std::string ERASE = "\x1b[K";

std::mutex g_mutex;
bool g_terminal = false;
int g_columns = 80;
std::string g_written;
bool g_line_shown = false;
bool g_stdout_on_terminal = true;

}  // namespace

void reset(bool is_terminal, int columns) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_terminal = is_terminal;
    g_columns = columns;
    g_written.clear();
    g_line_shown = false;
    g_stdout_on_terminal = true;
}

void set_stdout_on_terminal(bool on_terminal) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stdout_on_terminal = on_terminal;
}

std::string written() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_written;
}

std::vector<std::string> shown() {
    // written() takes the lock and returns a copy, so the parsing runs unlocked; locking here too
    // would lock g_mutex twice.
    const std::string all = written();
    std::vector<std::string> texts;
    for (size_t at = all.find('\r'); at != std::string::npos; at = all.find('\r', at + 1)) {
        const size_t end = all.find(ERASE, at);
        // A bare erase has `end` == `at` + 1 and is no text. For "\rabc" and ERASE, `at` is 0 and
        // `end` is 4, which gives "abc".
        if (end != std::string::npos && end > at + 1) {
            texts.push_back(all.substr(at + 1, end - at - 1));
        }
    }
    return texts;
}

std::string current_line() {
    const std::string all = written();
    std::string line;
    size_t cursor = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all.compare(i, ERASE.size(), ERASE) == 0) {
            // `cursor` never passes the line's length, so this only cuts.
            line.resize(cursor);
            i += ERASE.size() - 1;
        } else if (all[i] == '\r') {
            cursor = 0;
        } else if (all[i] == '\n') {
            line.clear();
            cursor = 0;
        } else {
            // After a carriage return characters overwrite: "abc\rX" leaves "Xbc".
            if (cursor < line.size()) {
                line[cursor] = all[i];
            } else {
                line.push_back(all[i]);
            }
            ++cursor;
        }
    }
    return line;
}

}  // namespace fake_terminal

namespace platform {

bool stderr_is_terminal() {
    std::lock_guard<std::mutex> lock(fake_terminal::g_mutex);
    return fake_terminal::g_terminal;
}

bool stdout_is_stderr_terminal() {
    std::lock_guard<std::mutex> lock(fake_terminal::g_mutex);
    return fake_terminal::g_terminal && fake_terminal::g_stdout_on_terminal;
}

int stderr_columns() {
    std::lock_guard<std::mutex> lock(fake_terminal::g_mutex);
    return fake_terminal::g_terminal ? fake_terminal::g_columns : 0;
}

void stderr_write(const char *text, size_t length) {
    std::lock_guard<std::mutex> lock(fake_terminal::g_mutex);
    fake_terminal::g_written.append(text, length);
}

void stderr_line_shown(bool shown) {
    std::lock_guard<std::mutex> lock(fake_terminal::g_mutex);
    fake_terminal::g_line_shown = shown;
}

void stderr_erase_shown_line() {
    std::lock_guard<std::mutex> lock(fake_terminal::g_mutex);
    // Clearing the flag makes a second call write nothing until a line is shown again.
    if (fake_terminal::g_line_shown) {
        fake_terminal::g_written += "\r" + fake_terminal::ERASE;
        fake_terminal::g_line_shown = false;
    }
}

}  // namespace platform
