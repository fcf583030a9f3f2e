// The USB driver kit that carries the USB bulk link: devices matched by vendor and
// product, attach and detach reported to handlers on the kit's own notification thread,
// interface selection, device descriptions and transfers on pipes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wait.h"

namespace platform {

struct UsbKitDriver;
struct UsbKitDevice;
using UsbKitDriverHandle = UsbKitDriver *;
using UsbKitDeviceHandle = UsbKitDevice *;

// One match entry; a class, subclass or protocol of 0 matches any.
struct UsbKitMatch {
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t device_class;
    uint8_t device_subclass;
    uint8_t interface_class;
    uint8_t interface_subclass;
    uint8_t interface_protocol;
};

enum : uint8_t {
    USB_KIT_PIPE_CONTROL = 0,
    USB_KIT_PIPE_ISOCHRONOUS = 1,
    USB_KIT_PIPE_BULK = 2,
    USB_KIT_PIPE_INTERRUPT = 3,
};

struct UsbKitPipe {
    uint32_t pipe_number;  // endpoint address, direction bit included (0x82 = IN 2)
    uint8_t type;
    uint32_t max_packet_size;
};

constexpr uint32_t USB_KIT_MAX_PIPES = 32;

// The active alternate setting of the device's active interface.
struct UsbKitAlternateSetting {
    uint8_t interface_number;
    uint8_t alternate_setting;
    uint8_t num_endpoints;
    uint8_t interface_class;
    UsbKitPipe pipes[USB_KIT_MAX_PIPES];
};

struct UsbKitDeviceInfo {
    uint16_t vendor_id;
    uint16_t product_id;
    UsbKitAlternateSetting active;
    // Where the device is on the bus ("1-2.3", as -list shows it); empty where the kit
    // cannot tell.
    char bus_path[32];
};

// Attach handler: 1 accepts the device, 0 declines it. Detach is reported only for
// accepted devices. Both run on the kit's notification thread.
using UsbKitAttachHandler = int (*)(UsbKitDeviceHandle device, const UsbKitDeviceInfo *info,
                                    void *user_data);
using UsbKitDetachHandler = void (*)(UsbKitDeviceHandle device, void *user_data);
using UsbKitPowerHandler = void (*)(UsbKitDeviceHandle device, uint32_t power_state,
                                    void *user_data);

struct UsbKitEventTable {
    UsbKitAttachHandler attach;
    UsbKitDetachHandler detach;
    UsbKitPowerHandler power;  // may be null
    void *user_data;
};

// Option: after each notification the kit tells its driver the handler's answer.
constexpr uint32_t USB_KIT_ACKNOWLEDGE = 0x1;

// Results: 0 is success, anything else a failure.
constexpr uint32_t USB_KIT_OK = 0;
constexpr uint32_t USB_KIT_ERROR = 1;
constexpr uint32_t USB_KIT_TIMEOUT = 2;
constexpr uint32_t USB_KIT_NO_DEVICE = 3;
constexpr uint32_t USB_KIT_STALL = 4;  // the endpoint halted (stalled): clear it to go on

enum UsbKitDirection : uint32_t { USB_KIT_WRITE = 0, USB_KIT_READ = 1 };

// Starts matching and the notification thread; a device already present is reported.
uint32_t UsbKitInit(UsbKitDriverHandle *driver, const UsbKitMatch *matches, uint32_t match_count,
                    const UsbKitEventTable *events, uint32_t options);
// Stops notifications (the kit's thread has ended on return) and releases the handle.
uint32_t UsbKitUninit(UsbKitDriverHandle driver);

uint32_t UsbKitSetInterface(UsbKitDeviceHandle device, uint32_t interface_number,
                            uint32_t alternate_setting);

// A description held by the caller until UsbKitPutDeviceInfo. Fails for a device that is
// not, or no longer, attached.
uint32_t UsbKitGetDeviceInfo(UsbKitDeviceHandle device, UsbKitDeviceInfo **info);
void UsbKitPutDeviceInfo(UsbKitDeviceInfo *info);

// One blocking transfer; 0 when it completed within `timeout_ms`.
uint32_t UsbKitTransfer(UsbKitDeviceHandle device, uint32_t pipe_number, UsbKitDirection direction,
                        uint32_t options, void *buffer, uint32_t length, uint32_t *moved,
                        const uint8_t *setup_packet, uint32_t timeout_ms);

// Told the bytes a long write has brought to the device so far, on the writing thread.
using UsbKitProgress = void (*)(uint32_t moved, void *context);

// A long write (the image) on a bulk OUT pipe, as pieces of `piece` bytes (a whole number of
// the pipe's packets, so that the packets on the wire are those of one transfer; the last
// piece may be shorter) with up to `depth` of them queued at once, all within `timeout_ms`
// for the whole write. `progress` (may be null) hears of every piece the device took. A
// piece that fails, or the whole write's time running out, ends the write: the pieces
// queued after it are cancelled, no more are queued, and that first failure is the result
// (USB_KIT_TIMEOUT for the time). `moved`: the bytes the device took, in order. A write of
// nothing is one empty transfer.
uint32_t UsbKitWritePieces(UsbKitDeviceHandle device, uint32_t pipe_number, const void *buffer,
                           uint32_t length, uint32_t piece, uint32_t depth, uint32_t timeout_ms,
                           UsbKitProgress progress, void *context, uint32_t *moved);

// The system's code of the last failed UsbKitTransfer, UsbKitWritePieces or
// UsbKitSetInterface of this thread (the system's timeout code for one that ran out of time, its
// no-device code when the device had gone), for the reason after a failure message; 0 before any
// failed. A call that succeeds leaves it as it was.
int usb_kit_last_error();

// Why the last UsbKitInit of this thread could not start the system's USB library, in the
// library's own words; empty when it started (or failed for another cause).
const char *usb_kit_init_failure();

// Whether a matching device is present that this user may not open. The kit tries such a
// device again every few hundred milliseconds (a udev rule may open it a moment after it
// appeared) and reports it as attached once it opens.
bool UsbKitAccessRefused(UsbKitDriverHandle driver);

// A transfer started without waiting, for the console's read that stays pending while
// keys go out on the same device. It has no time limit of its own; it ends when it
// completes, fails, or is ended with UsbKitEndTransfer, which must happen before the kit's
// UsbKitUninit. The buffer must stay valid until then.
struct UsbKitPendingTransfer;
uint32_t UsbKitStartTransfer(UsbKitDeviceHandle device, uint32_t pipe_number,
                             UsbKitDirection direction, void *buffer, uint32_t length,
                             UsbKitPendingTransfer **pending);

// Waits until the transfer has ended (done), `other` (the console keyboard's handle, or
// NO_WAIT_HANDLE) is ready, or `timeout_ms` passed (WAIT_FOREVER: no limit).
enum class UsbKitWake { done, other, timed_out };
UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *pending, WaitHandle other,
                                uint32_t timeout_ms);

// Ends the transfer (cancelled when it has not completed yet), frees it, and returns its
// result: USB_KIT_OK with `moved` set when it completed.
uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *pending, uint32_t *moved);

// The result of a transfer that has ended (UsbKitWaitTransferOr said done), as
// UsbKitEndTransfer gives it, but the record is kept: UsbKitRestartTransfer starts it
// again with the same pipe, buffer and length, so that one record (and what it waits on)
// serves a whole console. `moved` is set when it completed.
uint32_t UsbKitTransferResult(UsbKitPendingTransfer *pending, uint32_t *moved);
// Starts an ended transfer again. USB_KIT_OK, or the failure (the record then stays ended,
// for UsbKitEndTransfer).
uint32_t UsbKitRestartTransfer(UsbKitPendingTransfer *pending);

// Clears the halt (stall) of `pipe_number`, so that transfers on it can go on.
uint32_t UsbKitClearHalt(UsbKitDeviceHandle device, uint32_t pipe_number);

// What a look at the bus finds for `match` when no device was reported as attached: none
// present, or one present that this program cannot use because its user may not open it or
// because another program has claimed its interface.
enum UsbKitPresence : uint32_t {
    USB_KIT_ABSENT = 0,
    USB_KIT_NO_ACCESS = 1,
    USB_KIT_CLAIMED = 2,
    USB_KIT_PRESENT = 3,  // present and usable, as far as the look can tell
};
uint32_t UsbKitProbe(const UsbKitMatch *match, uint32_t interface_number);

// True when a device with the match's identifiers is present but the system has given it
// to another driver than the one this kit drives (and no such device has the kit's
// driver): `driver` is then that driver's (service's) name as the system has it, or empty
// for none at all. Always false where the kit can take a device from any driver.
bool UsbKitOtherDriver(const UsbKitMatch *match, std::string *driver);

}  // namespace platform
