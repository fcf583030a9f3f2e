// Standard output as the run's transcript: the bytes the program and the board write are
// the bytes that leave, on every platform (no line-end translation), so a board's "\r\n"
// stays "\r\n" on the screen and in a redirected file. The text is UTF-8; a console that
// would read the bytes in another code page gets the characters instead.
#pragma once

#include <cstddef>

namespace platform {

// Called once at the start, before anything is written.
void standard_output_begin();

// True when standard output is a terminal (not a file or a pipe).
bool stdout_is_terminal();

// Writes standard output's bytes when the C stream's would not show right: on Windows
// when standard output is a console, which takes bytes in its code page, so the UTF-8
// text goes to it as characters (a character cut by the end of one write waits for the
// next). False when they could not be written.
bool standard_output_write(const char *data, size_t length);
// Whether standard_output_write is to be used: standard output is such a console.
bool standard_output_needs_writer();

}  // namespace platform
