// One long write on a bulk pipe as pieces, several queued at once, over any USB kit's
// asynchronous transfers: each kit supplies its slots (libusb transfers, overlapped WinUSB
// writes), this runs the queue. A bulk pipe carries its transfers in the order they were
// queued, so the oldest piece is the one waited for, and the bytes the device took are
// those of the pieces done before the first that was not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/usb_kit.h"

namespace platform::usb_pieces {

// A kit's room for `depth` pieces at once, numbered from 0.
class Slots {
  public:
    virtual ~Slots() = default;
    // The kit's clock in milliseconds, for the whole write's time.
    virtual uint64_t now_ms() = 0;
    // Queues `length` bytes from `data` in the free slot `slot`, with `timeout_ms` for the
    // piece. A kit result: USB_KIT_OK when the piece is on its way.
    virtual uint32_t queue(size_t slot, const uint8_t *data, uint32_t length,
                           uint32_t timeout_ms) = 0;
    // Waits up to `timeout_ms` for the piece in `slot` to end; true once it has.
    virtual bool wait(size_t slot, uint32_t timeout_ms) = 0;
    // Asks the piece in `slot` to end now; wait() tells when it has.
    virtual void cancel(size_t slot) = 0;
    // The ended piece's kit result and the bytes the device took of it; frees the slot.
    virtual uint32_t result(size_t slot, uint32_t *moved) = 0;
    // Frees an ended slot whose result no longer counts (cancelled after a failure), so that
    // the first failure stays the one the kit reports.
    virtual void discard(size_t slot) = 0;
};

struct Write {
    const uint8_t *data;
    uint32_t length;
    uint32_t piece;           // bytes a piece (the last one may be shorter); 0: the whole
    size_t depth;             // pieces queued at once, at least 1
    uint32_t timeout_ms;      // for the whole write
    UsbKitProgress progress;  // may be null
    void *context;
};

// Sends `write` through `slots`: the first failure (or the whole write's time running out,
// USB_KIT_TIMEOUT) ends it, the pieces queued after it are cancelled and waited for, and no
// piece is queued any more. `moved`: the bytes the device took in order. A write of
// nothing is one empty piece.
uint32_t write(Slots &slots, const Write &write, uint32_t *moved);

}  // namespace platform::usb_pieces
