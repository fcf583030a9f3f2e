/*
 * Keeps one installed reporter and the name of the awaited answer in a single global state:
 * waiting() and awaiting() set the name, answer_countdown() reads it and wait_over() clears it,
 * while the other reports go straight to the reporter.
 */
#include "common/progress.h"

namespace progress {

namespace {

// Who is told, and the answer awaited now, for answer_countdown.
struct ProgressState {
    const Reporter *reporter = nullptr;
    // Only the pointer is kept, so the text must outlive the wait.
    const char *awaited = nullptr;
};
ProgressState g_progress;
const char *const ANY_ANSWER = "Waiting for the boot ROM to answer";

}  // namespace

void reset() {
    g_progress = ProgressState{};
}

void install(const Reporter *reporter) {
    g_progress.reporter = reporter;
}

bool shown() {
    return g_progress.reporter != nullptr && g_progress.reporter->shown();
}

void waiting(const char *what) {
    // Stored even without a reporter, so one installed mid-wait still gets this name from
    // answer_countdown().
    g_progress.awaited = what;
    if (g_progress.reporter != nullptr) {
        g_progress.reporter->waiting(what);
    }
}

void note(const char *what) {
    if (g_progress.reporter != nullptr) {
        // Leaves awaited alone: a later answer_countdown() names the answer, not this step.
        g_progress.reporter->waiting(what);
    }
}

void countdown(const char *what, uint64_t deadline_ms) {
    if (g_progress.reporter != nullptr) {
        g_progress.reporter->countdown(what, deadline_ms);
    }
}

void awaiting(const char *what) {
    g_progress.awaited = what;
}

void answer_countdown(uint64_t deadline_ms) {
    countdown(g_progress.awaited != nullptr ? g_progress.awaited : ANY_ANSWER, deadline_ms);
}

void wait_over() {
    g_progress.awaited = nullptr;
    if (g_progress.reporter != nullptr) {
        g_progress.reporter->wait_over();
    }
}

void download_begin(uint32_t total) {
    if (g_progress.reporter != nullptr) {
        g_progress.reporter->download_begin(total);
    }
}

void download_moved(uint32_t done) {
    if (g_progress.reporter != nullptr) {
        g_progress.reporter->download_moved(done);
    }
}

void download_end() {
    if (g_progress.reporter != nullptr) {
        g_progress.reporter->download_end();
    }
}

}  // namespace progress
