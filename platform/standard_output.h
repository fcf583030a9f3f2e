// Standard output as the run's transcript: the bytes the program and the board write are
// the bytes that leave, on every platform (no line-end translation), so a board's "\r\n"
// stays "\r\n" on the screen and in a redirected file.
#pragma once

namespace platform {

// Called once at the start, before anything is written.
void standard_output_begin();

// True when standard output is a terminal (not a file or a pipe).
bool stdout_is_terminal();

}  // namespace platform
