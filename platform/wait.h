// What the console's waits have in common across facilities: a native handle to wait on
// beside a link (a descriptor that polls readable on POSIX, a waitable handle on Windows),
// and the limit of a wait that has none.
#pragma once

#include <cstdint>

namespace platform {

using WaitHandle = intptr_t;
constexpr WaitHandle NO_WAIT_HANDLE = -1;

constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

}  // namespace platform
