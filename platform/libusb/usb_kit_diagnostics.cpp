// The libusb USB kit's diagnostics: why a call failed (the system's code, libusb's words for
// a failed start), whether a matching device refused this user, and the look at the bus
// that tells an absent device from one this program cannot use.
#include <libusb.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/libusb/libusb_errors.h"
#include "platform/libusb/usb_kit_internal.h"
#include "platform/usb_kit.h"

namespace platform {

using namespace usb_kit_internal;

namespace {

// The system's code of this thread's last failed call, for usb_kit_last_error().
thread_local int t_last_error = 0;
// libusb's words for why the last start of the library failed; empty when it started.
thread_local const char *t_init_failure = "";

}  // namespace

// The kit's result for libusb's; a failure's code is kept as the last one.
uint32_t usb_kit_internal::kit_result(int libusb_result) {
    if (libusb_result != LIBUSB_SUCCESS) {
        t_last_error = errno_of_libusb(libusb_result);
    }
    switch (libusb_result) {
        case LIBUSB_SUCCESS:
            return USB_KIT_OK;
        case LIBUSB_ERROR_TIMEOUT:
            return USB_KIT_TIMEOUT;
        case LIBUSB_ERROR_NO_DEVICE:
            return USB_KIT_NO_DEVICE;
        case LIBUSB_ERROR_PIPE:
            return USB_KIT_STALL;
        default:
            return USB_KIT_ERROR;
    }
}

void usb_kit_internal::note_init_failure(const char *words) {
    t_init_failure = words;
}

int usb_kit_last_error() {
    return t_last_error;
}

const char *usb_kit_init_failure() {
    return t_init_failure;
}

bool UsbKitAccessRefused(UsbKitDriverHandle driver) {
    return driver != nullptr && driver->access_refused.load();
}

uint32_t UsbKitProbe(const UsbKitMatch *match, uint32_t interface_number) {
    if (match == nullptr) {
        return USB_KIT_ABSENT;
    }
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        return USB_KIT_ABSENT;
    }
    uint32_t found = USB_KIT_ABSENT;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count && found != USB_KIT_PRESENT; ++i) {
        if (!device_matches(*match, list[i])) {
            continue;
        }
        libusb_device_handle *handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened != LIBUSB_SUCCESS) {
            found = opened == LIBUSB_ERROR_ACCESS ? USB_KIT_NO_ACCESS : found;
            continue;
        }
        libusb_set_auto_detach_kernel_driver(handle, 1);
        const int number = static_cast<int>(interface_number);
        const int claimed = libusb_claim_interface(handle, number);
        if (claimed == LIBUSB_SUCCESS) {
            libusb_release_interface(handle, number);
            found = USB_KIT_PRESENT;
        } else if (claimed == LIBUSB_ERROR_BUSY) {
            found = USB_KIT_CLAIMED;
        } else if (claimed == LIBUSB_ERROR_ACCESS) {
            found = USB_KIT_NO_ACCESS;
        }
        libusb_close(handle);
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    return found;
}

// libusb takes a device from the kernel's driver itself: no driver stands in the way.
bool UsbKitOtherDriver(const UsbKitMatch *, std::string *) {
    return false;
}

}  // namespace platform
