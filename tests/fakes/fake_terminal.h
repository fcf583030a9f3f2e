// Standard error as in-process tests set it: a terminal of a chosen width, or not a
// terminal at all. What is written to it is kept, and read back as the texts the status
// line showed and as what the terminal's current line shows now.
#pragma once

#include <string>
#include <vector>

namespace fake_terminal {

// Forgets what was written; standard error is a terminal of `columns` or, with
// `is_terminal` false, a file.
void reset(bool is_terminal, int columns = 80);

// Whether standard output counts as that same terminal (true after a reset) or goes
// elsewhere, as through `| tee`.
void set_stdout_on_terminal(bool on_terminal);

// Every byte written to standard error since the reset.
std::string written();

// The texts drawn as status lines ("\r", the text, erase to the end of the line), in order.
std::vector<std::string> shown();

// What the cursor's line shows now: a carriage return goes back to its start, "ESC [ K"
// erases from the cursor to its end, a line feed starts a new, empty line.
std::string current_line();

}  // namespace fake_terminal
