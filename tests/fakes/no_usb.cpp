// A machine without any USB board: no HID interface is present, and the USB driver kit
// starts fine but never reports a device. For tests that exercise only the serial link
// or the paths where no USB board answers.
#include <new>

#include "platform/hid_device.h"
#include "platform/portable/hid_device_set.h"
#include "platform/usb_kit.h"

namespace platform {

// Stays empty because hid_open below returns null for every path, so no instance is made here.
struct HidDevice {};
// Nothing in these stubs sets the flag to true: it starts false and hid_reset_event only clears
// it, so a wait on an event made here ends as failed.
struct HidEvent {
    bool signalled = false;
};

// An empty set: the walk finds no interface.
HidDeviceSet *hid_get_device_set() {
    // With nothrow, running out of memory gives a null set instead of an exception.
    return new (std::nothrow) HidDeviceSet();
}

HidHandle hid_open(const char *, bool) {
    return nullptr;
}

void hid_close(HidHandle) {}

bool hid_get_attributes(HidHandle, HidAttributes *) {
    return false;
}

bool hid_get_caps(HidHandle, HidCaps *) {
    return false;
}

HidEvent *hid_create_event() {
    return new (std::nothrow) HidEvent();
}

void hid_reset_event(HidEvent *event) {
    if (event != nullptr) {
        event->signalled = false;
    }
}

// Deleting null does nothing, so the result of a failed hid_create_event may be passed in.
void hid_close_event(HidEvent *event) {
    delete event;
}

bool hid_start_write(HidHandle, const uint8_t *, size_t, HidEvent *) {
    return false;
}

size_t hid_write_depth(HidHandle) {
    return 1;
}

bool hid_start_read(HidHandle, uint8_t *, size_t, HidEvent *) {
    return false;
}

// Returns at once whatever the timeout: a null or unsignalled event gives failed, so a caller is
// not held up for I/O that could not start.
HidWait hid_wait_event(HidEvent *event, uint32_t) {
    return event != nullptr && event->signalled ? HidWait::signalled : HidWait::failed;
}

// The second handle is ignored, so its being signalled does not show in the result.
HidWait hid_wait_event_or(HidEvent *event, WaitHandle, uint32_t timeout_ms) {
    return hid_wait_event(event, timeout_ms);
}

void hid_cancel_io(HidHandle) {}

int hid_last_error() {
    return 0;
}

bool hid_device_gone(HidHandle) {
    return false;
}

HidPresence hid_probe(uint16_t, uint16_t) {
    return HidPresence::absent;
}

struct UsbKitDriver {};

// The match and event tables are dropped, so no handler is called through them. Success hands the
// caller a heap object to release with UsbKitUninit; if the allocation fails, *driver is left null
// and the result is an error.
uint32_t UsbKitInit(UsbKitDriverHandle *driver, const UsbKitMatch *, uint32_t,
                    const UsbKitEventTable *, uint32_t) {
    if (driver == nullptr) {
        return USB_KIT_ERROR;
    }
    *driver = new (std::nothrow) UsbKitDriver();
    return *driver != nullptr ? USB_KIT_OK : USB_KIT_ERROR;
}

// Takes ownership of the handle, which must not be used or passed in again; null is harmless.
uint32_t UsbKitUninit(UsbKitDriverHandle driver) {
    delete driver;
    return USB_KIT_OK;
}

uint32_t UsbKitSetInterface(UsbKitDeviceHandle, uint32_t, uint32_t) {
    return USB_KIT_NO_DEVICE;
}

// Clears the output even though it fails, so the caller is not left with a stale pointer.
uint32_t UsbKitGetDeviceInfo(UsbKitDeviceHandle, UsbKitDeviceInfo **info) {
    if (info != nullptr) {
        *info = nullptr;
    }
    return USB_KIT_NO_DEVICE;
}

void UsbKitPutDeviceInfo(UsbKitDeviceInfo *) {}

int usb_kit_last_error() {
    return 0;
}

const char *usb_kit_init_failure() {
    return "";
}

bool UsbKitAccessRefused(UsbKitDriverHandle) {
    return false;
}

uint32_t UsbKitProbe(const UsbKitMatch *, uint32_t) {
    return USB_KIT_ABSENT;
}

bool UsbKitOtherDriver(const UsbKitMatch *, std::string *) {
    return false;
}

// The count is zeroed on failure too, so a caller adding up moved bytes adds 0.
uint32_t UsbKitTransfer(UsbKitDeviceHandle, uint32_t, UsbKitDirection, uint32_t, void *, uint32_t,
                        uint32_t *moved, const uint8_t *, uint32_t) {
    if (moved != nullptr) {
        *moved = 0;
    }
    return USB_KIT_NO_DEVICE;
}

// The progress callback is not called, since no piece is queued.
uint32_t UsbKitWritePieces(UsbKitDeviceHandle, uint32_t, const void *, uint32_t, uint32_t, uint32_t,
                           uint32_t, UsbKitProgress, void *, uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    return USB_KIT_NO_DEVICE;
}

uint32_t UsbKitStartTransfer(UsbKitDeviceHandle, uint32_t, UsbKitDirection, void *, uint32_t,
                             UsbKitPendingTransfer **pending) {
    if (pending != nullptr) {
        *pending = nullptr;
    }
    return USB_KIT_NO_DEVICE;
}

// Reports done without blocking, so a waiting caller goes straight on and gets the no-device
// result from UsbKitEndTransfer or UsbKitTransferResult.
UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *, WaitHandle, uint32_t) {
    return UsbKitWake::done;
}

// Has nothing to free, as UsbKitStartTransfer hands out only null.
uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *, uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    return USB_KIT_NO_DEVICE;
}

uint32_t UsbKitTransferResult(UsbKitPendingTransfer *, uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    return USB_KIT_NO_DEVICE;
}

uint32_t UsbKitRestartTransfer(UsbKitPendingTransfer *) {
    return USB_KIT_NO_DEVICE;
}

uint32_t UsbKitClearHalt(UsbKitDeviceHandle, uint32_t) {
    return USB_KIT_NO_DEVICE;
}

const char *hid_library_failure() {
    return "";
}

}  // namespace platform
