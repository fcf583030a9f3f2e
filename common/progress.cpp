#include "common/progress.h"

namespace progress {

namespace {

const Reporter *g_reporter = nullptr;

}  // namespace

void install(const Reporter *reporter) {
    g_reporter = reporter;
}

bool shown() {
    return g_reporter != nullptr && g_reporter->shown();
}

void waiting(const char *what) {
    if (g_reporter != nullptr) {
        g_reporter->waiting(what);
    }
}

void countdown(const char *what, uint64_t deadline_ms) {
    if (g_reporter != nullptr) {
        g_reporter->countdown(what, deadline_ms);
    }
}

void wait_over() {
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
