/*
 * Decides by bus path whether a USB board may be used: the filter is asked first, then the board
 * this process holds, then the lock another process may have on it. A refusal on that last ground
 * is kept with its path and holder, for a later call to report, until it is cleared.
 */
#include "platform/usb_bus_path.h"

#include <mutex>

#include "platform/board_lock.h"

namespace platform {

namespace {

std::string &filter() {
    static std::string value;
    return value;
}

// The kit's notification thread asks while the run's thread sets the board it holds.
struct Claim {
    std::mutex mutex;
    std::string held;
    bool busy_skipped = false;
    std::string busy_path;
    std::string busy_holder;
};

Claim &claim() {
    static Claim value;
    return value;
}

}  // namespace

void usb_set_bus_path_filter(const std::string &bus_path) {
    filter() = bus_path;
}

const std::string &usb_bus_path_filter() {
    return filter();
}

// Bus 1 with ports {2, 3} gives "1-2.3"; the dot goes only between ports.
std::string usb_bus_path(uint8_t bus, const uint8_t *ports, int port_count) {
    std::string path = std::to_string(bus) + "-";
    for (int i = 0; i < port_count; ++i) {
        path += (i > 0 ? "." : "") + std::to_string(ports[i]);
    }
    return path;
}

bool usb_bus_path_allowed(const std::string &bus_path) {
    if (!filter().empty() && filter() != bus_path) {
        return false;
    }
    Claim &c = claim();
    {
        // This scope ends before the lock file is looked at, so the mutex is not held during file
        // system calls.
        std::lock_guard<std::mutex> lock(c.mutex);
        // Once a board is held, the answer is settled here: that board alone passes, and no busy
        // skip is recorded for the others.
        if (!c.held.empty()) {
            return c.held == bus_path;
        }
    }
    std::string holder;
    if (!board_lock_held_elsewhere(bus_path, &holder)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    // A later refusal overwrites an earlier one, so only the last busy board is named.
    c.busy_skipped = true;
    c.busy_path = bus_path;
    c.busy_holder = holder;
    return false;
}

void usb_set_held_board(const std::string &bus_path) {
    std::lock_guard<std::mutex> lock(claim().mutex);
    claim().held = bus_path;
}

std::string usb_held_board() {
    std::lock_guard<std::mutex> lock(claim().mutex);
    return claim().held;
}

// With no skip recorded, both outputs are left as the caller had them.
bool usb_busy_skipped(std::string *bus_path, std::string *holder) {
    std::lock_guard<std::mutex> lock(claim().mutex);
    if (claim().busy_skipped) {
        *bus_path = claim().busy_path;
        *holder = claim().busy_holder;
    }
    return claim().busy_skipped;
}

void usb_clear_busy_skip() {
    std::lock_guard<std::mutex> lock(claim().mutex);
    claim().busy_skipped = false;
}

}  // namespace platform
