#include "status/status_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/output.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace status_line {

namespace {

constexpr uint64_t REDRAW_MS = 100;
constexpr uint32_t SLEEP_STEP_MS = 250;
constexpr int FALLBACK_COLUMNS = 80;
// Before this much of a download has passed, a rate would be a guess: none is shown.
constexpr uint64_t RATE_AFTER_MS = 200;
// When standard output reaches the terminal through another program (`| tee`), its lines
// arrive a moment after they were written: the line is drawn again only once the
// transcript has been quiet this long, so that the two never share a line.
constexpr uint64_t QUIET_AFTER_OUTPUT_MS = 300;

const char *const ERASE_TO_END = "\x1b[K";

struct State {
    bool active = false;
    bool shown = false;     // a line is on the terminal now
    uint64_t drawn_at = 0;  // when it was last drawn
    std::string text;       // what it shows
    bool downloading = false;
    uint32_t download_total = 0;
    uint64_t download_start = 0;
    unsigned download_percent = 0;  // of the last progress report
    bool output_elsewhere = false;  // standard output is not this terminal
    uint64_t quiet_from = 0;        // no drawing before this moment
};
State g_state;

void draw(const std::string &text) {
    int columns = platform::stderr_columns();
    if (columns <= 1) {
        columns = FALLBACK_COLUMNS;
    }
    // One column short of the width, so that the line never wraps and \r reaches its start.
    const size_t room = static_cast<size_t>(columns - 1);
    std::string out = "\r" + (text.size() > room ? text.substr(0, room) : text) + ERASE_TO_END;
    // Noted first: a signal that ends the run during the write still erases what was drawn.
    platform::stderr_line_shown(true);
    platform::stderr_write(out.data(), out.size());
    g_state.shown = true;
    g_state.text = text;
    g_state.drawn_at = platform::now_ms();
}

// Draws `text` unless it is on the line already or, when not `urgent`, the line was drawn
// less than a tenth of a second ago; never while the transcript may still be on its way to
// the terminal.
void update(const char *text, bool urgent) {
    if (g_state.output_elsewhere && platform::now_ms() < g_state.quiet_from) {
        return;  // drawn by the first update after the quiet moment
    }
    if (g_state.shown &&
        (g_state.text == text || (!urgent && platform::now_ms() - g_state.drawn_at < REDRAW_MS))) {
        return;
    }
    draw(text);
}

// Before every write to standard output.
void clear_hook() {
    clear();
    if (g_state.output_elsewhere) {
        g_state.quiet_from = platform::now_ms() + QUIET_AFTER_OUTPUT_MS;
    }
}

uint64_t seconds_left(uint64_t deadline_ms) {
    const uint64_t now = platform::now_ms();
    return deadline_ms > now ? (deadline_ms - now + 999) / 1000 : 0;
}

}  // namespace

void begin() {
    g_state = State{};
    g_state.active = platform::stderr_is_terminal();
    g_state.output_elsewhere = g_state.active && !platform::stdout_is_stderr_terminal();
    if (g_state.active) {
        set_before_output(clear_hook);
    }
}

void end() {
    clear();
    if (g_state.active) {
        set_before_output(nullptr);
    }
    g_state = State{};
}

bool active() {
    return g_state.active;
}

void show(const char *format, ...) {
    if (!g_state.active) {
        return;
    }
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    update(buffer, false);
}

void clear() {
    if (!g_state.shown) {
        return;
    }
    static const std::string erase = std::string("\r") + ERASE_TO_END;
    platform::stderr_write(erase.data(), erase.size());
    platform::stderr_line_shown(false);
    g_state.shown = false;
    g_state.text.clear();
}

void countdown(const char *what, uint64_t deadline_ms) {
    show("%s: %llu s left", what, static_cast<unsigned long long>(seconds_left(deadline_ms)));
}

void sleep_ms(uint32_t ms, const char *what) {
    if (!g_state.active) {
        platform::sleep_ms(ms);
        return;
    }
    // To the deadline in steps, so the seconds left can be redrawn on the way; the time
    // each step oversleeps comes off the next, so the whole ends on time.
    const uint64_t deadline = platform::now_ms() + ms;
    for (uint64_t now = platform::now_ms(); now < deadline; now = platform::now_ms()) {
        countdown(what, deadline);
        const uint64_t left = deadline - now;
        platform::sleep_ms(static_cast<uint32_t>(left < SLEEP_STEP_MS ? left : SLEEP_STEP_MS));
    }
    clear();
}

void download_begin(uint32_t total) {
    if (!g_state.active) {
        return;
    }
    g_state.downloading = true;
    g_state.download_total = total;
    g_state.download_start = platform::now_ms();
    g_state.download_percent = 0;
    download_moved(0);
}

void download_moved(uint32_t done) {
    if (!g_state.active || !g_state.downloading) {
        return;
    }
    const uint32_t total = g_state.download_total;
    const unsigned percent =
        total == 0 ? 100u : static_cast<unsigned>(static_cast<uint64_t>(done) * 100 / total);
    const uint64_t elapsed = platform::now_ms() - g_state.download_start;
    char text[256];
    if (elapsed < RATE_AFTER_MS || done == 0) {
        std::snprintf(text, sizeof text, "Downloading the image: %u of %u bytes (%u%%)", done,
                      total, percent);
    } else {
        const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed);
        const double left_s = static_cast<double>(total - done) / rate;
        std::snprintf(text, sizeof text,
                      "Downloading the image: %u of %u bytes (%u%%), %.1f KiB/s, %llu s left", done,
                      total, percent, rate / 1024.0,
                      static_cast<unsigned long long>(left_s + 0.999));
    }
    // A new percent is drawn at once: at most a hundred lines however fast the link is.
    update(text, percent != g_state.download_percent);
    g_state.download_percent = percent;
}

void download_end() {
    if (!g_state.active) {
        return;
    }
    g_state.downloading = false;
    clear();
}

namespace {

void show_waiting(const char *what) {
    show("%s", what);
}

const progress::Reporter k_reporter = {active,         show_waiting,   countdown,   clear,
                                       download_begin, download_moved, download_end};

}  // namespace

const progress::Reporter &reporter() {
    return k_reporter;
}

}  // namespace status_line
