// POSIX streams never translate line ends: nothing to prepare.
#include "platform/standard_output.h"

#include <unistd.h>

namespace platform {

void standard_output_begin() {}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace platform
