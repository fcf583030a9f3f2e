// Virtual clock, scheduled actions and events that time out on virtual time.
#include "tests/fakes/fake_time.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace fake_time {
namespace {

// A start far from 0, so that a test which forgets to take differences still sees
// plausible values.
constexpr uint64_t START_MS = 1000000;
// The longest a wait gives fake work in flight on other threads before declaring its
// time-out anyway: far beyond any handler's run, so reached only by a fault in a fake.
constexpr auto MOST_REAL_WAIT = std::chrono::seconds(10);

// An action due at the absolute virtual moment `at`; sequence settles which of two due at the same
// moment runs first.
struct Scheduled {
    uint64_t at;
    uint64_t sequence;
    std::function<void()> action;
};

std::atomic<uint64_t> g_now{START_MS};
std::mutex g_mutex;  // guards the schedule and the hooks
std::vector<Scheduled> g_schedule;
uint64_t g_sequence = 0;
std::map<int, std::function<void()>> g_hooks;
int g_next_hook = 1;
// Fake work under way on threads of the fakes' own (see work_begins).
std::atomic<int> g_in_flight{0};
// Set on a fake's own worker thread: its waits never wait for the work it carries itself.
thread_local bool t_worker = false;

// Takes the earliest action due at or before `limit`, in the order they were scheduled.
bool take_due(uint64_t limit, Scheduled &out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto best = g_schedule.end();
    for (auto it = g_schedule.begin(); it != g_schedule.end(); ++it) {
        if (it->at <= limit && (best == g_schedule.end() || it->at < best->at ||
                                (it->at == best->at && it->sequence < best->sequence))) {
            best = it;
        }
    }
    if (best == g_schedule.end()) {
        return false;
    }
    // Taken out before it runs, and run without the lock, so an action can schedule another one or
    // advance the clock itself.
    out = std::move(*best);
    g_schedule.erase(best);
    return true;
}

void advance_to(uint64_t moment) {
    // The clock only moves forward here: if another thread, or an action that slept, already
    // passed `moment`, nothing changes. A failed exchange reloads current and tries again.
    uint64_t current = g_now.load();
    while (current < moment && !g_now.compare_exchange_weak(current, moment)) {
    }
}

bool run(const std::function<bool()> &done, uint32_t timeout_ms, bool grace) {
    const uint64_t deadline = g_now.load() + timeout_ms;
    for (;;) {
        if (done()) {
            return true;
        }
        settle();
        if (done()) {
            return true;
        }
        Scheduled next;
        if (!take_due(deadline, next)) {
            break;
        }
        advance_to(next.at);
        next.action();
    }
    // Nothing is due before the deadline. Work still in flight on another thread may yet
    // signal what this wait waits for: give it real time until it has landed. With nothing
    // in flight the time-out is declared at once, so virtual waits cost no real time.
    if (grace && !t_worker) {
        const auto end = std::chrono::steady_clock::now() + MOST_REAL_WAIT;
        while (g_in_flight.load() > 0 && std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    advance_to(deadline);
    return done();
}

}  // namespace

uint64_t now() {
    return g_now.load();
}

void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Settle hooks are kept: they stay registered until remove_settle_hook is called with their
    // id.
    g_schedule.clear();
    g_now.store(START_MS);
}

void schedule(uint64_t delay_ms, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_schedule.push_back({g_now.load() + delay_ms, g_sequence++, std::move(action)});
}

bool advance_until(const std::function<bool()> &done, uint32_t timeout_ms) {
    return run(done, timeout_ms, true);
}

void work_begins() {
    g_in_flight.fetch_add(1);
}

void work_ends() {
    g_in_flight.fetch_sub(1);
}

void on_worker_thread() {
    t_worker = true;
}

int add_settle_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int id = g_next_hook++;
    g_hooks.emplace(id, std::move(hook));
    return id;
}

void remove_settle_hook(int id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hooks.erase(id);
}

void settle() {
    // Copied so that the hooks run without g_mutex; one may wait for a thread that needs this lock
    // to finish.
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto &entry : g_hooks) {
            hooks.push_back(entry.second);
        }
    }
    for (const auto &hook : hooks) {
        hook();
    }
}

}  // namespace fake_time

namespace platform {

void sleep_ms(uint32_t ms) {
    fake_time::run([] { return false; }, ms, false);
}

uint64_t now_ms() {
    return fake_time::now();
}

struct Event {
    std::mutex mutex;
    bool signalled = false;
};

Event *event_create() {
    return new (std::nothrow) Event();
}

void event_signal(Event *event) {
    if (event == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = true;
}

WaitResult event_wait(Event *event, uint32_t timeout_ms) {
    if (event == nullptr) {
        return WaitResult::failed;
    }
    // Taking the signal resets the event, as an auto-reset event does.
    auto take = [event] {
        std::lock_guard<std::mutex> lock(event->mutex);
        const bool was = event->signalled;
        // This poll consumes the signal, so run must return at its first true result; another call
        // would lose it.
        event->signalled = false;
        return was;
    };
    return fake_time::run(take, timeout_ms, true) ? WaitResult::signalled : WaitResult::timed_out;
}

void event_close(Event *event) {
    delete event;
}

}  // namespace platform
