// Device-list polling: see the header.
#include "platform/portable/usb_presence.h"

#include <algorithm>
#include <cctype>

namespace platform::usb_presence {
namespace {

// The cast to unsigned char matters: toupper is undefined for a negative value other than EOF,
// which a plain char can hold.
std::string upper(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The four hex digits after `key` in `text`.
bool hex4_after(const std::string &text, const std::string &key, uint16_t *value) {
    const size_t at = text.find(key);
    // Also rules out a text that ends too early, so the loop below can index four characters
    // without a further check.
    if (at == std::string::npos || at + key.size() + 4 > text.size()) {
        return false;
    }
    uint32_t result = 0;
    for (size_t i = at + key.size(); i < at + key.size() + 4; ++i) {
        const char c = text[i];
        // Lower-case digits are refused, so the text must have gone through upper() first, as
        // parse_hardware_id does.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        // Each digit shifts the earlier ones up by four bits: "15A2" goes 0x1, 0x15, 0x15A,
        // 0x15A2.
        result = result * 16 + static_cast<uint32_t>(digit);
    }
    *value = static_cast<uint16_t>(result);
    return true;
}

}  // namespace

bool parse_hardware_id(const std::string &hardware_id, uint16_t *vendor_id, uint16_t *product_id) {
    const std::string id = upper(hardware_id);
    if (id.rfind("USB\\", 0) != 0) {
        return false;
    }
    uint16_t vendor = 0;
    uint16_t product = 0;
    // Both numbers go to locals first, so the caller's values stay untouched unless both are
    // found.
    if (!hex4_after(id, "VID_", &vendor) || !hex4_after(id, "&PID_", &product)) {
        return false;
    }
    *vendor_id = vendor;
    *product_id = product;
    return true;
}

Sorted sort(const std::vector<Listed> &listed, uint16_t vendor_id, uint16_t product_id,
            const std::string &driver) {
    Sorted result;
    const std::string wanted = upper(driver);
    for (const Listed &device : listed) {
        uint16_t vendor = 0;
        uint16_t product = 0;
        if (!parse_hardware_id(device.hardware_id, &vendor, &product) || vendor != vendor_id ||
            product != product_id) {
            continue;
        }
        // Tested before the service name: a device with problem 28 counts as having no driver even
        // when its service matches the wanted one.
        const bool no_driver = device.problem == PROBLEM_NOT_CONFIGURED ||
                               device.problem == PROBLEM_REINSTALL ||
                               device.problem == PROBLEM_FAILED_INSTALL;
        if (no_driver) {
            result.other_driver.push_back("");
        } else if (upper(device.service) == wanted) {
            result.usable.push_back(device.path);
        } else {
            result.other_driver.push_back(device.service);
        }
    }
    return result;
}

// With A, B, C known and C, D, A present, B departs, D arrives, and the known list becomes A, C,
// D.
Tracker::Changes Tracker::update(const std::vector<std::string> &present) {
    Changes changes;
    for (const std::string &path : known_) {
        if (std::find(present.begin(), present.end(), path) == present.end()) {
            changes.departed.push_back(path);
        }
    }
    std::vector<std::string> next;
    // Survivors are copied in their old order, not that of the new list, which keeps later
    // departures in order of arrival.
    for (const std::string &path : known_) {
        if (std::find(present.begin(), present.end(), path) != present.end()) {
            next.push_back(path);
        }
    }
    for (const std::string &path : present) {
        // The search is in `next`, which grows as the loop runs, so a path listed twice in one
        // poll arrives once.
        if (std::find(next.begin(), next.end(), path) == next.end()) {
            changes.arrived.push_back(path);
            next.push_back(path);
        }
    }
    known_ = std::move(next);
    return changes;
}

void Tracker::forget(const std::string &path) {
    // A forgotten device that is gone by the next poll is not reported as departed, since update()
    // compares against this list alone.
    known_.erase(std::remove(known_.begin(), known_.end(), path), known_.end());
}

}  // namespace platform::usb_presence
