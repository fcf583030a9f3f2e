// The board model as a real USB device: a configfs gadget on one of the kernel's USB
// device controllers, so that the host on the other end (the same machine through
// dummy_hcd, or a PC on a cable to a single-board computer in gadget mode) enumerates it
// with its own USB stack and drivers.
//
// The older pair appear as their boot ROM's vendor-class interface 0 with bulk OUT 0x01
// and bulk IN 0x82, served through FunctionFS; the later family as a HID interface of
// the kernel's f_hid function with the board's report descriptor, or, without an
// interrupt OUT endpoint, as a HID interface on FunctionFS, which holds each SET_REPORT
// until the board has read it (f_hid keeps only the last one). Both carry the ROM's
// vendor and product identifiers. After the start command the device leaves the bus once
// the host has taken the last answer and comes back about 1.5 s later as the started
// image, with the same identifiers (unless the board is told not to come back).
//
// Linux only; needs root, configfs with the gadget functions, and a free controller.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "sim/board.h"

namespace sim::gadget {

struct GadgetOptions {
    // The controller to use (a name in /sys/class/udc); empty: the first free one.
    std::string udc;
    // HID: without an interrupt OUT endpoint, output reports come as SET_REPORT requests.
    bool hid_out_endpoint = true;
    // How long after the host took the start answer the device leaves the bus, and how
    // long it stays away.
    int drop_delay_ms = 100;
    int replug_delay_ms = 1500;
    // USB bulk: how many unused bulk endpoints are declared before the real OUT and before
    // the real IN endpoint. A controller hands out its endpoints in its own order, and the
    // fillers take those before 0x01 and 0x82. -1: the known layout of the controller.
    int out_fillers = -1;
    int in_fillers = -1;
};

class GadgetTransport {
  public:
    // `board` must outlive the transport.
    GadgetTransport(Board *board, const GadgetOptions &options);
    ~GadgetTransport();
    GadgetTransport(const GadgetTransport &) = delete;
    GadgetTransport &operator=(const GadgetTransport &) = delete;

    // Sets the gadget up and binds it: the device is on the bus. false with a reason a
    // person can act on in `error`; nothing is left behind then.
    bool start(std::string *error);
    // Takes the device off the bus and removes every configfs entry and mount it made.
    // Safe to call twice.
    void stop();

    // Waits up to `timeout_ms` for the host to configure the device (the controller's
    // state "configured"): until then no program on the host can open it. false on time.
    bool wait_configured(int timeout_ms) const;

    // The controller in use, once started.
    std::string udc() const;
    // Times the device appeared on the bus and left it.
    int plugs() const;
    int unplugs() const;

    // HID: has the board send one input report of zeros (report 1) outside the ROM's
    // dialogue, when it can. Safe to call from a signal handler.
    static void request_idle_report();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace sim::gadget
