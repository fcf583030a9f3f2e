#include "app/device_listing.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/output.h"
#include "common/printable.h"
#include "link/usb_access.h"
#include "platform/device_list.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"

namespace {

struct KindIds {
    // Points at the profile's own option name; no copy is made.
    const char *name;
    USB_ID id;
};

// The kinds with USB identifiers (all but kelv, which stands for its variants) in table
// order, the order -list names them, with the identifiers in force.
std::vector<KindIds> kinds_in_force() {
    std::vector<KindIds> kinds;
    for (const TARGET_PROFILE &profile : target_profiles()) {
        if (is_older_target(profile.kind) || is_later_variant(profile.kind)) {
            kinds.push_back({profile.option_name, usb_id_of(profile.kind)});
        }
    }
    return kinds;
}

}  // namespace

int print_device_list() {
    out_printf("USB boards:\n");
    std::string failure;
    const std::vector<platform::UsbPresent> present = platform::usb_list_present(&failure);
    int boards = 0;
    // A board this user may not open gets the advice a run would give, once for its kind.
    std::vector<std::string> advice;
    for (const platform::UsbPresent &device : present) {
        for (const KindIds &kind : kinds_in_force()) {
            if (kind.id.vendor_id == device.vendor_id && kind.id.product_id == device.product_id) {
                out_printf("  %-12s %04x:%04x  %s%s\n", printable(device.bus_path).c_str(),
                           device.vendor_id, device.product_id, kind.name,
                           device.may_open ? "" : "  (this user may not open it)");
                ++boards;
                if (!device.may_open) {
                    char ids[16];
                    std::snprintf(ids, sizeof ids, "%04x:%04x", device.vendor_id,
                                  device.product_id);
                    const std::string line =
                        std::string("USB device ") + ids +
                        " is present, but this user may not open it: " +
                        usb_access_advice(kind.id, installed_udev_rule_files());
                    if (std::find(advice.begin(), advice.end(), line) == advice.end()) {
                        advice.push_back(line);
                    }
                }
                break;
            }
        }
    }
    if (!failure.empty()) {
        // Not "none": the bus was not looked at.
        out_printf("  The USB library could not be started: %s.\n", printable(failure).c_str());
    } else if (boards == 0) {
        out_printf("  none\n");
    }
    for (const std::string &line : advice) {
        out_printf("%s\n", line.c_str());
    }
    out_printf("Serial ports:\n");
    const std::vector<platform::SerialPresent> ports = platform::serial_list_present();
    for (const platform::SerialPresent &port : ports) {
        // Names and descriptions come from the system and the devices themselves.
        const std::string option = "-com " + printable(port.com_value);
        out_printf("  %-24s %s%s%s\n", option.c_str(), printable(port.path).c_str(),
                   port.description.empty() ? "" : "  ", printable(port.description).c_str());
    }
    if (ports.empty()) {
        out_printf("  none\n");
    }
    return failure.empty() ? 0 : -1;
}

int print_udev_rule() {
    out_printf(
        "# Access to the boards' boot ROM and started image over USB for the plugdev group\n"
        "# and the user at the seat, for the identifiers in force (corvell -udev-rule).\n");
    std::set<std::pair<uint16_t, uint16_t>> done;
    for (const KindIds &kind : kinds_in_force()) {
        // insert() reports false for a pair already seen, so kinds sharing identifiers give one
        // rule between them.
        if (!done.insert({kind.id.vendor_id, kind.id.product_id}).second) {
            continue;
        }
        // udev compares these attributes as text, and sysfs writes them as four lowercase hex
        // digits, so 0x54 has to appear as "0054".
        out_printf(
            "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", "
            "MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n",
            kind.id.vendor_id, kind.id.product_id);
    }
    return 0;
}
