// Causes of failed calls in words, for the reason a failure message gives after the system's
// own lines. The codes themselves are kept by each facility for its own calls
// (serial_last_error, hid_last_error, usb_kit_last_error).
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// The cause of a failed file or device operation in a few words ("not found", "permission
// denied", "is a directory"), for the line after the system's own message.
std::string error_text(int code);

// For a file just opened for reading: 0 when it can be read as a file, else the code of
// why not (a directory opens, but holds no text).
int opened_file_problem(std::FILE *file);

}  // namespace platform
