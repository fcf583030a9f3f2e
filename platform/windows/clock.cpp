// Real time for the tool on Windows: the tick count and thread sleeps.
#include "platform/clock.h"

#include <windows.h>

namespace platform {

void sleep_ms(uint32_t ms) {
    Sleep(ms);
}

uint64_t now_ms() {
    return GetTickCount64();
}

}  // namespace platform
