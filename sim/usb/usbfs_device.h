// One emulated USB device in a umockdev testbed, as a libusb program sees it through
// usbfs: a sysfs record with its descriptors, a /dev/bus/usb node, and the usbfs ioctls
// (URB submit / reap / discard, claims, alternate settings, capabilities) answered here.
// What the device does is up to its owner: control requests and OUT data go to the
// handlers below, IN data is queued per endpoint with queue_in().
//
// The process must run under umockdev's preload (see usb_board.h): only then do the
// "add" and "remove" uevents that libusb's hotplug needs reach the testbed.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::usb {

struct ControlSetup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

struct UsbfsHandlers {
    // A control request on endpoint 0. IN: write up to setup.length bytes into `data` and
    // return the count; OUT: `data` holds setup.length bytes. A negative errno fails the
    // request (-EPIPE is a stall).
    std::function<int(const ControlSetup &setup, uint8_t *data)> control;
    // Data the host sent on a bulk or interrupt OUT endpoint, one call per URB. false when
    // the device did not take all of it: the URB then stays pending (the endpoint keeps
    // refusing, as a device that stops taking data does) until cancelled or unplugged.
    std::function<bool(uint8_t endpoint, const uint8_t *data, size_t length)> data_out;
    // Called after the host reaped an IN URB that carried data.
    std::function<void(uint8_t endpoint)> data_in_taken;
    // Called after the host cleared the halt of an endpoint (CLEAR_HALT).
    std::function<void(uint8_t endpoint)> halt_cleared;
};

// How fast the device moves data. Zero values leave a kind of endpoint unpaced: its URBs
// complete as fast as the host reaps them.
struct UsbPace {
    // Bulk URBs, both directions, share the bus: each completes after its length at this
    // rate, once the bulk URBs before it have.
    double bulk_bytes_per_second = 0;
    // Interrupt URBs complete at most one per endpoint per interval (a frame or microframe).
    std::chrono::microseconds interrupt_interval{0};
    // What the device reports as its speed and bulk packet size.
    bool high_speed = true;
    // Every URB ends no sooner than this after the host queued it, and an IN URB no sooner
    // than half of it after its data was there: a bus reached over a network (USB/IP), on
    // which queued URBs travel together.
    std::chrono::microseconds round_trip{0};
    // At most this many bytes in one bulk IN URB (0: as many as it has room for): a device
    // that sends each piece of its output as a short packet of its own.
    size_t bulk_in_packet = 0;
};

// The paces of a USB bus: full speed (about 1 MB/s, a 1 ms frame) and high speed (about
// 35 MB/s, a 125 us microframe).
UsbPace full_speed_pace();
UsbPace high_speed_pace();

class UsbfsDevice {
  public:
    // `descriptors`: the device descriptor followed by the configuration descriptor, as
    // the sysfs "descriptors" attribute holds them.
    // `port`: the root hub port it hangs on, which makes its bus path "bus-port".
    UsbfsDevice(UMockdevTestbed *testbed, int bus, int port, int address,
                std::vector<uint8_t> descriptors, UsbfsHandlers handlers, UsbPace pace = {});
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice &) = delete;
    UsbfsDevice &operator=(const UsbfsDevice &) = delete;

    // Adds the device: sysfs record, device node, ioctl handler, "add" uevent.
    void plug();
    // Takes it away: pending URBs fail, new requests get ENODEV, "remove" uevent.
    void unplug();
    bool present() const;

    // Data the device returns on the next IN transfers of `endpoint` (0x8N). On a bulk
    // endpoint the chunks form a byte stream; an interrupt URB takes one chunk (or the
    // part of it that fits, the rest following in the next URB).
    void queue_in(uint8_t endpoint, const uint8_t *data, size_t length);
    // True when nothing waits in the IN queues.
    bool in_queues_empty() const;
    // Halts (stalls) an IN endpoint: its URBs, pending and new, fail with EPIPE as on a
    // real device until the host clears the halt.
    void halt(uint8_t endpoint);

    int address() const { return address_; }

    // Bulk and interrupt OUT transfers and control requests with data to the device that
    // the host has queued and not yet reaped: those still on their way, those the device
    // refused for now, and those done but not taken back.
    size_t out_transfers_in_flight() const;
    // The most bulk and interrupt IN transfers the host had queued at once, not yet reaped.
    // Takes no lock.
    size_t most_in_transfers_in_flight() const;

    // Makes the device present but unusable, as a host program finds it when its user may
    // not open the node (access) or another program has claimed the interfaces (claimed).
    enum class Refusal { none, access, claimed };
    void set_refusal(Refusal refusal) { refusal_ = refusal; }
    // With Refusal::access: the node opens to everyone this long after the plug (0: never).
    void set_access_after_ms(int ms) { access_after_ms_ = ms; }

  private:
    struct Urb;
    using Clock = std::chrono::steady_clock;
    // An URB whose data has moved but whose completion waits for the bus's pace.
    struct Delayed {
        Urb *urb;
        Clock::time_point due;
        int actual_length;
    };

    static gboolean on_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self);
    void handle_ioctl(UMockdevIoctlClient *client);
    void submit(UMockdevIoctlClient *client, UMockdevIoctlData *argument);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *argument);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *argument);
    int claim(UMockdevIoctlClient *client, unsigned interface_number, bool release);
    void progress();
    void update_readiness();
    void complete(Urb *urb, int status, int actual_length);
    // Completes `urb` now, or once the bus's pace allows when it is paced.
    void complete_paced(Urb *urb, int actual_length);
    void finish_delayed(const Delayed &delayed);
    Clock::time_point round_trip_due(const Urb *urb) const;
    void pace_thread();
    void drop_urb(Urb *urb);
    bool endpoint_exists(uint8_t endpoint) const;
    void parse_configuration();

    UMockdevTestbed *testbed_;
    UMockdevIoctlBase *ioctl_base_ = nullptr;
    int bus_;
    int address_;
    std::vector<uint8_t> descriptors_;
    UsbfsHandlers handlers_;
    std::string syspath_;
    std::string devnode_;
    std::string record_;

    // Everything below is guarded by mutex_. The URB memory is touched only on umockdev's
    // ioctl thread, which also runs the handlers.
    mutable std::recursive_mutex mutex_;
    bool present_ = false;
    Refusal refusal_ = Refusal::none;
    int access_after_ms_ = 0;
    std::thread access_opener_;
    bool ready_ = false;
    int pty_master_ = -1;
    int pty_slave_ = -1;
    std::deque<Urb *> pending_;    // IN URBs waiting for data
    std::deque<Urb *> done_;       // URBs the host may reap
    std::deque<Delayed> delayed_;  // URBs completing when their time is due
    std::deque<Urb *> held_;       // OUT URBs the device did not take
    size_t out_in_flight_ = 0;     // see out_transfers_in_flight()
    size_t in_in_flight_ = 0;      // IN transfers queued, not reaped
    // Read without the lock: the board's own lock may be held by whoever asks.
    std::atomic<size_t> most_in_in_flight_{0};
    UsbPace pace_;
    Clock::time_point bulk_free_at_{};
    std::map<uint8_t, Clock::time_point> next_interrupt_slot_;
    // Wakes the node's readiness when a delayed URB becomes due.
    std::condition_variable_any pace_cv_;
    bool pace_stop_ = false;
    std::thread pacer_;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> in_queues_;
    std::map<uint8_t, bool> halted_;                   // endpoint -> halted
    std::map<uint8_t, UMockdevIoctlClient *> claims_;  // interface -> owner (not referenced)
    // Endpoints of each interface's alternate settings, and the setting in use.
    std::map<uint8_t, std::map<uint8_t, std::vector<uint8_t>>> endpoints_;
    std::map<uint8_t, uint8_t> current_alternate_;
};

}  // namespace sim::usb
