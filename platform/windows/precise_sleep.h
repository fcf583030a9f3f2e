// Sleeps that end at their deadline: Sleep() ends on a tick of the system's timer (every
// 15.6 ms unless a program asked for a finer one), so a one-second sleep may end a tick
// late. A high-resolution waitable timer (Windows 10 version 1803 on) fires at its own
// time; where the system has none, the sleep falls back to Sleep(). For the clock's sleeps
// and the serial line's watch after the start command.
#pragma once

#include <windows.h>

#include <cstdint>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform::windows {

inline void precise_sleep_ms(uint32_t ms) {
    if (ms == INFINITE) {
        Sleep(INFINITE);
        return;
    }
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
    if (timer != nullptr) {
        LARGE_INTEGER due{};
        due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns units
        const bool waited = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 &&
                            WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
        CloseHandle(timer);
        if (waited) {
            return;
        }
    }
    Sleep(ms);
}

}  // namespace platform::windows
