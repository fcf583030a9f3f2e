// Where the USB board the run holds is: on a bus of this machine's own, or on one that a
// network carries (USB/IP: the board is plugged into another machine, which exports it, and
// this machine's vhci_hcd attaches it). Found from the system's own device information.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct UsbBusPlace {
    std::string bus_path;    // "2-1"; empty when the board was not found
    std::string controller;  // the driver of the bus's host controller ("vhci_hcd")
    bool usbip = false;      // the controller attaches devices of other machines
    // USB/IP, as this machine's attach recorded it: the board's machine, its port, and the
    // board's bus id there. Empty when not known.
    std::string remote_host;
    std::string remote_port;
    std::string remote_busid;
};

// The place of the board `vendor_id`:`product_id` this process holds: among the devices
// with those identifiers (at the -usb-path filter's bus path when one is set) and not
// exported from here (bound to usbip-host), the one with an interface a program has
// claimed, else the first. Roots of the device information, for tests: the system's by
// default. An empty place where the system has no such information (Windows).
UsbBusPlace usb_board_place(uint16_t vendor_id, uint16_t product_id,
                            const std::string &sys_root = "/sys",
                            const std::string &usbip_records = "/var/run/vhci_hcd");

}  // namespace platform
