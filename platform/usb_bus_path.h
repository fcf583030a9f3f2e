// The USB bus path that alone is considered when a run names one (-usb-path "1-2.3": bus 1,
// port 2 of the root hub, port 3 of the hub there). The USB driver kit and the HID device
// set skip every device at another path, the started image coming back on the bus
// included, so that two runs can each bring up one of two boards of the same kind.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Empty (the default) considers every device.
void usb_set_bus_path_filter(const std::string &bus_path);
const std::string &usb_bus_path_filter();

// The bus number, "-", and the port numbers from the root hub outwards joined by ".".
std::string usb_bus_path(uint8_t bus, const uint8_t *ports, int port_count);

// True when no filter is set or `bus_path` is the one the filter names.
bool usb_bus_path_allowed(const std::string &bus_path);

}  // namespace platform
