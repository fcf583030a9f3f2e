// The libusb USB kit's event turn: a thread that waits for its own transfers takes libusb's
// event handling over from the kit's notification thread while it waits (usb_kit_internal.h).
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/libusb/usb_kit_internal.h"

namespace platform::usb_kit_internal {

TakenTurn::TakenTurn(EventTurn &turn, libusb_context *context) : turn_(turn), context_(context) {
    bool handling = false;
    {
        std::lock_guard<std::mutex> lock(turn_.mutex);
        ++turn_.takers;
        handling = turn_.handling;
    }
    // The notification thread leaves libusb's event handling and waits for the turn.
    if (handling) {
        libusb_interrupt_event_handler(context_);
    }
}

TakenTurn::~TakenTurn() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(turn_.mutex);
        --turn_.takers;
        wake = turn_.takers == 0 && turn_.parked;
    }
    if (wake) {
        turn_.changed.notify_all();
    }
}

void TakenTurn::lend_for_round() {
    std::unique_lock<std::mutex> lock(turn_.mutex);
    const uint64_t before = turn_.rounds;
    --turn_.takers;
    turn_.round_wanted = true;
    turn_.changed.notify_all();
    // Another thread's turn (a key's write on a second thread) keeps the notification
    // thread waiting: then there is no round to wait for.
    turn_.changed.wait(
        lock, [this, before] { return turn_.rounds != before || turn_.stop || turn_.takers > 0; });
    turn_.round_wanted = false;
    ++turn_.takers;
    const bool handling = turn_.handling;
    lock.unlock();
    if (handling) {
        libusb_interrupt_event_handler(context_);
    }
}

void wait_for_turn(EventTurn &turn, bool grace_first) {
    std::unique_lock<std::mutex> lock(turn.mutex);
    turn.handling = false;
    bool waited = grace_first;
    while (!turn.stop) {
        if (turn.takers > 0) {
            turn.parked = true;
            turn.changed.wait(lock, [&turn] { return turn.takers == 0 || turn.stop; });
            turn.parked = false;
            waited = true;
        } else if (waited && !turn.round_wanted) {
            waited = false;
            turn.changed.wait_for(lock, std::chrono::milliseconds(TURN_GRACE_MS), [&turn] {
                return turn.takers > 0 || turn.stop || turn.round_wanted;
            });
        } else {
            break;
        }
    }
    turn.handling = true;
}

void end_round(EventTurn &turn) {
    {
        std::lock_guard<std::mutex> lock(turn.mutex);
        ++turn.rounds;
    }
    turn.changed.notify_all();
}

}  // namespace platform::usb_kit_internal
