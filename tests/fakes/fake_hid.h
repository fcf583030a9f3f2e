// HID interfaces for in-process tests, behind platform/hid_device.h. A test installs
// devices with their vendor/product identifiers and report lengths; a device is backed by
// a sim::Board (output reports go to the board, its input reports come back) or, without a
// board, by input reports the test queues. Every output report is recorded. A read with
// no input waiting times out on virtual time (tests/fakes/fake_time.h).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {
class Board;
}

namespace fake_hid {

struct DeviceSpec {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    // Report lengths as the caps report them (identifier byte included). 0 takes the
    // board's configured lengths, or 65 without a board.
    uint16_t input_report_length = 0;
    uint16_t output_report_length = 0;
    sim::Board *board = nullptr;         // not owned; must outlive the device
    bool unusable_path = false;          // its path in the set is too long to be taken
    bool refuse_probe_open = false;      // hid_open(path, false) fails
    bool refuse_async_open = false;      // hid_open(path, true) fails
    bool refuse_caps = false;            // hid_get_caps fails
    bool writes_never_complete = false;  // output reports stay pending until cancelled
};

// Removes every device, forgets every record. Handles still open stay harmless.
void reset();

// Adds a device to the set of present interfaces; returns its index in that set.
int install(const DeviceSpec &spec);
// Takes a device off the set; open handles fail their next transfer.
void remove(int device);

// Queues one input report (identifier byte first) that a read returns before any of the
// board's.
void queue_input(int device, const std::vector<uint8_t> &report);

// Every output report that completed on the device, whole (identifier byte first).
std::vector<std::vector<uint8_t>> output_reports(int device);
// Transfers started and cancelled on the device.
int reads_started(int device);
int cancels(int device);
// Handles of the device not closed yet.
int open_handles(int device);

}  // namespace fake_hid
