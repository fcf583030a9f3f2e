// The console keyboard for in-process tests: keys come from a queue the test fills. When
// the queue runs dry the console would wait for keys forever, so an empty queue reads as
// ESC: a test that forgets its ESC still ends. Idle entries make passes without a key.
#include "tests/fakes/fake_keyboard.h"

#include <deque>
#include <mutex>

#include "platform/console_keyboard.h"

namespace {

std::mutex g_mutex;
constexpr int IDLE = -1;
std::deque<int> g_keys;
int g_begins = 0;
int g_ends = 0;

}  // namespace

namespace fake_keyboard {

void push(const std::string &keys) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (char c : keys)
        g_keys.push_back(static_cast<unsigned char>(c));
}

void idle(int passes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < passes; ++i)
        g_keys.push_back(IDLE);
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_keys.clear();
    g_begins = 0;
    g_ends = 0;
}

int begin_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_begins;
}

int end_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ends;
}

}  // namespace fake_keyboard

namespace platform {

void console_guard_output() {}

void console_hold_keys() {}

void console_begin() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_begins;
}

void console_end() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_ends;
}

bool console_key_waiting() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_keys.empty() && g_keys.front() == IDLE) {
        g_keys.pop_front();
        return false;
    }
    return true;
}

// Keys are taken at the start of each console pass only: nothing to wait on.
WaitHandle console_key_handle() {
    return NO_WAIT_HANDLE;
}

int console_read_key() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_keys.empty()) {
        return 27;
    }
    const int key = g_keys.front();
    g_keys.pop_front();
    return key;
}

}  // namespace platform
