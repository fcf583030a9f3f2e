// Windows has no USB/IP host controller of its own that the tool knows: every bus counts as
// local, and a remote one is named with -link-delay.
#include "platform/usb_bus_place.h"

namespace platform {

UsbBusPlace usb_board_place(uint16_t, uint16_t, const std::string &, const std::string &) {
    return {};
}

}  // namespace platform
