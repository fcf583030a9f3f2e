// USB devices found by polling the system's device list, as a kit without arrival
// notifications sees them: the system's hardware identifiers read for vendor and product,
// the devices that match told apart from those of the same identifiers that the kit cannot
// drive, and each poll's list compared with the one before it to give arrivals and
// departures in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::usb_presence {

// A present USB device as the device list gives it.
struct Listed {
    std::string path;         // the system's name for the device; stays while it is present
    std::string hardware_id;  // e.g. "USB\VID_15A2&PID_0061&REV_0001"
    std::string service;      // the driver bound to it, e.g. "WinUSB"; empty when none
    unsigned problem = 0;     // the device-setup problem code; 0 when none is known
};

// Problem codes (as the device-setup API numbers them) that say the device has no working
// driver whatever its service reads: not configured, to be reinstalled, or an install that
// failed (Device Manager's "The drivers for this device are not installed. (Code 28)").
constexpr unsigned PROBLEM_NOT_CONFIGURED = 1;
constexpr unsigned PROBLEM_REINSTALL = 18;
constexpr unsigned PROBLEM_FAILED_INSTALL = 28;

// Vendor and product from a hardware identifier ("USB\VID_xxxx&PID_xxxx", any case, any
// rest). false when it has none.
bool parse_hardware_id(const std::string &hardware_id, uint16_t *vendor_id, uint16_t *product_id);

struct Sorted {
    std::vector<std::string> usable;        // paths of matching devices bound to `driver`
    std::vector<std::string> other_driver;  // services of matching devices bound elsewhere;
                                            // empty for one without a working driver
};

// Sorts `listed` for one vendor/product pair and the service name the kit drives
// (compared without case).
Sorted sort(const std::vector<Listed> &listed, uint16_t vendor_id, uint16_t product_id,
            const std::string &driver);

// The devices of one poll compared with those of the poll before.
class Tracker {
  public:
    struct Changes {
        std::vector<std::string> arrived;   // in the order of the new list
        std::vector<std::string> departed;  // in the order they arrived
    };
    Changes update(const std::vector<std::string> &present);
    // Takes a device out of the known ones, so that the next poll reports it as arrived
    // again if it is still there (a device that could not be opened yet).
    void forget(const std::string &path);
    const std::vector<std::string> &present() const { return known_; }

  private:
    std::vector<std::string> known_;
};

}  // namespace platform::usb_presence
