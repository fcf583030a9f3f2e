/*
 * Copies one stored path at a time into the caller's buffer, chosen by index, and frees the set.
 */
#include "platform/portable/hid_device_set.h"

#include <cstring>

namespace platform {

HidPath hid_get_interface_path(HidDeviceSet *set, size_t index, char *path, size_t capacity) {
    if (set == nullptr || index >= set->paths.size()) {
        return HidPath::none_left;
    }
    // The extra byte holds the terminator, so a 10-character path needs a capacity of 11.
    if (path == nullptr || set->paths[index].size() + 1 > capacity) {
        return HidPath::unusable;
    }
    std::memcpy(path, set->paths[index].c_str(), set->paths[index].size() + 1);
    return HidPath::found;
}

void hid_destroy_device_set(HidDeviceSet *set) {
    delete set;
}

}  // namespace platform
