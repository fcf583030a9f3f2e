/*
 * Builds bus path strings and holds one process-wide filter to check them against; while it is
 * empty, every path is allowed.
 */
#include "platform/usb_bus_path.h"

namespace platform {

namespace {

std::string &filter() {
    static std::string value;
    return value;
}

}  // namespace

void usb_set_bus_path_filter(const std::string &bus_path) {
    filter() = bus_path;
}

const std::string &usb_bus_path_filter() {
    return filter();
}

std::string usb_bus_path(uint8_t bus, const uint8_t *ports, int port_count) {
    std::string path = std::to_string(bus) + "-";
    // Bus 1 with ports 2 and 4 gives "1-2.4".
    for (int i = 0; i < port_count; ++i) {
        path += (i > 0 ? "." : "") + std::to_string(ports[i]);
    }
    return path;
}

bool usb_bus_path_allowed(const std::string &bus_path) {
    // A whole-string match: "1-2" does not admit "1-2.4".
    return filter().empty() || filter() == bus_path;
}

}  // namespace platform
