// POSIX streams never translate line ends: nothing to prepare.
#include "platform/standard_output.h"

namespace platform {

void standard_output_begin() {}

}  // namespace platform
