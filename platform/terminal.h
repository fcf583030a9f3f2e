// Standard error as a person's terminal, for the status line: whether it is one (and
// whether standard output goes to it too), how wide it is, and an unbuffered write to it.
// Standard output is never written here.
#pragma once

#include <cstddef>

namespace platform {

// True when standard error is a terminal (not a file or a pipe).
bool stderr_is_terminal();

// True when standard output is the very terminal that standard error is, so that what the
// run writes there is on the screen at once. False when it goes elsewhere (a pipe, a file),
// from where it may still reach the screen a moment later through another program
// (`corvell ... | tee run.log`).
bool stdout_is_stderr_terminal();

// The terminal's width in columns, or 0 when it cannot be had.
int stderr_columns();

// Writes `length` bytes to standard error at once (no buffering in between).
void stderr_write(const char *text, size_t length);

// Notes whether a line that is rewritten in place (the status line) stands on standard
// error now, for stderr_erase_shown_line().
void stderr_line_shown(bool shown);

// Erases that line, when one stands there, with a carriage return and an erase to the end
// of the line. Async-signal-safe: a signal handler that ends the program calls it, so that
// the shell's prompt does not follow a stale status line.
void stderr_erase_shown_line();

}  // namespace platform
