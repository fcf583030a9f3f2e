// An auto-reset event: one waiter is released by each signal, the event is cleared when
// a wait returns signalled. The USB bulk link's attach handler signals it from the USB
// kit's thread while the main thread waits with a limit.
#pragma once

#include <cstdint>

namespace platform {

struct Event;

enum class WaitResult { signalled, timed_out, failed };

// A new event, not signalled. nullptr when it cannot be made.
Event *event_create();

// Releases one waiter (or the next wait) and may be called from any thread.
void event_signal(Event *event);

// Waits until the event is signalled or `timeout_ms` passed.
WaitResult event_wait(Event *event, uint32_t timeout_ms);

void event_close(Event *event);

}  // namespace platform
