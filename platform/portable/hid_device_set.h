// The set of present HID interfaces as every implementation of the HID facility keeps it:
// one path string per interface. Enumeration fills `paths`; walking and freeing the set
// (hid_get_interface_path, hid_destroy_device_set) are shared in hid_device_set.cpp.
#pragma once

#include <string>
#include <vector>

#include "platform/hid_device.h"

namespace platform {

struct HidDeviceSet {
    std::vector<std::string> paths;
};

}  // namespace platform
