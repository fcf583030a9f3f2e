// What to tell a user whose board is on the bus but may not be opened by them: which udev
// rule gives access (the one installed, when it covers the board's identifiers) and what
// the user still needs (the plugdev group or the seat), or how to install one.
#pragma once

#include <string>
#include <vector>

#include "target/usb_ids.h"

// The rule files looked at, in udev's order of precedence (/etc before /usr/lib).
std::vector<std::string> installed_udev_rule_files();

// The advice after "... is present, but this user may not open it: ", for a device with
// `id`, given the rule files to look at (installed_udev_rule_files() outside tests). One
// sentence, ending with a full stop.
std::string usb_access_advice(const USB_ID &id, const std::vector<std::string> &rule_files);
