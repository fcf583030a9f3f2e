/*
 * Picks one sentence of advice for a board the user may not open, judged by the udev rule files on
 * disk. usb_access_advice tries the given paths in order, and the first file that opens settles
 * the answer through covers(), which tests it line by line with line_has(). Nothing is kept
 * between calls, so a rule installed meanwhile is seen by the next one.
 */
#include "link/usb_access.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The rule's own identifier test: ATTR{idVendor}=="vvvv" (ATTRS too), lower case hex.
bool line_has(const std::string &line, const char *attribute, uint16_t value) {
    char wanted[32];
    // Zero-padded to four digits: 0x12a as idProduct gives {idProduct}=="012a", 19 characters,
    // which fits the buffer.
    std::snprintf(wanted, sizeof wanted, "{%s}==\"%04x\"", attribute, value);
    return line.find(wanted) != std::string::npos;
}

// Whether a rule line of `text` gives access to `id`: its vendor, and its product or none.
bool covers(const std::string &text, const USB_ID &id) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(" \t");
        // The npos test comes first because a blank line has no character to index.
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        // Both identifiers must match on the same line; a vendor-only line covers all its
        // products.
        if (line_has(line, "idVendor", id.vendor_id) &&
            (line.find("{idProduct}") == std::string::npos ||
             line_has(line, "idProduct", id.product_id))) {
            return true;
        }
    }
    return false;
}

const char *const INSTALL_RULE =
    "corvell -udev-rule | sudo tee /etc/udev/rules.d/60-corvell.rules && sudo udevadm "
    "control --reload";

}  // namespace

std::vector<std::string> installed_udev_rule_files() {
    return {"/etc/udev/rules.d/60-corvell.rules", "/usr/lib/udev/rules.d/60-corvell.rules"};
}

std::string usb_access_advice(const USB_ID &id, const std::vector<std::string> &rule_files) {
    for (const std::string &path : rule_files) {
        std::ifstream in(path);
        if (!in) {
            continue;
        }
        // udev reads only the first of the files of one name: it alone counts.
        std::ostringstream text;
        // An empty file leaves the text empty, so it counts as not covering the board.
        text << in.rdbuf();
        if (!covers(text.str(), id)) {
            return "the installed udev rule " + path +
                   " does not cover these identifiers (set in ids.conf or CORVELL_IDS): "
                   "install corvell -udev-rule's output in its place (" +
                   INSTALL_RULE + "), then plug the board in again.";
        }
        return "the udev rule " + path +
               " gives it to the plugdev group and to the user at the seat: add your user to "
               "plugdev (sudo usermod -aG plugdev $USER, then log in again) or run corvell "
               "in the seat's own session, then plug the board in again.";
    }
    // Also reached when the list is empty.
    return std::string("no udev rule for it is installed; install one (") + INSTALL_RULE +
           "), then plug the board in again.";
}
