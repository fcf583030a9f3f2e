// Standard error as a person's terminal, for the status line: whether it is one, how wide
// it is, and an unbuffered write to it. Standard output is never touched here.
#pragma once

#include <cstddef>

namespace platform {

// True when standard error is a terminal (not a file or a pipe).
bool stderr_is_terminal();

// The terminal's width in columns, or 0 when it cannot be had.
int stderr_columns();

// Writes `length` bytes to standard error at once (no buffering in between).
void stderr_write(const char *text, size_t length);

}  // namespace platform
