// Which driver the system has given a board that WinUSB does not have: the service of the
// first present device with the identifiers (empty: it has none, or its install failed or
// was never made), when none of them is WinUSB's (the kit sees only those). Devices
// without a working driver register no device interface: the bus driver's own list of its
// devices finds them.
#include <string>

#include "platform/portable/usb_presence.h"
#include "platform/usb_bus_path.h"
#include "platform/usb_kit.h"
#include "platform/windows/usb_device_list.h"

namespace platform {

bool UsbKitOtherDriver(const UsbKitMatch *match, std::string *driver) {
    if (match == nullptr || driver == nullptr) {
        return false;
    }
    std::vector<usb_presence::Listed> listed;
    for (const auto &devices : {windows_usb::list_present(), windows_usb::list_usb_nodes()}) {
        for (const windows_usb::Device &device : devices) {
            if (usb_bus_path_allowed(device.location)) {
                listed.push_back(device.listed);
            }
        }
    }
    const usb_presence::Sorted sorted =
        usb_presence::sort(listed, match->vendor_id, match->product_id, "WinUSB");
    if (!sorted.usable.empty() || sorted.other_driver.empty()) {
        return false;
    }
    *driver = sorted.other_driver.front();
    return true;
}

}  // namespace platform
