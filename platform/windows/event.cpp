// Auto-reset event on a Win32 event object.
#include "platform/event.h"

#include <windows.h>

#include <new>

namespace platform {

struct Event {
    HANDLE handle;
};

Event *event_create() {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        return nullptr;
    }
    Event *event = new (std::nothrow) Event{handle};
    if (event == nullptr) {
        CloseHandle(handle);
    }
    return event;
}

void event_signal(Event *event) {
    if (event != nullptr) {
        SetEvent(event->handle);
    }
}

WaitResult event_wait(Event *event, uint32_t timeout_ms) {
    if (event == nullptr) {
        return WaitResult::failed;
    }
    switch (WaitForSingleObject(event->handle, timeout_ms)) {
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
        CloseHandle(event->handle);
        delete event;
    }
}

}  // namespace platform
