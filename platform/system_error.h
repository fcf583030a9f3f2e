// The operating system's error code of the last failing platform call, for the reason a
// failure message gives after the system's own lines.
#pragma once

namespace platform {

// The last error code of the calling thread (errno on POSIX).
int last_error();

}  // namespace platform
