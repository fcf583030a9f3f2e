// The usbfs side of an emulated USB device.
//
// Readiness: libusb polls the device node for POLLOUT (an URB can be reaped) and POLLERR
// (the device is gone). umockdev's device nodes are regular files, which always poll
// ready and would make libusb spin; so the node becomes a symbolic link to a
// pseudo-terminal whose output we stop and start (a stopped terminal offers no write
// room, hence no POLLOUT), and the unplug closes the terminal, which hangs it up (POLLERR)
// just as usbfs does.
#include "sim/usb/usbfs_device.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::usb {

// One submitted URB from SUBMITURB until it is reaped or dropped. It sits in one list at a time:
// pending_ (IN, waiting for data), delayed_ (waiting for its time on the bus), held_ (OUT data the
// handler refused) or done_ (ready to reap). The struct has no destructor that gives back its two
// references; drop_urb does that.
struct UsbfsDevice::Urb {
    UMockdevIoctlClient *client;  // referenced: URB addresses belong to one client
    UMockdevIoctlData *data;      // referenced: the resolved usbdevfs_urb and its buffer
    uint8_t endpoint;
    uint8_t type;
    // Stamped when submit creates the object; round_trip_due counts the round trip from here, so
    // time spent waiting in pending_ is part of it.
    std::chrono::steady_clock::time_point queued_at = std::chrono::steady_clock::now();

    usbdevfs_urb *urb() const { return reinterpret_cast<usbdevfs_urb *>(data->data); }
    // Data to the device: an OUT endpoint's, or a control request's data stage.
    bool data_out() const {
        // A control URB's buffer starts with the 8-byte setup packet: bit 7 of byte 0 gives the
        // direction, bytes 6 and 7 the data length. With a buffer of 72 bytes, request type 0x21
        // and length 64 this is true; with length 0 there is no data stage and it is false. submit
        // and drop_urb both rely on this answer, so it must not change in between or
        // out_in_flight_ drifts.
        if (type == USBDEVFS_URB_TYPE_CONTROL) {
            const auto *setup = static_cast<const uint8_t *>(urb()->buffer);
            return urb()->buffer_length > 8 && (setup[0] & USB_DIR_IN) == 0 &&
                   (setup[6] | setup[7]) != 0;
        }
        return (endpoint & USB_DIR_IN) == 0;
    }
    // Control requests are left out even when they read, so in_in_flight_ counts bulk and
    // interrupt IN URBs and discard does not requeue a control answer.
    bool data_in() const {
        return type != USBDEVFS_URB_TYPE_CONTROL && (endpoint & USB_DIR_IN) != 0;
    }
};

namespace {

// Accepts null because a failed resolve returns null, and so callers can release an optional
// buffer without a test.
void release(UMockdevIoctlData *data) {
    if (data != nullptr) {
        g_object_unref(data);
    }
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Follows the client's pointer to an unsigned value. An unreadable argument gives ~0u, which claim
// then turns down with ENOENT because it lies above 0xFF.
unsigned read_uint(UMockdevIoctlData *argument) {
    UMockdevIoctlData *value = umockdev_ioctl_data_resolve(argument, 0, sizeof(unsigned), nullptr);
    if (value == nullptr) {
        return ~0u;
    }
    unsigned result = 0;
    std::memcpy(&result, value->data, sizeof result);
    release(value);
    return result;
}

}  // namespace

// One million bytes per second on bulk, so 64 bytes take 64 µs, and at most one interrupt transfer
// per endpoint each millisecond. The false makes the device report 12 Mbit/s in sysfs and
// USB_SPEED_FULL to GET_SPEED.
UsbPace full_speed_pace() {
    return {1.0e6, std::chrono::microseconds(1000), false};
}

// 16384 bulk bytes take about 468 µs at this rate, and interrupt slots are one 125 µs microframe
// apart.
UsbPace high_speed_pace() {
    return {35.0e6, std::chrono::microseconds(125), true};
}

// Prepares the sysfs record and the ioctl handler but puts nothing on the bus; the device appears
// with plug(). The testbed pointer is kept and used until the device is unplugged, so the testbed
// has to outlive that.
UsbfsDevice::UsbfsDevice(UMockdevTestbed *testbed, int bus, int port, int address,
                         std::vector<uint8_t> descriptors, UsbfsHandlers handlers, UsbPace pace)
    : testbed_(testbed),
      bus_(bus),
      address_(address),
      descriptors_(std::move(descriptors)),
      handlers_(std::move(handlers)),
      pace_(pace) {
    parse_configuration();
    char path[128];
    std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", bus, bus,
                  port);
    syspath_ = path;
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus, address);
    devnode_ = path;

    // Descriptor fields are little-endian: bytes 0x34 0x12 read as 0x1234. Offsets 8, 10 and 12
    // are the vendor, product and release number, so the descriptors must begin with a complete
    // device descriptor.
    const auto word = [this](size_t at) { return descriptors_[at] | (descriptors_[at + 1] << 8); };
    const int vendor = word(8);
    const int product = word(10);
    const int release_number = word(12);
    char record[512];
    // umockdev's record format: P drops the leading "/sys" (4 characters), N the leading "/dev/"
    // (5), and an attribute's newline is written as a backslash and an n. Bus 1, port 2, address 5
    // gives a path ending in usb1/1-2, node bus/usb/001/005 and device number 189:4, since (1 - 1)
    // * 128 + 5 - 1 = 4.
    std::snprintf(record, sizeof record,
                  "P: %s\nN: %s\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=%s\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/%x\n"
                  "A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=%d\\n\n"
                  "A: bConfigurationValue=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                  "A: dev=189:%d\\n\n",
                  syspath_.c_str() + 4, devnode_.c_str() + 5, devnode_.c_str(), bus, address,
                  vendor, product, release_number, bus, address, pace_.high_speed ? 480 : 12,
                  vendor, product, (bus - 1) * 128 + address - 1);
    record_ = record;
    // H marks a binary attribute, given as hex digits. It holds the same bytes that
    // parse_configuration read, so what the host sees and what submit accepts agree.
    record_ += "H: descriptors=" + hex(descriptors_) + "\n";

    ioctl_base_ = umockdev_ioctl_base_new();
    // The handler gets a bare pointer to this object, which is why the destructor has to
    // disconnect it before the object goes away.
    g_signal_connect(ioctl_base_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::on_ioctl), this);
    // Without a rate, an interval or a round trip, complete_paced and submit never put anything in
    // delayed_, so no thread is needed to watch for due times.
    if (pace_.bulk_bytes_per_second > 0 || pace_.interrupt_interval.count() > 0 ||
        pace_.round_trip.count() > 0) {
        pacer_ = std::thread([this] { pace_thread(); });
    }
}

UsbfsDevice::~UsbfsDevice() {
    // The opener sleeps for its full delay before it ends, so destroying the device early can
    // block here for that long.
    if (access_opener_.joinable()) {
        access_opener_.join();
    }
    if (pacer_.joinable()) {
        {
            // The flag is set under the lock so that the pacer cannot test it, miss the
            // notification and then sleep for good. The lock is given up again before join(),
            // because the pacer needs it to wake and leave its loop.
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            pace_stop_ = true;
        }
        pace_cv_.notify_all();
        pacer_.join();
    }
    if (present()) {
        unplug();
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // unplug() leaves unreaped URBs in their lists for the client to collect; whatever was not
    // collected gives back its references here.
    for (Urb *urb : pending_) {
        drop_urb(urb);
    }
    for (Urb *urb : done_) {
        drop_urb(urb);
    }
    for (const Delayed &delayed : delayed_) {
        drop_urb(delayed.urb);
    }
    for (Urb *urb : held_) {
        drop_urb(urb);
    }
    pending_.clear();
    done_.clear();
    delayed_.clear();
    held_.clear();
    // The ioctl base stays referenced by the testbed's listener until the testbed ends;
    // cut our signal so that a late request finds no dangling object.
    g_signal_handlers_disconnect_by_data(ioctl_base_, this);
    g_object_unref(ioctl_base_);
}

// Fills endpoints_: interface number, then alternate setting, then the endpoint addresses of that
// setting. Endpoint descriptors belong to the interface descriptor last seen before them, and one
// that comes before any interface is ignored.
void UsbfsDevice::parse_configuration() {
    // Skip the device descriptor; walk interface and endpoint descriptors.
    int interface_number = -1;
    uint8_t alternate = 0;
    // Each descriptor's first byte is its length, so that is the step to the next one. A length
    // below 2 ends the walk; a length of 0 would otherwise loop forever on the same spot.
    for (size_t at = 18; at + 2 <= descriptors_.size() && descriptors_[at] >= 2;
         at += descriptors_[at]) {
        const uint8_t type = descriptors_[at + 1];
        if (type == USB_DT_INTERFACE && at + 4 <= descriptors_.size()) {
            interface_number = descriptors_[at + 2];
            alternate = descriptors_[at + 3];
            // The bare index creates an empty entry, so that a setting without endpoints still
            // counts as existing: the interface can be claimed and the setting selected.
            endpoints_[static_cast<uint8_t>(interface_number)][alternate];
        } else if (type == USB_DT_ENDPOINT && interface_number >= 0) {
            endpoints_[static_cast<uint8_t>(interface_number)][alternate].push_back(
                descriptors_[at + 2]);
        }
    }
}

// Looks only at each interface's selected alternate setting, which is 0 until a SETINTERFACE says
// otherwise. An endpoint that exists only in setting 1 is therefore unknown to submit until the
// program selects that setting.
bool UsbfsDevice::endpoint_exists(uint8_t endpoint) const {
    for (const auto &[number, settings] : endpoints_) {
        const auto current = current_alternate_.find(number);
        const uint8_t alternate = current == current_alternate_.end() ? 0 : current->second;
        const auto setting = settings.find(alternate);
        if (setting != settings.end() && std::find(setting->second.begin(), setting->second.end(),
                                                   endpoint) != setting->second.end()) {
            return true;
        }
    }
    return false;
}

// Puts the device on the bus. If the testbed refuses it, the function reports that and returns
// with present_ unchanged; a failure to set up the terminal is only reported, and the device still
// becomes present.
void UsbfsDevice::plug() {
    GError *error = nullptr;
    // The ioctl socket first, so that an open right after the "add" uevent works. The
    // program may open and claim the device as soon as that uevent is out: its requests wait
    // for this lock until the device is present, instead of finding it gone.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), ioctl_base_, &error) ||
        !umockdev_testbed_add_from_string(testbed_, record_.c_str(), &error)) {
        std::fprintf(stderr, "usb board: cannot add the device: %s\n",
                     error != nullptr ? error->message : "?");
        if (error != nullptr) {
            g_error_free(error);
        }
        return;
    }
    // With this variable set the node stays the file umockdev made, and update_readiness has no
    // terminal to stop or start.
    if (g_getenv("CORVELL_USB_NO_PTY") == nullptr) {
        gchar *root = umockdev_testbed_get_root_dir(testbed_);
        const std::string node = std::string(root) + devnode_;
        g_free(root);
        char name[128];
        if (openpty(&pty_master_, &pty_slave_, name, nullptr, nullptr) == 0 &&
            unlink(node.c_str()) == 0 && symlink(name, node.c_str()) == 0) {
            // The child must not inherit either end: a copy of the master left open in it would
            // keep the terminal alive after unplug() closes ours, and the hang-up would not come.
            fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
            fcntl(pty_slave_, F_SETFD, FD_CLOEXEC);
            // Output starts stopped since no URB can be reaped yet. This matches ready_ = false
            // below; update_readiness touches the terminal only when its answer changes, so the
            // two must start out agreeing.
            tcflow(pty_slave_, TCOOFF);
            if (refusal_ == Refusal::access) {
                struct stat st {};
                const bool known = stat(name, &st) == 0;
                chmod(name, 0);  // only an unprivileged user is kept out by this
                // The opener is started at most once per object, because assigning to a
                // std::thread that is still joinable ends the process.
                if (known && access_after_ms_ > 0 && !access_opener_.joinable()) {
                    const std::string path = name;
                    // Keeps the permission bits and drops the file type: a terminal's 020620
                    // becomes 0620, which chmod can put back.
                    const mode_t mode = st.st_mode & 07777;
                    const int after_ms = access_after_ms_;
                    // Everything is captured by value, so the thread touches no member and needs
                    // no lock while it sleeps.
                    access_opener_ = std::thread([path, mode, after_ms] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
                        chmod(path.c_str(), mode);
                    });
                }
            }
        } else {
            std::fprintf(stderr, "usb board: device node on a terminal failed: %s\n",
                         std::strerror(errno));
        }
    }
    // Set last and still under the lock, so a request that arrived after the uevent finds the
    // device complete. Alternate settings go back to 0, as on a newly connected device.
    present_ = true;
    ready_ = false;
    current_alternate_.clear();
}

// Takes the device off the bus; a second call does nothing. URBs in flight are not freed: the
// client can still reap them, those not yet completed with -ESHUTDOWN. The lock is released before
// the testbed calls, so that requests arriving meanwhile can be answered with ENODEV.
void UsbfsDevice::unplug() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!present_) {
            return;
        }
        present_ = false;  // pending URBs fail at the next reap; new requests get ENODEV
        claims_.clear();
        in_queues_.clear();
        halted_.clear();
        update_readiness();
        if (pty_master_ >= 0) {
            close(pty_master_);  // hangs the node up: open descriptors poll POLLERR
            close(pty_slave_);
            // The -1 tells update_readiness that there is no terminal left to stop or start.
            pty_master_ = pty_slave_ = -1;
        }
    }
    // The uevent needs the sysfs entry, so it goes out before the removal.
    umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath_.c_str());
    umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
}

bool UsbfsDevice::present() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return present_;
}

// Queues one chunk for the host. Chunks are never joined: an IN URB takes data from a single
// chunk, so a chunk's end also ends the transfer. Empty data and data for an absent device are
// dropped.
void UsbfsDevice::queue_in(uint8_t endpoint, const uint8_t *data, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!present_ || length == 0) {
        return;
    }
    in_queues_[endpoint].emplace_back(data, data + length);
    update_readiness();
}

// Pending IN URBs on this endpoint fail with -EPIPE at the next reap, even if data is queued; that
// data stays behind the halt until the host sends CLEAR_HALT. OUT URBs are not affected, as they
// do not pass through pending_.
void UsbfsDevice::halt(uint8_t endpoint) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    halted_[endpoint] = true;
    update_readiness();
}

// Counts URBs from submit until they are reaped or dropped, so ones that are held or finished but
// not yet reaped are still included.
size_t UsbfsDevice::out_transfers_in_flight() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return out_in_flight_;
}

// A high-water mark that is not lowered when URBs finish. It is atomic and so can be read without
// the lock.
size_t UsbfsDevice::most_in_transfers_in_flight() const {
    return most_in_in_flight_.load();
}

// Data counts as gone once it was copied into an URB, even if that URB is still delayed and the
// host has not reaped it.
bool UsbfsDevice::in_queues_empty() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto &[endpoint, queue] : in_queues_) {
        if (!queue.empty()) {
            return false;
        }
    }
    return true;
}

// Makes the node poll POLLOUT exactly when a reap would hand back an URB to a client that
// is still there. Lock held.
void UsbfsDevice::update_readiness() {
    bool ready = false;
    // A finished URB whose client has disconnected will not be reaped, and counting it would leave
    // the node ready for good.
    for (Urb *urb : done_) {
        if (umockdev_ioctl_client_get_connected(urb->client)) {
            ready = true;
            break;
        }
    }
    // A pending URB makes the node ready when progress() could finish it: the device is gone, its
    // endpoint has data, or its endpoint is halted. Nothing is moved here; the reap that follows
    // does that.
    for (size_t i = 0; i < pending_.size() && !ready; ++i) {
        const auto queue = in_queues_.find(pending_[i]->endpoint);
        const auto halted = halted_.find(pending_[i]->endpoint);
        ready = !present_ || (queue != in_queues_.end() && !queue->second.empty()) ||
                (halted != halted_.end() && halted->second);
    }
    // A delayed URB counts once its time has come, or at once after an unplug. A held URB counts
    // only after an unplug, since while the device is present a reap would not finish it.
    if (!ready && (!delayed_.empty() || !held_.empty())) {
        const Clock::time_point now = Clock::now();
        for (const Delayed &delayed : delayed_) {
            if (delayed.due <= now || !present_) {
                ready = true;
                break;
            }
        }
        ready = ready || (!present_ && !held_.empty());
    }
    // Starting the output gives the terminal write room and so POLLOUT; stopping it takes that
    // away.
    if (pty_slave_ >= 0 && ready != ready_) {
        tcflow(pty_slave_, ready ? TCOON : TCOOFF);
    }
    ready_ = ready;
}

// Records the outcome in our copy of the URB; the client sees it when it reaps. The caller must
// have taken the URB out of its former list and must call update_readiness afterwards.
void UsbfsDevice::complete(Urb *urb, int status, int actual_length) {
    urb->urb()->status = status;
    urb->urb()->actual_length = actual_length;
    done_.push_back(urb);
}

// Ends an URB's life. The caller must already have removed it from its list. The counters come
// first because data_out() reads the setup bytes, which go away with data.
void UsbfsDevice::drop_urb(Urb *urb) {
    if (urb->data_out()) {
        --out_in_flight_;
    }
    if (urb->data_in()) {
        --in_in_flight_;
    }
    release(urb->data);
    g_object_unref(urb->client);
    delete urb;
}

// Lock held.
void UsbfsDevice::complete_paced(Urb *urb, int actual_length) {
    Clock::time_point due = Clock::now();
    if (urb->type == USBDEVFS_URB_TYPE_BULK && pace_.bulk_bytes_per_second > 0) {
        // Bulk transfers share one timeline, whatever their endpoint or direction. At 1.0e6 bytes
        // per second, two 4096-byte URBs handed over at time 0 are due after 4096 µs and 8192 µs.
        due = std::max(due, bulk_free_at_) +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  static_cast<double>(actual_length) / pace_.bulk_bytes_per_second));
        bulk_free_at_ = due;
    } else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && pace_.interrupt_interval.count() > 0) {
        // Interrupt slots are kept per endpoint. With a 1000 µs interval, transfers at 0 and 200
        // µs are due at 0 and 1000 µs: the first goes at once, the second waits for the next slot.
        Clock::time_point &slot = next_interrupt_slot_[urb->endpoint];
        due = std::max(due, slot);
        slot = due + pace_.interrupt_interval;
    } else if (pace_.round_trip.count() == 0) {
        finish_delayed({urb, due, actual_length});
        return;
    }
    due = std::max(due, round_trip_due(urb));
    delayed_.push_back({urb, due, actual_length});
    pace_cv_.notify_all();
}

// The earliest an URB may end on a bus with a round trip: the round trip after it was
// queued, and an IN URB's data half of it after it was there. Lock held.
UsbfsDevice::Clock::time_point UsbfsDevice::round_trip_due(const Urb *urb) const {
    if (pace_.round_trip.count() == 0) {
        return Clock::time_point{};
    }
    // With a 4 ms round trip, an IN URB queued at 0 whose data is found at 10 ms ends at 12 ms; if
    // the data was found at 1 ms, it ends at 4 ms, because the full round trip is the longer
    // bound.
    Clock::time_point due = urb->queued_at + pace_.round_trip;
    if ((urb->endpoint & USB_DIR_IN) != 0) {
        due = std::max(due, Clock::now() + pace_.round_trip / 2);
    }
    return due;
}

// The bus has carried the URB's data: an OUT URB's data reaches the device now. Lock held.
void UsbfsDevice::finish_delayed(const Delayed &delayed) {
    Urb *urb = delayed.urb;
    if ((urb->endpoint & USB_DIR_IN) == 0 && urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        // The handler runs with the lock held; the mutex is recursive, so it may call back into
        // this object. Without a handler the data counts as taken. Refused data leaves the URB in
        // held_, unreaped, until it is discarded, the device is unplugged or its client goes away.
        const bool taken =
            !handlers_.data_out ||
            handlers_.data_out(urb->endpoint, static_cast<const uint8_t *>(urb->urb()->buffer),
                               static_cast<size_t>(delayed.actual_length));
        if (!taken) {
            held_.push_back(urb);
            return;
        }
    }
    complete(urb, 0, delayed.actual_length);
}

// Makes the node ready whenever a delayed URB falls due.
void UsbfsDevice::pace_thread() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    while (!pace_stop_) {
        // The time first: what falls due after it is still before update_readiness's own
        // look (and so made ready) or waited for below, never missed between the two.
        const Clock::time_point now = Clock::now();
        update_readiness();
        Clock::time_point next = Clock::time_point::max();
        for (const Delayed &delayed : delayed_) {
            // Times already past are skipped because update_readiness has dealt with them; waiting
            // for one would return at once and spin until the program reaps.
            if (delayed.due > now) {
                next = std::min(next, delayed.due);
            }
        }
        if (next == Clock::time_point::max()) {
            // Nothing is due later, so sleep until complete_paced or submit adds a delayed URB or
            // the destructor asks to stop.
            pace_cv_.wait(lock);
        } else {
            pace_cv_.wait_until(lock, next);
        }
    }
}

// Hands queued IN data to pending URBs and fails them once the device is gone. On the
// ioctl thread, lock held.
void UsbfsDevice::progress() {
    const Clock::time_point now = Clock::now();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        Urb *urb = it->urb;
        if (!umockdev_ioctl_client_get_connected(urb->client)) {
            it = delayed_.erase(it);
            drop_urb(urb);
        } else if (!present_) {
            it = delayed_.erase(it);
            complete(urb, -ESHUTDOWN, 0);
        } else if (it->due <= now) {
            // Copied because the erase destroys the entry that finish_delayed still needs.
            const Delayed due = *it;
            it = delayed_.erase(it);
            finish_delayed(due);
        } else {
            ++it;
        }
    }
    for (auto it = held_.begin(); it != held_.end();) {
        Urb *urb = *it;
        if (!umockdev_ioctl_client_get_connected(urb->client)) {
            it = held_.erase(it);
            drop_urb(urb);
        } else if (!present_) {
            it = held_.erase(it);
            complete(urb, -ESHUTDOWN, 0);
        } else {
            ++it;
        }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        Urb *urb = *it;
        auto queue = in_queues_.find(urb->endpoint);
        if (!umockdev_ioctl_client_get_connected(urb->client)) {
            // The program went away (umockdev 0.17 does not tell us otherwise).
            it = pending_.erase(it);
            drop_urb(urb);
        } else if (!present_) {
            it = pending_.erase(it);
            complete(urb, -ESHUTDOWN, 0);
        } else if (halted_[urb->endpoint]) {
            it = pending_.erase(it);
            complete(urb, -EPIPE, 0);
        } else if (queue != in_queues_.end() && !queue->second.empty()) {
            std::vector<uint8_t> &chunk = queue->second.front();
            // One URB takes at most its buffer's size from the front chunk, or less when
            // bulk_in_packet caps it. A 100-byte chunk read with 64-byte buffers gives 64 bytes,
            // then 36; the next chunk starts in a new URB.
            size_t room = static_cast<size_t>(std::max(urb->urb()->buffer_length, 0));
            if (urb->type == USBDEVFS_URB_TYPE_BULK && pace_.bulk_in_packet > 0) {
                room = std::min(room, pace_.bulk_in_packet);
            }
            const size_t n = std::min(room, chunk.size());
            std::memcpy(urb->urb()->buffer, chunk.data(), n);
            if (n < chunk.size()) {
                chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                queue->second.pop_front();
            }
            it = pending_.erase(it);
            complete_paced(urb, static_cast<int>(n));
        } else {
            ++it;
        }
    }
}

// Replying 0 means only that the URB was accepted; its result comes with a reap. Each path answers
// the client exactly once.
void UsbfsDevice::submit(UMockdevIoctlClient *client, UMockdevIoctlData *argument) {
    UMockdevIoctlData *data =
        umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), nullptr);
    if (data == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto *raw = reinterpret_cast<usbdevfs_urb *>(data->data);
    // The URB holds a pointer in the client's address space. Resolving it fetches the buffer and
    // redirects the pointer, so it has to happen before the buffer is read below.
    if (raw->buffer_length > 0) {
        // The child stays with its parent; raw->buffer now points at our copy.
        release(umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                            static_cast<gsize>(raw->buffer_length), nullptr));
    }
    const uint8_t endpoint = raw->endpoint;
    // Endpoint number 0 is exempt from the lookup because the control endpoint has no descriptor.
    // No Urb exists yet, so data is released directly.
    if (raw->type == USBDEVFS_URB_TYPE_ISO ||
        ((endpoint & 0x7F) != 0 && !endpoint_exists(endpoint))) {
        const int error = raw->type == USBDEVFS_URB_TYPE_ISO ? EINVAL : ENOENT;
        release(data);
        umockdev_ioctl_client_complete(client, -1, error);
        return;
    }
    // Takes its own reference to the client and takes over the one to data.
    auto *urb = new Urb{static_cast<UMockdevIoctlClient *>(g_object_ref(client)), data, endpoint,
                        raw->type};
    auto *buffer = static_cast<uint8_t *>(raw->buffer);
    if (raw->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (raw->buffer_length < 8) {
            release(urb->data);
            g_object_unref(urb->client);
            delete urb;
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        ControlSetup setup{buffer[0], buffer[1],
                           static_cast<uint16_t>(buffer[2] | (buffer[3] << 8)),
                           static_cast<uint16_t>(buffer[4] | (buffer[5] << 8)),
                           static_cast<uint16_t>(buffer[6] | (buffer[7] << 8))};
        // Limits the data stage to the room behind the setup packet: a length of 255 in a 72-byte
        // buffer becomes 64, so the handler is not told of space that is not there.
        setup.length = static_cast<uint16_t>(std::min<int>(setup.length, raw->buffer_length - 8));
        if (urb->data_out()) {
            ++out_in_flight_;
        }
        // The handler runs during the submit even on a bus with a round trip; only its answer is
        // delayed. A negative result becomes the URB's status, and with no handler the request
        // stalls with -EPIPE.
        const int result = handlers_.control ? handlers_.control(setup, buffer + 8) : -EPIPE;
        if (result < 0) {
            complete(urb, result, 0);
        } else {
            const bool in = (setup.request_type & USB_DIR_IN) != 0;
            // A read returns what the handler produced, at most what was asked for: 18 bytes for a
            // request of 64. A write that succeeds counts as fully transferred, whatever value the
            // handler returned.
            const int length = in ? std::min<int>(result, setup.length) : setup.length;
            if (pace_.round_trip.count() > 0) {
                // Its answer comes back a round trip after it was queued; control
                // requests are not otherwise paced.
                delayed_.push_back({urb, round_trip_due(urb), length});
                pace_cv_.notify_all();
            } else {
                complete(urb, 0, length);
            }
        }
    } else if ((endpoint & USB_DIR_IN) == 0) {
        ++out_in_flight_;
        // The device's handler does not see the data yet; finish_delayed passes it on when the bus
        // has carried it.
        complete_paced(urb, raw->buffer_length);
    } else {
        ++in_in_flight_;
        most_in_in_flight_.store(std::max(most_in_in_flight_.load(), in_in_flight_));
        pending_.push_back(urb);
    }
    // Data may already be queued for a new IN URB, so readiness is worked out again, and before
    // the reply, so that the program's next poll sees it.
    update_readiness();
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Hands the client its oldest finished URB. Both reap requests come here and neither waits: if
// nothing is finished, the answer is immediate.
void UsbfsDevice::reap(UMockdevIoctlClient *client, UMockdevIoctlData *argument) {
    progress();
    for (auto it = done_.begin(); it != done_.end(); ++it) {
        Urb *urb = *it;
        // Several programs may have the device open; another client's URB keeps its place in
        // done_.
        if (urb->client != client) {
            continue;
        }
        done_.erase(it);
        // The argument is the client's `struct usbdevfs_urb *`: point it at the URB it
        // submitted; completing the request copies status, length and buffer back.
        UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(argument, 0, sizeof(void *), nullptr);
        if (slot != nullptr) {
            umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
        }
        // Worked out now because drop_urb frees the URB before the handler is told. The drop
        // itself must follow the reply, which still copies from urb->data.
        const bool carried_in_data = (urb->endpoint & USB_DIR_IN) != 0 &&
                                     urb->type != USBDEVFS_URB_TYPE_CONTROL &&
                                     urb->urb()->status == 0 && urb->urb()->actual_length > 0;
        const uint8_t endpoint = urb->endpoint;
        update_readiness();
        umockdev_ioctl_client_complete(client, 0, 0);
        release(slot);
        drop_urb(urb);
        // Called after the reply, so the host already has the data when the device reacts to it.
        if (carried_in_data && handlers_.data_in_taken) {
            handlers_.data_in_taken(endpoint);
        }
        return;
    }
    update_readiness();
    // ENODEV comes only once this client has nothing left to reap, so after an unplug it first
    // collects its failed URBs.
    umockdev_ioctl_client_complete(client, -1, present_ ? EAGAIN : ENODEV);
}

// Cancels an URB that is not finished yet by completing it with -ENOENT, so the client still has
// to reap it. An OUT URB cancelled while delayed never reaches the data handler.
void UsbfsDevice::discard(UMockdevIoctlClient *client, UMockdevIoctlData *argument) {
    // The argument is the URB's address in the client, as a plain value.
    gulong address = 0;
    std::memcpy(&address, argument->data, sizeof address);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        Urb *urb = *it;
        if (urb->client == client && urb->data->client_addr == address) {
            pending_.erase(it);
            complete(urb, -ENOENT, 0);  // reaped later as cancelled
            update_readiness();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // Data already on its way (or refused) is cancelled just the same.
    for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
        if (it->urb->client == client && it->urb->data->client_addr == address) {
            Urb *urb = it->urb;
            if (urb->data_in() && it->actual_length > 0) {
                // Not on the host yet: the data goes back to the front of its queue.
                const auto *bytes = static_cast<const uint8_t *>(urb->urb()->buffer);
                // If a 100-byte chunk was split and its first 64 bytes are cancelled here, they go
                // back in front of the remaining 36, and the next reader gets them in order.
                in_queues_[urb->endpoint].emplace_front(bytes, bytes + it->actual_length);
            }
            delayed_.erase(it);
            complete(urb, -ENOENT, 0);
            update_readiness();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if ((*it)->client == client && (*it)->data->client_addr == address) {
            Urb *urb = *it;
            held_.erase(it);
            complete(urb, -ENOENT, 0);
            update_readiness();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);  // completed already
}

// Claims or releases an interface and returns 0 or a positive errno. A client may claim again what
// it already holds.
int UsbfsDevice::claim(UMockdevIoctlClient *client, unsigned interface_number, bool release_it) {
    if (interface_number > 0xFF || endpoints_.count(static_cast<uint8_t>(interface_number)) == 0) {
        return ENOENT;
    }
    if (refusal_ == Refusal::claimed && !release_it) {
        return EBUSY;
    }
    const uint8_t number = static_cast<uint8_t>(interface_number);
    // A claim left by a client that has disconnected does not block others; the new claim simply
    // replaces it. Releasing an interface the client does not hold gives EBUSY if a connected
    // client has it, otherwise EINVAL.
    const auto owner = claims_.find(number);
    const bool foreign = owner != claims_.end() && owner->second != client &&
                         umockdev_ioctl_client_get_connected(owner->second);
    if (foreign) {
        return EBUSY;
    }
    if (release_it) {
        if (owner == claims_.end() || owner->second != client) {
            return EINVAL;
        }
        claims_.erase(owner);
        return 0;
    }
    claims_[number] = client;
    return 0;
}

// Bridges the C signal to the object. TRUE tells umockdev that the request was handled.
gboolean UsbfsDevice::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<UsbfsDevice *>(self)->handle_ioctl(client);
    return TRUE;
}

// Runs with the lock held, handlers included. Submit, reap and discard send their own reply and
// return; the other requests set error or result and share the single reply at the end.
void UsbfsDevice::handle_ioctl(UMockdevIoctlClient *client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *argument = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Reaps still get through after an unplug, so that the client can collect its failed URBs.
    // This is what the REAP_AFTER_DISCONNECT capability below promises.
    if (!present_ && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);  // as usbfs after a disconnect
        return;
    }
    int error = 0;
    long result = 0;
    switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(client, argument);
            return;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, argument);
            return;
        case USBDEVFS_DISCARDURB:
            discard(client, argument);
            return;
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData *value =
                umockdev_ioctl_data_resolve(argument, 0, sizeof(guint32), nullptr);
            if (value != nullptr) {
                // NO_PACKET_SIZE_LIM lets libusb send a large bulk transfer as one URB, which
                // submit takes whole at whatever length.
                const guint32 capabilities =
                    USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                    USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
                std::memcpy(value->data, &capabilities, sizeof capabilities);
                release(value);
            }
            break;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
            error = claim(client, read_uint(argument), request == USBDEVFS_RELEASEINTERFACE);
            break;
        case USBDEVFS_DISCONNECT_CLAIM: {  // claim with the kernel driver detached
            UMockdevIoctlData *value = umockdev_ioctl_data_resolve(
                argument, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
            if (value == nullptr) {
                error = EFAULT;
                break;
            }
            usbdevfs_disconnect_claim request_data;
            std::memcpy(&request_data, value->data, sizeof request_data);
            release(value);
            error = claim(client, request_data.interface, false);
            break;
        }
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData *value =
                umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_setinterface), nullptr);
            if (value == nullptr) {
                error = EFAULT;
                break;
            }
            usbdevfs_setinterface setting;
            std::memcpy(&setting, value->data, sizeof setting);
            release(value);
            const auto interface = endpoints_.find(static_cast<uint8_t>(setting.interface));
            // The range test is needed beside the lookup, because the cast would turn interface
            // 0x100 into 0 and find the wrong one.
            if (setting.interface > 0xFF || interface == endpoints_.end()) {
                error = ENOENT;
            } else if (setting.altsetting > 0xFF ||
                       interface->second.count(static_cast<uint8_t>(setting.altsetting)) == 0) {
                error = EINVAL;
            } else {
                // From here on endpoint_exists goes by this setting's endpoints.
                current_alternate_[interface->first] = static_cast<uint8_t>(setting.altsetting);
            }
            break;
        }
        case USBDEVFS_SETCONFIGURATION: {
            const int configuration = static_cast<int>(read_uint(argument));
            // Configuration 1 is the one sysfs reports as active; -1 is the request to
            // unconfigure. Both are accepted without changing any state.
            error = configuration == 1 || configuration == -1 ? 0 : EINVAL;
            break;
        }
        case USBDEVFS_GETDRIVER:  // no kernel driver is bound
        case USBDEVFS_IOCTL:      // so there is none to connect or disconnect
            error = ENODATA;
            break;
        case USBDEVFS_CLEAR_HALT: {
            const auto endpoint = static_cast<uint8_t>(read_uint(argument));
            halted_[endpoint] = false;
            // The halt is lifted before the handler runs, and readiness is updated after it, so
            // data queued before the halt or by the handler can wake a waiting reader.
            if (handlers_.halt_cleared) {
                handlers_.halt_cleared(endpoint);
            }
            update_readiness();
            break;
        }
        case USBDEVFS_RESETEP:
        // Accepted without effect: queues, halts, claims and alternate settings stay as they are.
        case USBDEVFS_RESET:
            break;
        case USBDEVFS_GET_SPEED:
            result = pace_.high_speed ? USB_SPEED_HIGH : USB_SPEED_FULL;
            break;
        case USBDEVFS_CONNECTINFO: {
            UMockdevIoctlData *value =
                umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_connectinfo), nullptr);
            if (value != nullptr) {
                usbdevfs_connectinfo info{static_cast<unsigned>(address_), 0};
                std::memcpy(value->data, &info, sizeof info);
                release(value);
            }
            break;
        }
        case USBDEVFS_CONTROL: {  // a synchronous control transfer
            UMockdevIoctlData *value =
                umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
            if (value == nullptr) {
                error = EFAULT;
                break;
            }
            usbdevfs_ctrltransfer transfer;
            std::memcpy(&transfer, value->data, sizeof transfer);
            UMockdevIoctlData *buffer =
                transfer.wLength > 0
                    ? umockdev_ioctl_data_resolve(value, offsetof(usbdevfs_ctrltransfer, data),
                                                  transfer.wLength, nullptr)
                    : nullptr;
            const ControlSetup setup{transfer.bRequestType, transfer.bRequest, transfer.wValue,
                                     transfer.wIndex, transfer.wLength};
            // Gives the handler a valid pointer when there is no data stage or no buffer could be
            // resolved.
            uint8_t scratch[1];
            // Answered at once; the round trip applies to control URBs sent through submit, not to
            // this request.
            const int answer =
                handlers_.control
                    ? handlers_.control(setup, buffer != nullptr ? buffer->data : scratch)
                    : -EPIPE;
            if (answer < 0) {
                // Handlers return negative errno values, while the reply wants a positive one:
                // -EPIPE becomes a result of -1 with errno EPIPE.
                error = -answer;
            } else {
                result = (setup.request_type & USB_DIR_IN) != 0
                             ? std::min<int>(answer, setup.length)
                             : setup.length;
            }
            release(buffer);
            release(value);
            break;
        }
        default:
            // Names the unknown request so that a program needing more of usbfs is easy to
            // diagnose; the program itself sees ENOTTY.
            std::fprintf(stderr, "usb board: unhandled ioctl 0x%lx on %s\n", request,
                         umockdev_ioctl_client_get_devnode(client));
            error = ENOTTY;
            break;
    }
    umockdev_ioctl_client_complete(client, error != 0 ? -1 : result, error);
}

}  // namespace sim::usb
