// The USB bus path that alone is considered when a run names one (-usb-path "1-2.3": bus 1,
// port 2 of the root hub, port 3 of the hub there). The USB driver kit and the HID device
// set skip every device at another path, the started image coming back on the bus
// included, so that two runs can each bring up one of two boards of the same kind.
//
// The same check keeps one board to one run (platform/board_lock.h): a device whose board
// another run holds is skipped, and once this run holds a board only its path is
// considered, across the reconnect too.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Empty (the default) considers every device.
void usb_set_bus_path_filter(const std::string &bus_path);
const std::string &usb_bus_path_filter();

// The bus number, "-", and the port numbers from the root hub outwards joined by ".".
std::string usb_bus_path(uint8_t bus, const uint8_t *ports, int port_count);

// True when the filter lets `bus_path` be considered, the run holds no board or holds the
// one there, and no other run holds the board there. A device skipped because another run
// holds it is kept for usb_busy_skipped. Safe on any thread.
bool usb_bus_path_allowed(const std::string &bus_path);

// The board this run holds, by its bus path; empty: none (the default).
void usb_set_held_board(const std::string &bus_path);
std::string usb_held_board();

// The last device skipped because another run holds its board since usb_clear_busy_skip:
// its bus path and that run ("corvell (pid 42)"). False when none was.
bool usb_busy_skipped(std::string *bus_path, std::string *holder);
void usb_clear_busy_skip();

}  // namespace platform
