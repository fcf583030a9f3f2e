// The libusb USB kit's event turn: a thread that waits for its own transfers takes libusb's
// event handling over from the kit's notification thread while it waits (usb_kit_internal.h).
#include <libusb.h>

#include <cstdint>
#include <mutex>

#include "platform/libusb/usb_kit_internal.h"

namespace platform::usb_kit_internal {

TakenTurn::TakenTurn(EventTurn &turn, libusb_context *context) : turn_(turn), context_(context) {
    {
        std::lock_guard<std::mutex> lock(turn_.mutex);
        ++turn_.takers;
    }
    // The notification thread leaves libusb's event handling and waits for the turn.
    libusb_interrupt_event_handler(context_);
}

TakenTurn::~TakenTurn() {
    {
        std::lock_guard<std::mutex> lock(turn_.mutex);
        --turn_.takers;
    }
    turn_.changed.notify_all();
}

void TakenTurn::lend_for_round() {
    std::unique_lock<std::mutex> lock(turn_.mutex);
    const uint64_t before = turn_.rounds;
    --turn_.takers;
    turn_.changed.notify_all();
    // Another thread's turn (a key's write on a second thread) keeps the notification
    // thread waiting: then there is no round to wait for.
    turn_.changed.wait(
        lock, [this, before] { return turn_.rounds != before || turn_.stop || turn_.takers > 0; });
    ++turn_.takers;
    lock.unlock();
    libusb_interrupt_event_handler(context_);
}

}  // namespace platform::usb_kit_internal
