/*
 * Keeps several pieces in flight and reuses their slots until the buffer is sent. A fill step puts
 * pieces into free slots; the main loop waits for the oldest, collects its result, frees its slot
 * and fills again. Both share one result and one deadline, so a failure in either stops the
 * queueing and leads the loop into its cancel branch.
 */
#include "platform/portable/usb_pieces.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace platform::usb_pieces {

uint32_t write(Slots &slots, const Write &w, uint32_t *moved) {
    *moved = 0;
    const uint64_t deadline = slots.now_ms() + w.timeout_ms;
    const uint32_t piece_size = w.piece > 0 ? w.piece : std::max<uint32_t>(w.length, 1);
    struct Queued {
        size_t slot;
        uint32_t length;
    };
    std::deque<Queued> queued;  // oldest first
    std::vector<size_t> free_slots;
    // Pushed from the highest down because slots are taken from the back: a depth of 3 pushes 2,
    // 1, 0, and slot 0 is used first.
    for (size_t slot = std::max<size_t>(w.depth, 1); slot-- > 0;) {
        free_slots.push_back(slot);
    }
    uint32_t next = 0;
    bool empty_sent = false;
    uint32_t result = USB_KIT_OK;

    const auto fill = [&] {
        while (result == USB_KIT_OK && !free_slots.empty() &&
               (next < w.length || (w.length == 0 && !empty_sent))) {
            const uint64_t now = slots.now_ms();
            if (now >= deadline) {
                result = USB_KIT_TIMEOUT;
                return;
            }
            // Ten bytes in pieces of 4 go out as 4, 4 and 2.
            const uint32_t length = std::min(piece_size, w.length - next);
            const size_t slot = free_slots.back();
            result =
                slots.queue(slot, w.data + next, length, static_cast<uint32_t>(deadline - now));
            // The slot is still in free_slots and not in queued, so the cancel branch does not
            // touch it.
            if (result != USB_KIT_OK) {
                return;
            }
            free_slots.pop_back();
            queued.push_back({slot, length});
            next += length;
            empty_sent = true;
        }
    };

    fill();
    while (!queued.empty()) {
        const Queued oldest = queued.front();
        if (result == USB_KIT_OK) {
            const uint64_t now = slots.now_ms();
            if (now >= deadline ||
                !slots.wait(oldest.slot, static_cast<uint32_t>(deadline - now))) {
                result = USB_KIT_TIMEOUT;
            }
        }
        if (result != USB_KIT_OK) {
            // The rest are cancelled, and each is waited for before its slot is let go.
            for (const Queued &q : queued) {
                slots.cancel(q.slot);
            }
            for (const Queued &q : queued) {
                slots.wait(q.slot, WAIT_FOREVER);
                slots.discard(q.slot);
            }
            queued.clear();
            break;
        }
        uint32_t took = 0;
        // A failure here is handled on the next pass: the wait is skipped and the pieces still
        // queued are cancelled.
        result = slots.result(oldest.slot, &took);
        queued.pop_front();
        free_slots.push_back(oldest.slot);
        if (result == USB_KIT_OK) {
            *moved += took;
            if (w.progress != nullptr) {
                w.progress(*moved, w.context);
            }
            fill();
        }
    }
    return result;
}

}  // namespace platform::usb_pieces
