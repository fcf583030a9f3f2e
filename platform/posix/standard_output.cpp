// POSIX streams never translate line ends, and a terminal takes the UTF-8 bytes as they
// are: nothing to prepare, and no writer of its own.
#include "platform/standard_output.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void standard_output_begin() {}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool standard_output_write(const char *data, size_t length) {
    return std::fwrite(data, 1, length, stdout) == length;
}

bool standard_output_needs_writer() {
    return false;
}

}  // namespace platform
