// Owners of the libusb objects the HID and USB kit code take: each gives its object back
// to libusb when the owner goes, so every way out of a function releases what it took.
#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace platform {

struct LibusbFreeDeviceList {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
struct LibusbFreeConfig {
    void operator()(libusb_config_descriptor *config) const {
        libusb_free_config_descriptor(config);
    }
};
struct LibusbFreeTransfer {
    void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
};
struct LibusbCloseHandle {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
struct LibusbExitContext {
    void operator()(libusb_context *context) const { libusb_exit(context); }
};

// The device list unreferences its devices when it goes; a device kept longer needs a
// reference of its own.
using LibusbDeviceList = std::unique_ptr<libusb_device *[], LibusbFreeDeviceList>;
using LibusbConfig = std::unique_ptr<libusb_config_descriptor, LibusbFreeConfig>;
using LibusbTransfer = std::unique_ptr<libusb_transfer, LibusbFreeTransfer>;
using LibusbHandle = std::unique_ptr<libusb_device_handle, LibusbCloseHandle>;
using LibusbContext = std::unique_ptr<libusb_context, LibusbExitContext>;

// The devices present, `count` of them; no list (and a count of 0) when libusb could not
// list them.
inline LibusbDeviceList libusb_devices(libusb_context *context, size_t *count) {
    libusb_device **list = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &list);
    *count = listed > 0 ? static_cast<size_t>(listed) : 0;
    return LibusbDeviceList(listed >= 0 ? list : nullptr);
}

// The descriptor of the device's active configuration, or empty.
inline LibusbConfig libusb_active_config(libusb_device *device) {
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
        return nullptr;
    }
    return LibusbConfig(config);
}

}  // namespace platform
