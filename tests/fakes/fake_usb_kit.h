// A USB driver kit for in-process tests, behind platform/usb_kit.h. A test adds devices
// (identifiers, active interface number, pipes, the answer to set-interface), plugs and
// unplugs them; each initialised kit has a real notification thread that calls the attach
// and detach handlers, so that the link's concurrency is real (and visible to
// ThreadSanitizer). Transfers go to a sim::Board or to a scripted handler, and are
// recorded. Reads with nothing waiting time out on virtual time (tests/fakes/fake_time.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_kit.h"

namespace sim {
class Board;
}

namespace fake_usb_kit {

struct TransferCall {
    uint32_t pipe;
    platform::UsbKitDirection direction;
    uint32_t length;
    uint32_t timeout_ms;
};

// Answers one transfer instead of a board: fills `buffer` for reads, sets `moved`,
// returns a kit result.
using Script = std::function<uint32_t(const TransferCall &call, uint8_t *buffer, uint32_t *moved)>;

struct DeviceSpec {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t interface_number = 0;
    // Pipes of the active alternate setting; the bulk pair 0x01 / 0x82 by default.
    std::vector<platform::UsbKitPipe> pipes = {{0x01, platform::USB_KIT_PIPE_BULK, 512},
                                               {0x82, platform::USB_KIT_PIPE_BULK, 512}};
    uint32_t set_interface_result = platform::USB_KIT_OK;
    sim::Board *board = nullptr;  // not owned; must outlive the device
    Script script;                // used when there is no board
    // Set: the system has given the device this driver (empty: none) instead of the kit's,
    // so the kit never sees it and UsbKitOtherDriver names it while it is plugged in.
    std::optional<std::string> other_driver;
};

// Unplugs everything and forgets every device and record. No kit may be initialised.
void reset();

// A new device, not plugged in yet; returns its id.
int add(const DeviceSpec &spec);
// Plug and unplug: every initialised kit whose match fits is told on its thread. They
// return once the notifications were handled.
void plug(int device);
void unplug(int device);

// Every transfer the kit was asked for, in order (a long write's pieces as they were
// queued).
std::vector<TransferCall> transfers();
// The most pieces of a long write that were queued at once.
int most_pieces_queued();
// How many times the attach handler was called for the device, and how often it accepted.
int attach_calls(int device);
int accepted(int device);
// Calls to UsbKitSetInterface for the device.
int set_interface_calls(int device);
// Calls to UsbKitClearHalt for the device.
int clear_halt_calls(int device);
// Kits initialised and not uninitialised yet.
int active_kits();
// Waits until every kit's notification thread has handled what was queued for it.
void wait_idle();

}  // namespace fake_usb_kit
