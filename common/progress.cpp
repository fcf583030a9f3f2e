#include "common/progress.h"

namespace progress {

namespace {

const Reporter *g_reporter = nullptr;
// The answer awaited now, for answer_countdown.
const char *g_awaited = nullptr;
const char *const ANY_ANSWER = "Waiting for the boot ROM to answer";

}  // namespace

void install(const Reporter *reporter) {
    g_reporter = reporter;
}

bool shown() {
    return g_reporter != nullptr && g_reporter->shown();
}

void waiting(const char *what) {
    g_awaited = what;
    if (g_reporter != nullptr) {
        g_reporter->waiting(what);
    }
}

void note(const char *what) {
    if (g_reporter != nullptr) {
        g_reporter->waiting(what);
    }
}

void countdown(const char *what, uint64_t deadline_ms) {
    if (g_reporter != nullptr) {
        g_reporter->countdown(what, deadline_ms);
    }
}

void awaiting(const char *what) {
    g_awaited = what;
}

void answer_countdown(uint64_t deadline_ms) {
    countdown(g_awaited != nullptr ? g_awaited : ANY_ANSWER, deadline_ms);
}

void wait_over() {
    g_awaited = nullptr;
    if (g_reporter != nullptr) {
        g_reporter->wait_over();
    }
}

void download_begin(uint32_t total) {
    if (g_reporter != nullptr) {
        g_reporter->download_begin(total);
    }
}

void download_moved(uint32_t done) {
    if (g_reporter != nullptr) {
        g_reporter->download_moved(done);
    }
}

void download_end() {
    if (g_reporter != nullptr) {
        g_reporter->download_end();
    }
}

}  // namespace progress
