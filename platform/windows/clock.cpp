// Real time for the tool on Windows: the performance counter, and sleeps that end at their
// deadline.
#include "platform/clock.h"

#include <windows.h>

#include "platform/windows/precise_sleep.h"

namespace platform {

void sleep_ms(uint32_t ms) {
    windows::precise_sleep_ms(ms);
}

// The performance counter rather than the tick count, whose 15.6 ms steps would end a wait
// to a deadline up to a step late.
uint64_t now_ms() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    const LONGLONG seconds = count.QuadPart / frequency;
    const LONGLONG rest = count.QuadPart % frequency;
    return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(rest * 1000 / frequency);
}

}  // namespace platform
