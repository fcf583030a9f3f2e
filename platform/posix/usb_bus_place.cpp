// The board's place from Linux's sysfs: a device's bus is the root hub usbN, whose parent
// is the host controller with its driver; vhci_hcd's status files name the port of each
// attached device, and usbip's attach leaves a record per port of where the device came
// from. Elsewhere (no sysfs) the place stays empty.
#include "platform/usb_bus_place.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/usb_bus_path.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The name of the driver a sysfs entry is bound to, or empty.
std::string driver_of(const fs::path &entry) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry / "driver", error);
    return error ? std::string() : target.filename().string();
}

bool claimed_by_a_program(const fs::path &device, const std::string &name) {
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(device, error)) {
        const std::string child = entry.path().filename().string();
        if (child.rfind(name + ":", 0) == 0 && driver_of(entry.path()) == "usbfs") {
            return true;
        }
    }
    return false;
}

// vhci_hcd's port of the device at `bus_path`: its status files have a line per port,
// "hs  0000 006 003 00010002 0000000000000000 2-1" (the port, its state, ..., the device).
int vhci_port_of(const fs::path &controller, const std::string &bus_path) {
    // Every controller's ports are listed by the first one's files.
    fs::path first = controller;
    const std::string name = controller.filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        first = controller.parent_path() / (name.substr(0, dot) + ".0");
    }
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(first, error)) {
        if (entry.path().filename().string().rfind("status", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string hub, port, state, speed, id, socket, device;
            if (fields >> hub >> port >> state >> speed >> id >> socket >> device &&
                device == bus_path && (hub == "hs" || hub == "ss")) {
                return std::atoi(port.c_str());
            }
        }
    }
    return -1;
}

}  // namespace

UsbBusPlace usb_board_place(uint16_t vendor_id, uint16_t product_id, const std::string &sys_root,
                            const std::string &usbip_records) {
    UsbBusPlace place;
    const fs::path devices = fs::path(sys_root) / "bus/usb/devices";
    char ids[2][8];
    std::snprintf(ids[0], sizeof ids[0], "%04x", vendor_id);
    std::snprintf(ids[1], sizeof ids[1], "%04x", product_id);
    std::vector<std::string> candidates;
    std::string chosen;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(devices, error)) {
        const std::string name = entry.path().filename().string();
        // Devices only: "2-1", "1-2.3"; not interfaces ("2-1:1.0") nor root hubs ("usb2").
        if (name.find(':') != std::string::npos || name.find('-') == std::string::npos ||
            first_line(entry.path() / "idVendor") != ids[0] ||
            first_line(entry.path() / "idProduct") != ids[1] || !usb_bus_path_allowed(name) ||
            driver_of(entry.path()) == "usbip-host") {
            continue;
        }
        candidates.push_back(name);
        if (chosen.empty() && claimed_by_a_program(entry.path(), name)) {
            chosen = name;
        }
    }
    if (chosen.empty() && !candidates.empty()) {
        chosen = *std::min_element(candidates.begin(), candidates.end());
    }
    if (chosen.empty()) {
        return place;
    }
    place.bus_path = chosen;
    // The root hub's parent is the host controller.
    const fs::path root_hub = devices / ("usb" + chosen.substr(0, chosen.find('-')));
    const fs::path controller = fs::canonical(root_hub, error).parent_path();
    if (error) {
        return place;
    }
    place.controller = driver_of(controller);
    place.usbip = place.controller == "vhci_hcd";
    if (!place.usbip) {
        return place;
    }
    const int port = vhci_port_of(controller, chosen);
    if (port >= 0) {
        // "HOST PORT BUSID", as the attach wrote it.
        std::istringstream record(
            first_line(fs::path(usbip_records) / ("port" + std::to_string(port))));
        record >> place.remote_host >> place.remote_port >> place.remote_busid;
    }
    return place;
}

}  // namespace platform
