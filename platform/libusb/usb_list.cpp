// The USB part of the device list on libusb: every device of the system's device list with
// its bus path, and whether this user may open it.
#include <libusb.h>

#include <algorithm>

#include "platform/device_list.h"
#include "platform/usb_bus_path.h"

namespace platform {

std::vector<UsbPresent> usb_list_present(std::string *failure) {
    std::vector<UsbPresent> found;
    failure->clear();
    libusb_context *context = nullptr;
    if (const int started = libusb_init(&context); started != LIBUSB_SUCCESS) {
        *failure = libusb_strerror(started);
        return found;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
            continue;
        }
        uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        if (depth <= 0) {
            continue;  // a root hub has no bus path of its own
        }
        // Opening it is the one sure test of access: the node's mode, its ACL and the
        // rules of the system's security modules all count.
        libusb_device_handle *handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened == LIBUSB_SUCCESS) {
            libusb_close(handle);
        }
        found.push_back({usb_bus_path(libusb_get_bus_number(list[i]), ports, depth),
                         descriptor.idVendor, descriptor.idProduct, opened != LIBUSB_ERROR_ACCESS});
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    std::sort(found.begin(), found.end(),
              [](const UsbPresent &a, const UsbPresent &b) { return a.bus_path < b.bus_path; });
    return found;
}

}  // namespace platform
