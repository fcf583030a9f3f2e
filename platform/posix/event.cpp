// Auto-reset event on a mutex and condition variable.
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace platform {

struct Event {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
};

Event *event_create() {
    // Null when memory runs out; the functions below accept a null event.
    return new (std::nothrow) Event();
}

void event_signal(Event *event) {
    if (event == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        // The flag holds a signal that comes before the wait; several before one wait count as
        // one.
        event->signalled = true;
    }
    event->cv.notify_one();
}

WaitResult event_wait(Event *event, uint32_t timeout_ms) {
    if (event == nullptr) {
        return WaitResult::failed;
    }
    std::unique_lock<std::mutex> lock(event->mutex);
    // The flag is tested before sleeping and after each wakeup, so a spurious wakeup does not end
    // the wait.
    if (!event->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [event] { return event->signalled; })) {
        return WaitResult::timed_out;
    }
    // Cleared under the same lock, so one signal lets one wait through.
    event->signalled = false;
    return WaitResult::signalled;
}

void event_close(Event *event) {
    delete event;
}

}  // namespace platform
