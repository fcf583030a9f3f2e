// What the lower layers wait for, told to whoever shows it to a person: a wait for the
// board's answer, the seconds left of a wait with a deadline, the image download's
// progress. The links and the ROM operations report here and know nothing of the display;
// the bring-up installs the status line (status/status_line.h) as the reporter for its run.
// With no reporter installed every report does nothing.
#pragma once

#include <cstdint>

namespace progress {

struct Reporter {
    // Whether reports reach a person.
    bool (*shown)();
    // A wait for `what` begins; it ends with wait_over.
    void (*waiting)(const char *what);
    // A wait for `what` until the clock (platform::now_ms) reaches `deadline_ms`: the
    // seconds left, called again as they pass.
    void (*countdown)(const char *what, uint64_t deadline_ms);
    void (*wait_over)();
    // A download of `total` bytes, `done` of them gone so far, and its end.
    void (*download_begin)(uint32_t total);
    void (*download_moved)(uint32_t done);
    void (*download_end)();
};

// No reporter and no answer awaited: the state before any run.
void reset();

// Installs `reporter` (kept, not copied), or none for nullptr.
void install(const Reporter *reporter);

// True when a reporter is installed and shows what it is told, so that a wait worth
// showing can be taken in steps; false otherwise.
bool shown();

// waiting() shows `what` at once; awaiting() only names the answer the next reads wait
// for, shown once a read counts its limit down with answer_countdown() (a quick answer
// shows nothing). Both hold until wait_over().
void waiting(const char *what);
void awaiting(const char *what);
void countdown(const char *what, uint64_t deadline_ms);
// A step of a longer wait, shown as `what` at once like waiting(), but no answer awaited;
// it holds until wait_over() or the next report.
void note(const char *what);
// A read waits for the answer named last until the clock reaches `deadline_ms`.
void answer_countdown(uint64_t deadline_ms);
void wait_over();
void download_begin(uint32_t total);
void download_moved(uint32_t done);
void download_end();

}  // namespace progress
