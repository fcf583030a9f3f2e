// The board model on an emulated USB device: a umockdev testbed in which a sim::Board
// appears as the older pair's boot ROM (vendor-class interface 0, bulk OUT 0x01 / IN
// 0x82) or as a later-family variant (HID interface with interrupt IN and OUT endpoints,
// input and output reports of the board's configured lengths under identifiers 1 and 2),
// with the identifiers of target/target_profile.h. After the start command the device
// drops off the bus once the host has taken the start answer, and comes back at a new
// address as the started image about 1.5 s later (unless the board is told not to).
//
// An unmodified libusb program runs as a child in the testbed, under umockdev's preload;
// its exit status is the result. Typical use in a main():
//
//     sim::usb::reexec_under_preload(argv);   // first thing: returns in the new image
//     ... parse options ...
//     return sim::usb::run_usb_board(config, child_argv, options);
#pragma once

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/record.h"
#include "sim/usb/usbfs_device.h"

namespace sim::usb {

struct UsbBoardOptions {
    // 0: the board is present before the child starts; else it appears this much later.
    int plug_delay_ms = 0;
    // How long after the host took the start answer the device drops off the bus.
    int drop_delay_ms = 100;
    // How long it stays away before it comes back as the started image.
    int replug_delay_ms = 1500;
    // HID: without an interrupt OUT endpoint, output reports travel as SET_REPORT
    // control transfers.
    bool hid_out_endpoint = true;
    // The device is present but unusable (see UsbfsDevice::Refusal): "access" closes its
    // node (effective only for an unprivileged user), "claimed" refuses every claim as
    // when another program holds it, "access-after-start[:MS]" closes only the started
    // image's node (opening it MS ms after it appeared, when given); empty: usable.
    std::string unusable;
    // The child is killed after this many seconds; 0: it may run as long as it likes.
    int child_timeout_s = 0;
    // How fast the bus carries data; the default moves it as fast as the host copies.
    UsbPace pace;
    // When not empty: what the board recorded is written here when the child has ended
    // (sim/record.h).
    std::string record_path;
    // How many boards of the same kind are on the bus, board k (from 1) at root hub port k,
    // that is bus path "1-k". With more than one, board k's record goes to record_path.k.
    int boards = 1;
};

// Re-executes the running program with umockdev's preload library when it is not loaded
// yet; returns at once in the re-executed (or already preloaded) process. Call it before
// anything else in main(), with main's argv.
void reexec_under_preload(char **argv);

// Creates the testbed and the board's device, runs `child` (program and arguments, looked
// up in PATH when it has no slash) until it exits, and tears everything down. Returns the
// child's exit status (128 + signal when it was killed), or 125 when the child could not
// be started or the testbed not made.
int run_usb_board(const BoardConfig &config, const std::vector<std::string> &child,
                  const UsbBoardOptions &options);

}  // namespace sim::usb
