// Virtual time for in-process tests: platform::sleep_ms advances the clock at once,
// platform::now_ms reads it, and platform events time out on virtual time. Tests can
// schedule actions (a board plugged in after 5 s, say) at virtual moments; every wait that
// passes such a moment runs the action first.
//
// Other threads (a fake USB kit's notification thread) may signal events: before a wait
// declares its time-out it lets the registered settle hooks finish their work and, while
// a fake counts work in flight, waits for it in real time, so a signal on its way is not
// mistaken for silence. With nothing in flight a wait takes no real time.
#pragma once

#include <cstdint>
#include <functional>

namespace fake_time {

// Virtual milliseconds, as platform::now_ms returns them.
uint64_t now();

// Forgets every scheduled action and sets the clock to a fixed start.
void reset();

// Runs `action` when the virtual clock reaches now() + `delay_ms` (during a sleep or a
// wait that passes that moment, on the waiting thread).
void schedule(uint64_t delay_ms, std::function<void()> action);

// Advances the clock until `done()` holds or `timeout_ms` passed, running scheduled
// actions on the way. True when `done()` held. `done` is called with no lock held.
bool advance_until(const std::function<bool()> &done, uint32_t timeout_ms);

// A fake raises the count of work in flight when it hands work to a thread of its own
// (a notification queued for a kit's thread) and lowers it once that work is done, its
// signals given. Every work_begins is matched by one work_ends.
void work_begins();
void work_ends();

// Marks the calling thread as a fake's worker: its own waits do not wait for work in
// flight, which may be the very work it is carrying out.
void on_worker_thread();

// A hook that brings other threads to rest (e.g. waits until a notification thread has
// handled every queued notification). Returns an id for remove_settle_hook.
int add_settle_hook(std::function<void()> hook);
void remove_settle_hook(int id);

// Runs every settle hook.
void settle();

}  // namespace fake_time
