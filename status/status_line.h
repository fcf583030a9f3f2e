// The status line: what the tool is waiting for, for a person watching the terminal. One
// line on standard error, rewritten in place and cleared before anything else is written
// to standard output, so the run's transcript never lands on it. When standard error is not
// a terminal nothing of it is written, and standard output is the same either way.
//
// The bring-up turns it on for its run and installs reporter() for it, so that the waits
// and the download's progress that the links and ROM operations report (common/progress.h)
// show here; all of it does nothing while the line is off. It stands beside the layers and
// uses only the platform's terminal and clock and the before-output hook of common/output.h.
#pragma once

#include <cstdint>

#include "common/progress.h"

namespace status_line {

// Turns the line on when standard error is a terminal, and hooks its clearing in before
// every write to standard output. end() clears it and turns it off.
void begin();
void end();
bool active();

// Rewrites the line (a printf format). A change comes out at most every tenth of a second,
// so that a fast download does not flood the terminal.
void show(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Removes the line, leaving the cursor at the start of an empty line.
void clear();

// "<what>: N s left" until the clock (platform::now_ms) reaches `deadline_ms`.
void countdown(const char *what, uint64_t deadline_ms);
// platform::sleep_ms(ms), showing the seconds left as "<what>: N s left"; cleared after.
void sleep_ms(uint32_t ms, const char *what);

// The image download: bytes so far of `total`, percent, rate and the time left.
void download_begin(uint32_t total);
void download_moved(uint32_t done);
void download_end();

// The status line as the reporter of common/progress.h: waits show what is waited for,
// countdowns and downloads as above, and the end of a wait clears the line.
const progress::Reporter &reporter();

}  // namespace status_line
