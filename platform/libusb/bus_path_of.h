// The bus path of a libusb device, for the -usb-path filter of the USB kit and HID set and
// the boards' locks.
#pragma once

#include <libusb.h>

#include <string>

#include "platform/usb_bus_path.h"

namespace platform {

inline std::string bus_path_of(libusb_device *device) {
    uint8_t ports[8] = {};
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    return depth > 0 ? usb_bus_path(libusb_get_bus_number(device), ports, depth) : std::string();
}

// True when the filter lets `device` be considered (asked for every device: the check also
// skips a board another run holds).
inline bool bus_path_allowed(libusb_device *device) {
    return usb_bus_path_allowed(bus_path_of(device));
}

}  // namespace platform
