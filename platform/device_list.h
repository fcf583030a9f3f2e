// What the machine shows of boards and ports, for -list: the USB devices present with
// their bus paths and identifiers, and the serial ports the system has, with the adapter's
// name where the system knows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct UsbPresent {
    std::string bus_path;  // "1-2.3"
    uint16_t vendor_id;
    uint16_t product_id;
    bool may_open = true;  // false when the system refuses this user the device
};

// Every USB device present, in bus path order. None when the system's USB library could
// not be started, with its reason in *failure (in the library's words); *failure is left
// empty when the list could be taken.
std::vector<UsbPresent> usb_list_present(std::string *failure);

struct SerialPresent {
    std::string com_value;    // what -com takes to open it ("7", "/dev/ttyUSB0")
    std::string path;         // the device node or link
    std::string description;  // the adapter's name, where a link leads, or empty
};

// The serial ports a -com value can reach: on POSIX first the COMn entries of the folder
// CORVELL_PORT_DIR names, then the system's ports (/dev/ttyS* with a UART behind them,
// /dev/ttyUSB*, /dev/ttyACM*, /dev/serial/by-id/*), each group sorted by path.
std::vector<SerialPresent> serial_list_present();

}  // namespace platform
