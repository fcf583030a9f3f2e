// The USB bulk link to the older targets' boot ROM and, after the start, to the image:
// OUT pipe 0x01 and IN pipe 0x82 of interface 0, reached through the USB driver kit.
// The open, transfers and close run on the calling thread; the attach and detach handlers
// on the kit's notification thread, which hands the device over through
// g_usb_attach_ctx.device. Nothing here prints except a transfer on a pipe the device
// lacks and the operations of the link's table (USB_BULK_LINK: its open's and reconnect's
// lines). Safe on a closed link: transfers fail (0) and the close does nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/usb_kit.h"

struct USB_ATTACH_CONTEXT {
    uint32_t interface_number;
    uint32_t alternate_setting;
    // Written by the kit's thread (attach, detach) and read by the main thread (transfers).
    std::atomic<platform::UsbKitDeviceHandle> device;
    platform::Event *attach_event;
    int32_t set_interface_result;
    // What the interface's selection took: the first exchange with the board, a control
    // transfer (a round trip on a remote bus).
    uint32_t set_interface_ms;
};

extern int32_t g_usb_device_index;      // USB_ID_TABLE row of the board to take
extern int32_t g_usb_attach_wait;       // seconds OpenUSB waits; 0 or less: 30
extern int32_t g_usb_transfer_timeout;  // ms of each ReadDevice piece; 0 or less: 30000
extern USB_ATTACH_CONTEXT g_usb_attach_ctx;
extern platform::UsbKitDriverHandle g_usb_driver;  // the running kit, or null
extern int g_usb_opened;                           // 1 while the link is open
extern const uint32_t g_usb_write_pipe;            // 0x01
extern const uint32_t g_usb_read_pipe;             // 0x82

enum USB_DIRECTION { USB_WRITE = 0, USB_READ = 1 };

void SetUSBDeviceIndex(int32_t index);
void SetUSBTimeouts(int32_t attach_wait_seconds, int32_t transfer_timeout_ms);

// Starts the kit for the board of row g_usb_device_index and waits g_usb_attach_wait
// seconds for it to be attached with interface 0, alternate setting 0 selected (a board
// already plugged in counts at once). Call with the link closed. 1 with the kit running,
// the device held and g_usb_opened 1; 0 when the row is out of the table, the kit cannot
// start, no board came in time or its interface was refused, with the kit stopped again.
// A board that is there but that this user may not open ends the wait at once, unless
// `wait_out_refusal` (the board coming back after the start, when udev may not have
// applied its rule yet: the kit keeps trying it until the wait is over).
int OpenUSB(bool wait_out_refusal = false);

// Why the last OpenUSB failed: the ids looked for and what is on the bus (none such; one
// this user may not open, with the udev rule that gives access or how to install one; one
// claimed by another program; the USB library that could not be started, in its words).
const char *USBOpenFailure();
// Steps that go with that reason for a person at the terminal (how to bind WinUSB to a
// board the system gave another driver), with their line feed; empty for the others.
const char *USBOpenFailureSteps();

// The kit's handlers, on its notification thread. Attach takes the first device whose
// active interface is the wanted one while none is held, selects the alternate setting,
// and signals the attach event either way (so a refused interface ends the wait at once):
// 1 when taken, 0 when declined. Detach forgets the device, so later transfers fail.
int USBAttachCallback(platform::UsbKitDeviceHandle device,
                      const platform::UsbKitDeviceInfo *description, void *context);
void USBDetachCallback(platform::UsbKitDeviceHandle device, void *context);

// One transfer on `pipe` of the held device within `timeout_ms` (0 or less: 30000). 1 when
// the kit reports success (the count moved is not looked at); 0 with no device held, on a
// pipe the active setting lacks ("The pipe number 0x.. does not exist, please try
// again."), or when the transfer failed or timed out.
int USBPipeTransfer(USB_DIRECTION direction, uint32_t pipe, uint8_t *buffer, uint32_t length,
                    int32_t timeout_ms);
int WriteUSB(uint32_t length, const uint8_t *buffer, int32_t timeout_ms);
// A long write (the image) on the OUT pipe as pieces of `piece` bytes, `depth` of them
// queued at once, all within `timeout_ms`; the download's progress is told of each piece
// the device took. 1 on success; 0 as USBPipeTransfer's, the first failed (or timed-out)
// piece ending the write with the pieces after it cancelled.
int WriteUSBPieces(uint32_t length, const uint8_t *buffer, uint32_t piece, uint32_t depth,
                   int32_t timeout_ms);
// The OUT pipe's largest packet, or 0 when the device or the pipe cannot be had.
uint32_t USBWritePacketSize();
int ReadUSB(uint32_t length, uint8_t *buffer, int32_t timeout_ms);

// The IN pipe's largest packet, or 0 when the device or the pipe cannot be had.
uint32_t USBReadPacketSize();

// The console's read over the IN pipe, kept pending while keys go out: one transfer of
// `length` bytes into `buffer` serves the whole console (started on the first call, started
// again on the call after each completion), waited for together with `key` (the console
// keyboard's handle, or NO_WAIT_HANDLE) up to `timeout_ms` (platform::WAIT_FOREVER: no
// limit). 1: the read completed with `*moved` bytes; 0: it failed (ended; the next call
// starts afresh); 2: the keyboard woke first or the time ran out, and the read stays
// pending. A halt of the pipe is cleared and the read started again once; a pipe that halts
// again before it brought anything makes the read fail and counts as lost
// (USBInPipeStalled). `buffer` and `length` must be the same at every call and `buffer`
// stay valid until CancelReadUSB.
int ReadUSBOrKey(uint8_t *buffer, uint32_t length, uint32_t *moved, platform::WaitHandle key,
                 uint32_t timeout_ms);
// Ends a read ReadUSBOrKey left pending.
void CancelReadUSB();

// Ends a console read still pending, stops the kit (its notification thread has ended when
// this returns), forgets the device and closes the attach event; g_usb_opened is 0
// afterwards.
void CloseUSB();

// The system's code of the last failed transfer (platform::usb_kit_last_error() when the kit
// failed it); 0 before any failed, and when the last one was refused before it reached the
// kit (no device held, no such pipe).
int USBFailureCode();

// 1 once the open device has left the bus (detached, or a transfer found no device), or
// its IN pipe stalled for good in the console.
int USBDeviceGone();
// 1 when the link is lost because the IN pipe stalled, the device still on the bus.
int USBInPipeStalled();

// The time limit of one USB bulk write of `length` bytes, all its pieces together: 50 ms,
// and 2 ms more for every whole KiB, so that the write fits a full-speed bus with a wide
// margin; at least 1 s for a write longer than 512 bytes (an image, not a command). On a
// bus that is not local, the bus's round trip more (link/round_trip.h).
int32_t usb_write_timeout_ms(uint32_t length);

struct LinkOps;
// The USB bulk link's table (link/device.h).
extern const LinkOps USB_BULK_LINK;

// Closes the link and forgets everything it kept: a fresh state, as at the start.
void ResetUSBState();
