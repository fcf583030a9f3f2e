#include "platform/portable/signal_undo.h"

#include <atomic>

namespace platform::signal_undo {
namespace {

// A handful of ports at most: one run holds one.
constexpr int SLOTS = 8;

struct Slot {
    std::atomic<Undo> undo{nullptr};
    std::atomic<int> argument{0};
};
static_assert(std::atomic<Undo>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler reads them");

Slot g_slots[SLOTS];

// Marks a slot taken while its argument is written.
void claimed(int) {}

}  // namespace

bool add(Undo undo, int argument) {
    for (Slot &slot : g_slots) {
        Undo empty = nullptr;
        // The argument is set while the slot is claimed by a placeholder, so that the
        // handler never runs an undo with another's argument.
        if (slot.undo.compare_exchange_strong(empty, &claimed)) {
            slot.argument.store(argument);
            slot.undo.store(undo);
            return true;
        }
    }
    return false;
}

void remove(Undo undo, int argument) {
    for (Slot &slot : g_slots) {
        if (slot.undo.load() == undo && slot.argument.load() == argument) {
            slot.undo.store(nullptr);
            return;
        }
    }
}

void run_all() {
    for (Slot &slot : g_slots) {
        const Undo undo = slot.undo.exchange(nullptr);
        if (undo != nullptr && undo != &claimed) {
            undo(slot.argument.load());
        }
    }
}

}  // namespace platform::signal_undo
