// What the USB driver kits do alike with their device objects, whatever the system below:
// the look whether a device can be used, the copy of its description handed to a caller, the
// lock a call that uses the handle takes, and the openings of the transfer calls. A kit's device
// object has `attached` (an atomic bool, false once the device has gone), `info` (its description)
// and `handle_open()` (whether the system's handle is there); the kit names the mutex that guards
// each.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>

#include "platform/usb_kit.h"

namespace platform::usb_kit_shared {

// A device a call may use: handed out and still attached.
template <typename Device>
bool is_attached(const Device *device) {
    return device != nullptr && device->attached.load();
}

// UsbKitGetDeviceInfo: a copy of the description, taken under `guard`, for the caller to
// give back with UsbKitPutDeviceInfo.
template <typename Device>
uint32_t copy_device_info(Device *device, std::mutex Device::*guard, UsbKitDeviceInfo **info) {
    if (info == nullptr) {
        return USB_KIT_ERROR;
    }
    *info = nullptr;
    if (!is_attached(device)) {
        return USB_KIT_NO_DEVICE;
    }
    auto *copy = new (std::nothrow) UsbKitDeviceInfo();
    if (copy == nullptr) {
        return USB_KIT_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(device->*guard);
        *copy = device->info;
    }
    *info = copy;
    return USB_KIT_OK;
}

// `guard` taken for an attached device whose handle is open, for a call that uses the
// handle. A lock that owns nothing means the device is not there.
template <typename Device>
std::unique_lock<std::mutex> lock_open(Device *device, std::mutex Device::*guard) {
    if (!is_attached(device)) {
        return {};
    }
    std::unique_lock<std::mutex> lock(device->*guard);
    if (!device->handle_open()) {
        return {};
    }
    return lock;
}

// The opening of a blocking transfer: `*moved` (when given) cleared, then the device locked
// as lock_open does, and held for the whole transfer so that no close pulls the handle from
// under it.
template <typename Device>
std::unique_lock<std::mutex> lock_for_transfer(Device *device, std::mutex Device::*guard,
                                               uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    return lock_open(device, guard);
}

// The opening of UsbKitStartTransfer: `*pending` cleared; USB_KIT_OK to go on, else the
// call's result.
template <typename Device, typename Pending>
uint32_t begin_start(const Device *device, Pending **pending) {
    if (pending == nullptr) {
        return USB_KIT_ERROR;
    }
    *pending = nullptr;
    return is_attached(device) ? USB_KIT_OK : USB_KIT_NO_DEVICE;
}

// The opening of UsbKitEndTransfer and UsbKitTransferResult: `*moved` (when given) cleared;
// false when there is no transfer to answer for.
template <typename Pending>
bool begin_result(const Pending *pending, uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    return pending != nullptr;
}

}  // namespace platform::usb_kit_shared
