// What the files of the libusb USB kit share: the kit's and its devices' records, the event
// turn that says which thread handles libusb's events, and the helpers more than one of the
// files uses. Private to platform/libusb/usb_kit_*.cpp.
//
// Each initialised kit owns a libusb context and a notification thread that runs the
// context's event loop, and stands aside while a thread waits for its own transfers and
// handles the events itself (a blocking transfer, a long write, the console's pending read).
// Hotplug callbacks (which libusb runs on whichever thread handles events) only queue
// arrivals and departures; the notification thread opens the devices, builds their
// descriptions and calls the handlers.
//
// A device object handed to the handlers is never freed: after its departure, and after
// UsbKitUninit, it only answers "no device", so that a transfer racing an unplug, or made
// with a handle kept past the kit's end, fails cleanly instead of touching freed memory.
#pragma once

#include <libusb.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/usb_kit.h"

namespace platform {

namespace usb_kit_internal {

// The longest a thread handling events for its own transfer sleeps in libusb at once, so that
// a transfer whose own time limit failed to end it is still looked at now and then.
constexpr int EVENT_SLICE_MS = 100;
// Without hotplug, how often the notification thread compares the device list.
constexpr int POLL_INTERVAL_MS = 200;

// Who handles libusb's events. The kit's notification thread does while no one waits for a
// transfer; a thread that waits for its own transfers takes the turn meanwhile, so that
// their completions are reaped where they are waited for instead of reaped by the
// notification thread and handed over, a wake-up of each thread for every completion.
// Shared by the kit and its devices.
struct EventTurn {
    std::mutex mutex;
    std::condition_variable changed;
    int takers = 0;     // threads handling the events themselves for now
    bool stop = false;  // the kit is ending: the notification thread waits no longer
    // Rounds the notification thread has made (queue taken up, device list looked at) since
    // the kit began; a taker that gives the turn back for one waits for the count to move.
    uint64_t rounds = 0;
    // Set when a hotplug callback queued an arrival or departure, which only the
    // notification thread takes up: a thread that holds the turn for long (the console's
    // read) lets it have a round then.
    std::atomic<bool> notices{false};
    bool polling = false;  // no hotplug: the device list must be looked at now and then
    // The notification thread's state, for the takers: whether it is in libusb's event
    // handling (a taker interrupts it only then) and whether it waits for the turn with no
    // time limit (a taker that gives the turn back wakes it only then).
    bool handling = false;
    bool parked = false;
    bool round_wanted = false;  // a taker lends the turn for one round: no grace before it
};

// How long the notification thread waits, after the turn came back, before it handles the
// events again: a thread that gave the turn back often takes it again at once (the next
// transfer of an exchange), and then finds libusb's events free instead of waiting for the
// notification thread to leave them.
constexpr int TURN_GRACE_MS = 50;

// Holds the event turn for this thread while it lives: the notification thread is asked to
// leave libusb's event handling and waits until the turn is given back.
class TakenTurn {
  public:
    TakenTurn(EventTurn &turn, libusb_context *context);
    ~TakenTurn();
    TakenTurn(const TakenTurn &) = delete;
    TakenTurn &operator=(const TakenTurn &) = delete;

    // Gives the turn to the notification thread for one round (what hotplug queued is taken
    // up, the handlers called), then takes it again.
    void lend_for_round();

  private:
    EventTurn &turn_;
    libusb_context *context_;
};

// The notification thread's side: waits until no one holds the turn (after a grace when
// it came back, or at once when `grace_first`, unless a round was asked for), then counts
// itself as handling the events.
void wait_for_turn(EventTurn &turn, bool grace_first);
// Tells takers waiting for a round that one was made.
void end_round(EventTurn &turn);

}  // namespace usb_kit_internal

struct UsbKitDevice {
    libusb_device *device = nullptr;    // referenced while the object lives
    libusb_context *context = nullptr;  // the kit's context, for transfers' event handling
    std::shared_ptr<usb_kit_internal::EventTurn> turn;  // the kit's
    // Guards `handle` and `claimed`: transfers hold it while they use the handle, so that
    // closing a declined device never pulls the handle from under a transfer.
    std::mutex handle_mutex;
    libusb_device_handle *handle = nullptr;
    int claimed = -1;  // interface claimed by set-interface, or -1
    std::atomic<bool> attached{false};
    std::mutex info_mutex;  // guards info
    UsbKitDeviceInfo info{};

    bool handle_open() const { return handle != nullptr; }
};

namespace usb_kit_internal {

// A device this user could not open, referenced, and how its node looked then: it is tried
// again once the node changes (a rule applied: a new mode or group), or now and then when
// the node cannot be looked at, rather than opened over and over.
struct Refused {
    libusb_device *device = nullptr;
    bool node_known = false;
    struct stat node {};
};

}  // namespace usb_kit_internal

struct UsbKitDriver {
    libusb_context *context = nullptr;
    UsbKitMatch match{};
    UsbKitEventTable events{};
    bool hotplug = false;
    libusb_hotplug_callback_handle hotplug_handle = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::shared_ptr<usb_kit_internal::EventTurn> turn =
        std::make_shared<usb_kit_internal::EventTurn>();

    std::mutex queue_mutex;                              // guards queue
    std::deque<std::pair<libusb_device *, bool>> queue;  // referenced device, arrival

    // Touched by the notification thread only, and by Uninit after it has ended.
    std::vector<std::unique_ptr<UsbKitDevice>> devices;  // every device ever handed out
    std::vector<libusb_device *> polled;                 // polling: matching devices seen
    // Matching devices this user may not open, referenced: tried again now and then, as a
    // udev rule may open them a moment after they appeared.
    std::vector<usb_kit_internal::Refused> refused;
    std::atomic<bool> access_refused{false};
};

namespace usb_kit_internal {

// The kit's result for libusb's; a failure's code is kept as this thread's last one
// (usb_kit_diagnostics.cpp).
uint32_t kit_result(int libusb_result);
// Records why libusb could not start, for usb_kit_init_failure(); "" when it started.
void note_init_failure(const char *words);

// libusb's result for an ended transfer.
int transfer_result(const libusb_transfer *transfer);

// Whether `device` is one `match` names (and the bus path filter allows).
bool device_matches(const UsbKitMatch &match, libusb_device *device);

// The description of `device` with the given interface's alternate setting active, or with
// the chosen interface's setting 0 when `interface_number` is negative.
bool describe(libusb_device *device, int interface_number, int alternate, UsbKitDeviceInfo &out);

}  // namespace usb_kit_internal

}  // namespace platform
