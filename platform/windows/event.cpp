// Auto-reset event on a Win32 event object.
#include "platform/event.h"

#include <windows.h>

#include <new>
#include <utility>

#include "platform/windows/handle.h"

namespace platform {

// Wraps a kernel event that stays signalled until one wait takes it, so a signal sent before the
// wait is kept, but several signals before one wait release it only once.
struct Event {
    Handle handle;
};

Event *event_create() {
    Handle handle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!handle.valid()) {
        return nullptr;
    }
    // Running out of memory gives null too, so callers have a single failure to test for.
    return new (std::nothrow) Event{std::move(handle)};
}

void event_signal(Event *event) {
    if (event != nullptr) {
        SetEvent(event->handle.get());
    }
}

// The limit goes to Win32 unchanged: 0 only polls, and 0xFFFFFFFF (WAIT_FOREVER) equals INFINITE.
WaitResult event_wait(Event *event, uint32_t timeout_ms) {
    if (event == nullptr) {
        return WaitResult::failed;
    }
    switch (WaitForSingleObject(event->handle.get(), timeout_ms)) {
        case WAIT_OBJECT_0:
            return WaitResult::signalled;
        case WAIT_TIMEOUT:
            return WaitResult::timed_out;
        default:
            return WaitResult::failed;
    }
}

void event_close(Event *event) {
    if (event != nullptr) {
        delete event;
    }
}

}  // namespace platform
