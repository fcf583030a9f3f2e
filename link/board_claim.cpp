/*
 * Picks one USB board for the run and keeps it until the release. A claim walks the devices
 * present, narrows them by identifier and by the bus path filter, and tries each one's lock until
 * one is taken. The path of that board is then stored in the platform layer, where later claims
 * find it. The release clears the stored path and lets go of the locks, so it belongs after the
 * last use of the board.
 */
#include "link/board_claim.h"

#include <vector>

#include "platform/board_lock.h"
#include "platform/device_list.h"
#include "platform/usb_bus_path.h"

namespace {

std::string busy_text(const std::string &bus_path, const std::string &holder) {
    return "The board at bus path " + bus_path + " is busy: held by " + holder +
           ". Wait for that run to end (-wait-board waits for it), or name another board with "
           "-usb-path.";
}

bool wanted(const platform::UsbPresent &device, const USB_ID *ids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (device.vendor_id == ids[i].vendor_id && device.product_id == ids[i].product_id) {
            return true;
        }
    }
    return false;
}

}  // namespace

BoardClaim claim_usb_board(const USB_ID *ids, size_t count, std::string *busy_line) {
    // A further claim while a board is held ends here, without listing devices or touching
    // `busy_line`.
    if (!platform::usb_held_board().empty()) {
        return BoardClaim::held;
    }
    bool busy = false;
    const std::string &only = platform::usb_bus_path_filter();
    std::string failure;  // a list that cannot be had is an empty one: the open says why
    for (const platform::UsbPresent &device : platform::usb_list_present(&failure)) {
        if (!wanted(device, ids, count) || (!only.empty() && device.bus_path != only)) {
            continue;
        }
        std::string holder;
        switch (platform::board_lock_take(device.bus_path, &holder)) {
            case platform::BoardLockTake::taken:
                platform::usb_set_held_board(device.bus_path);
                return BoardClaim::held;
            case platform::BoardLockTake::busy:
                // Only the first busy board is named. Its line stays written even if a later board
                // is taken, so it counts only when the result is busy.
                if (!busy) {
                    *busy_line = busy_text(device.bus_path, holder);
                }
                busy = true;
                break;
            case platform::BoardLockTake::failed:
                // No lock can be had here: the board is used as it was before there were any.
                break;
        }
    }
    return busy ? BoardClaim::busy : BoardClaim::none;
}

bool busy_board_skipped(std::string *busy_line) {
    std::string bus_path;
    std::string holder;
    if (!platform::usb_busy_skipped(&bus_path, &holder)) {
        return false;
    }
    *busy_line = busy_text(bus_path, holder);
    return true;
}

void clear_busy_skip() {
    platform::usb_clear_busy_skip();
}

void release_usb_board() {
    // While this path stands, claim_usb_board answers held without taking a lock.
    platform::usb_set_held_board("");
    platform::usb_clear_busy_skip();
    platform::board_lock_release_all();
}
