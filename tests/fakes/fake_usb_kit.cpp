// In-process USB driver kit with a real notification thread per initialised kit.
#include "tests/fakes/fake_usb_kit.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/portable/usb_pieces.h"
#include "sim/board.h"
#include "tests/fakes/fake_time.h"

namespace platform {

// A test adds devices and plugs or unplugs them, and each initialised kit has a thread that
// reports this to its attach and detach handlers. plug and unplug queue one notification per
// matching kit and return once it is handled. Transfers are first recorded, then carried out by
// the device's simulated board or its script, with waits on virtual time. g_mutex guards the
// devices and lists, and each kit's own mutex its queue; where both are held, g_mutex is taken
// first. Queued notifications count as work in flight in fake_time, so a virtual wait does not
// time out before they land.
struct UsbKitDevice {
    int id = 0;
    fake_usb_kit::DeviceSpec spec;
    bool present = false;
    int attach_calls = 0;
    int accepted = 0;
    int set_interface_calls = 0;
    int clear_halt_calls = 0;
};

// One initialised kit. Its thread takes `queue` entries one at a time and sets `busy` while it
// handles one; `accepted` holds the devices whose attach handler answered 1.
struct UsbKitDriver {
    UsbKitMatch match{};
    UsbKitEventTable events{};
    std::thread thread;
    std::mutex mutex;  // guards the fields below
    std::condition_variable cv;
    std::deque<std::pair<UsbKitDevice *, bool>> queue;  // device, arrival
    bool stop = false;
    bool busy = false;
    std::set<UsbKitDevice *> accepted;
    int settle_hook = 0;
};

}  // namespace platform

namespace {

using platform::UsbKitDevice;
using platform::UsbKitDriver;

// Guards the device list, the devices' fields, the kit list and the transfer record.
// Never held while a handler runs.
std::mutex g_mutex;
// Held by pointer, so a device handle stays valid while the list grows. reset() frees the devices,
// and no handle may be used after it.
std::vector<std::unique_ptr<UsbKitDevice>> g_devices;
std::vector<UsbKitDriver *> g_drivers;
// Uninitialised kits, kept until reset() so that a plug or unplug that picked a kit just
// before its end still finds valid memory.
std::vector<std::unique_ptr<UsbKitDriver>> g_ended_drivers;
std::vector<fake_usb_kit::TransferCall> g_transfers;
int g_most_pieces_queued = 0;  // of any long write since reset()

// An id of 0 in the match fits any value: vendor 0x1234 with product 0 takes every product of that
// vendor.
bool same_ids(const platform::UsbKitMatch &match, const fake_usb_kit::DeviceSpec &spec) {
    return (match.vendor_id == 0 || match.vendor_id == spec.vendor_id) &&
           (match.product_id == 0 || match.product_id == spec.product_id);
}

// A device the kit can see: one the system gave another driver is not among them.
bool matches(const platform::UsbKitMatch &match, const fake_usb_kit::DeviceSpec &spec) {
    return same_ids(match, spec) && !spec.other_driver.has_value();
}

void enqueue(UsbKitDriver *driver, UsbKitDevice *device, bool arrival) {
    // Counted before the entry is queued, so the thread cannot lower the count for an entry not
    // yet counted.
    fake_time::work_begins();  // ended by the notification thread once handled or dropped
    {
        std::lock_guard<std::mutex> lock(driver->mutex);
        driver->queue.emplace_back(device, arrival);
    }
    driver->cv.notify_all();
}

// Blocks in real time until the queue is empty and no entry is being handled; `stop` ends the wait
// too, since a stopping thread drops its queue. A handler that called this would wait for itself,
// because `busy` stays set until the handler returns.
void wait_driver_idle(UsbKitDriver *driver) {
    std::unique_lock<std::mutex> lock(driver->mutex);
    driver->cv.wait(lock,
                    [driver] { return driver->stop || (driver->queue.empty() && !driver->busy); });
}

// Runs on the kit's thread with driver->mutex released. The device's data is copied under g_mutex
// and the handler called after that lock is dropped, so a handler can itself call kit functions
// that take g_mutex, such as UsbKitSetInterface.
void handle(UsbKitDriver *driver, UsbKitDevice *device, bool arrival) {
    if (arrival) {
        platform::UsbKitDeviceInfo info{};
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!device->present) {
                return;  // gone again before it was reported
            }
            ++device->attach_calls;
            info.vendor_id = device->spec.vendor_id;
            info.product_id = device->spec.product_id;
            info.active.interface_number = device->spec.interface_number;
            // The info has room for USB_KIT_MAX_PIPES pipes; further ones in the spec are left
            // out, and num_endpoints gives the number copied.
            const size_t count =
                std::min<size_t>(device->spec.pipes.size(), platform::USB_KIT_MAX_PIPES);
            info.active.num_endpoints = static_cast<uint8_t>(count);
            std::copy_n(device->spec.pipes.begin(), count, info.active.pipes);
        }
        const int answer = driver->events.attach(device, &info, driver->events.user_data);
        // Only the answer 1 accepts the device. With any other answer attach_calls has still gone
        // up, but no detach will follow.
        if (answer == 1) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                ++device->accepted;
            }
            std::lock_guard<std::mutex> lock(driver->mutex);
            driver->accepted.insert(device);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(driver->mutex);
        // The erase both checks and forgets the acceptance, so a second unplug without a new
        // accepted attach reports nothing.
        if (driver->accepted.erase(device) == 0) {
            return;  // detach is reported only for accepted devices
        }
    }
    driver->events.detach(device, driver->events.user_data);
}

void notification_thread(UsbKitDriver *driver) {
    fake_time::on_worker_thread();
    std::unique_lock<std::mutex> lock(driver->mutex);
    for (;;) {
        driver->cv.wait(lock, [driver] { return driver->stop || !driver->queue.empty(); });
        if (driver->stop) {
            // Each entry left was counted by enqueue. Without these calls the count would stay
            // above 0 and later virtual waits would sit out their real-time grace.
            for (size_t i = 0; i < driver->queue.size(); ++i) {
                fake_time::work_ends();  // dropped with the kit, never handled
            }
            driver->queue.clear();
            return;
        }
        auto [device, arrival] = driver->queue.front();
        driver->queue.pop_front();
        // Set before the lock is released: wait_driver_idle would otherwise see an empty queue and
        // return while the handler still runs.
        driver->busy = true;
        lock.unlock();
        handle(driver, device, arrival);
        // Lowered only after the handler has returned, so what it signals is already there when a
        // waiting thread sees the count fall.
        fake_time::work_ends();
        lock.lock();
        driver->busy = false;
        driver->cv.notify_all();
    }
}

void notify_all_kits(UsbKitDevice *device, bool arrival) {
    std::vector<UsbKitDriver *> targets;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Presence changes and the entries are queued under one hold of g_mutex, as UsbKitInit
        // registers and scans under one. For a device plugged in while a kit starts, either the
        // kit's scan finds it or this loop finds the kit, so it is reported once.
        device->present = arrival;
        for (UsbKitDriver *driver : g_drivers) {
            if (matches(driver->match, device->spec)) {
                targets.push_back(driver);
            }
        }
        for (UsbKitDriver *driver : targets) {
            enqueue(driver, device, arrival);
        }
    }
    // The waits come after g_mutex is released, because the kit's thread needs it in handle();
    // waiting with it held would deadlock.
    for (UsbKitDriver *driver : targets) {
        wait_driver_idle(driver);
    }
}

// Gives null for an unknown id. The pointer outlives the lock, as devices are freed only by
// reset().
UsbKitDevice *device_by_id(int id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto &device : g_devices) {
        if (device->id == id) {
            return device.get();
        }
    }
    return nullptr;
}

}  // namespace

namespace platform {

uint32_t UsbKitInit(UsbKitDriverHandle *handle, const UsbKitMatch *matches_in, uint32_t match_count,
                    const UsbKitEventTable *events, uint32_t options) {
    // Exactly one match and both handlers are required, and USB_KIT_ACKNOWLEDGE is the one option
    // bit accepted.
    if (handle == nullptr || matches_in == nullptr || match_count != 1 || events == nullptr ||
        events->attach == nullptr || events->detach == nullptr ||
        (options & ~USB_KIT_ACKNOWLEDGE) != 0) {
        return USB_KIT_ERROR;
    }
    auto *driver = new (std::nothrow) UsbKitDriver();
    if (driver == nullptr) {
        return USB_KIT_ERROR;
    }
    driver->match = matches_in[0];
    driver->events = *events;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_drivers.push_back(driver);
        for (auto &device : g_devices) {
            if (device->present && matches(driver->match, device->spec)) {
                // Devices already plugged in are reported as arrivals. The thread does not exist
                // yet, but it checks the queue before it sleeps, so these entries are not missed.
                enqueue(driver, device.get(), true);
            }
        }
    }
    driver->thread = std::thread(notification_thread, driver);
    // Lets each virtual wait first bring this kit's notifications to rest.
    driver->settle_hook = fake_time::add_settle_hook([driver] { wait_driver_idle(driver); });
    *handle = driver;
    return USB_KIT_OK;
}

// Ends a kit in a fixed order: no more settle waits on it, no more notifications to it, then its
// thread stops. Entries still queued are dropped, and devices still accepted get no detach call.
uint32_t UsbKitUninit(UsbKitDriverHandle driver) {
    if (driver == nullptr) {
        return USB_KIT_ERROR;
    }
    fake_time::remove_settle_hook(driver->settle_hook);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_drivers.erase(std::remove(g_drivers.begin(), g_drivers.end(), driver), g_drivers.end());
    }
    {
        std::lock_guard<std::mutex> lock(driver->mutex);
        driver->stop = true;
    }
    driver->cv.notify_all();
    // Joined with no lock held, since the thread may be inside handle() and need either mutex
    // before it can see `stop`. A handler must not end its own kit: the thread would be joining
    // itself.
    driver->thread.join();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ended_drivers.emplace_back(driver);
    return USB_KIT_OK;
}

uint32_t UsbKitSetInterface(UsbKitDeviceHandle device, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (device == nullptr || !device->present) {
        return USB_KIT_NO_DEVICE;
    }
    // Only calls that reach a plugged-in device are counted, refused ones included; the spec sets
    // the answer.
    ++device->set_interface_calls;
    return device->spec.set_interface_result;
}

// On success the caller owns a fresh copy and gives it back through UsbKitPutDeviceInfo; on
// failure `*info` is null, provided `info` itself was not.
uint32_t UsbKitGetDeviceInfo(UsbKitDeviceHandle device, UsbKitDeviceInfo **info) {
    if (info == nullptr) {
        return USB_KIT_ERROR;
    }
    *info = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (device == nullptr || !device->present) {
        return USB_KIT_NO_DEVICE;
    }
    auto *made = new (std::nothrow) UsbKitDeviceInfo();
    if (made == nullptr) {
        return USB_KIT_ERROR;
    }
    made->vendor_id = device->spec.vendor_id;
    made->product_id = device->spec.product_id;
    made->active.interface_number = device->spec.interface_number;
    const size_t count = std::min<size_t>(device->spec.pipes.size(), USB_KIT_MAX_PIPES);
    made->active.num_endpoints = static_cast<uint8_t>(count);
    std::copy_n(device->spec.pipes.begin(), count, made->active.pipes);
    *info = made;
    return USB_KIT_OK;
}

void UsbKitPutDeviceInfo(UsbKitDeviceInfo *info) {
    delete info;
}

namespace {

// The code of this thread's last failed transfer, as errno names it.
thread_local int t_last_error = 0;

// Records the transfer asked for; false when the device is not there.
bool record(UsbKitDeviceHandle device, const fake_usb_kit::TransferCall &call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Recorded before presence is looked at, so transfers() also lists attempts on an unplugged
    // device.
    g_transfers.push_back(call);
    return device->present;
}

// Carries out a recorded transfer, with the board or the script.
uint32_t deliver(UsbKitDeviceHandle device, const fake_usb_kit::TransferCall &call, void *buffer,
                 uint32_t *moved) {
    *moved = 0;
    const uint32_t length = call.length;
    const uint32_t timeout_ms = call.timeout_ms;
    sim::Board *board = nullptr;
    fake_usb_kit::Script script;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Checked again after record(): a queued piece is carried out later, when the device may
        // have gone.
        if (!device->present) {
            return USB_KIT_NO_DEVICE;
        }
        // Board and script are taken out under the lock and used after it, so a script can call
        // functions here that lock g_mutex.
        board = device->spec.board;
        script = device->spec.script;
    }
    auto *bytes = static_cast<uint8_t *>(buffer);
    const UsbKitDirection direction = call.direction;
    if (board == nullptr) {
        // Without a board the script decides both the result and the bytes moved; with neither,
        // the transfer fails.
        return script ? script(call, bytes, moved) : USB_KIT_ERROR;
    }
    if (direction == USB_KIT_WRITE) {
        board->host_write(bytes, length);
        *moved = length;
        return USB_KIT_OK;
    }
    std::vector<uint8_t> data;
    bool gone = false;
    // A read waits on virtual time and runs scheduled actions on the way. With a limit of 1000 ms
    // and an unplug scheduled after 200 ms, the read ends at 200 ms with USB_KIT_NO_DEVICE.
    const bool arrived = fake_time::advance_until(
        [&] {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                gone = !device->present;
            }
            return gone || board->take_output(data, length);
        },
        timeout_ms);
    if (gone) {
        return USB_KIT_NO_DEVICE;
    }
    if (!arrived) {
        return USB_KIT_TIMEOUT;
    }
    // Relies on take_output keeping to the `length` passed to it, which is the room in `buffer`.
    std::memcpy(bytes, data.data(), data.size());
    *moved = static_cast<uint32_t>(data.size());
    return USB_KIT_OK;
}

// One transfer, to the board or the script.
uint32_t transfer(UsbKitDeviceHandle device, uint32_t pipe, UsbKitDirection direction, void *buffer,
                  uint32_t length, uint32_t *moved, uint32_t timeout_ms) {
    // The null check must come first, as record() reads the device without checking.
    if (moved == nullptr || device == nullptr) {
        return USB_KIT_ERROR;
    }
    *moved = 0;
    const fake_usb_kit::TransferCall call{pipe, direction, length, timeout_ms};
    return record(device, call) ? deliver(device, call, buffer, moved) : USB_KIT_NO_DEVICE;
}

// The kit's result kept as this thread's last failure, as errno names it.
uint32_t keep_failure(uint32_t result) {
    // Success leaves the earlier code in place, as errno does: after a time-out and then a good
    // transfer the value is still ETIMEDOUT. Read it only right after a failure.
    switch (result) {
        case USB_KIT_OK:
            break;
        case USB_KIT_TIMEOUT:
            t_last_error = ETIMEDOUT;
            break;
        case USB_KIT_NO_DEVICE:
            t_last_error = ENODEV;
            break;
        case USB_KIT_STALL:
            t_last_error = EPIPE;
            break;
        default:
            t_last_error = EIO;
            break;
    }
    return result;
}

// A long write's pieces: a queued piece is recorded as a transfer at once and carried out
// when it is waited for, the oldest first as a bus carries them, on virtual time; one that
// took longer than its limit has timed out. A cancelled piece never reaches the device.
class FakePieces : public usb_pieces::Slots {
  public:
    FakePieces(UsbKitDeviceHandle device, uint32_t pipe, size_t depth)
        : device_(device), pipe_(pipe), slots_(depth) {}

    uint64_t now_ms() override { return fake_time::now(); }

    uint32_t queue(size_t i, const uint8_t *data, uint32_t length, uint32_t timeout_ms) override {
        Slot &slot = slots_[i];
        // Assigning the whole slot also clears `ended`, `cancelled` and `moved` from the piece
        // before, so slots can be reused. The data is pointed to, not copied, and must stay valid
        // until the piece has been waited for.
        slot = {{pipe_, USB_KIT_WRITE, length, timeout_ms}, data, fake_time::now()};
        if (!record(device_, slot.call)) {
            return keep_failure(USB_KIT_NO_DEVICE);
        }
        // A piece refused for a missing device does not count as queued; the others count until
        // their first wait.
        ++queued_;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_most_pieces_queued = std::max(g_most_pieces_queued, queued_);
        return USB_KIT_OK;
    }

    bool wait(size_t i, uint32_t) override {
        Slot &slot = slots_[i];
        // Only the first wait carries the piece out; later ones find it ended and keep its result.
        // The limit passed in is not used, because the piece has ended by the time this returns.
        if (!slot.ended) {
            slot.ended = true;
            --queued_;
            if (slot.cancelled) {
                slot.result = USB_KIT_ERROR;
            } else {
                slot.result =
                    deliver(device_, slot.call, const_cast<uint8_t *>(slot.data), &slot.moved);
                // The time runs from queueing, not from the start of delivery. A piece queued at
                // 1000 with a limit of 50 that ends at 1060 has timed out, though the device took
                // its data.
                if (slot.result == USB_KIT_OK &&
                    fake_time::now() > slot.queued_at + slot.call.timeout_ms) {
                    slot.result = USB_KIT_TIMEOUT;
                }
            }
        }
        return true;
    }

    // A piece that has already ended keeps its result; cancelling affects only one still to be
    // carried out.
    void cancel(size_t i) override { slots_[i].cancelled = !slots_[i].ended; }

    uint32_t result(size_t i, uint32_t *moved) override {
        *moved = slots_[i].moved;
        return keep_failure(slots_[i].result);
    }

    void discard(size_t) override {}

  private:
    struct Slot {
        fake_usb_kit::TransferCall call{};
        const uint8_t *data = nullptr;
        uint64_t queued_at = 0;
        bool ended = false;
        bool cancelled = false;
        uint32_t result = USB_KIT_ERROR;
        uint32_t moved = 0;
    };
    UsbKitDeviceHandle device_;
    uint32_t pipe_;
    std::vector<Slot> slots_;
    int queued_ = 0;
};

}  // namespace

uint32_t UsbKitTransfer(UsbKitDeviceHandle device, uint32_t pipe, UsbKitDirection direction,
                        uint32_t, void *buffer, uint32_t length, uint32_t *moved, const uint8_t *,
                        uint32_t timeout_ms) {
    return keep_failure(transfer(device, pipe, direction, buffer, length, moved, timeout_ms));
}

uint32_t UsbKitWritePieces(UsbKitDeviceHandle device, uint32_t pipe_number, const void *buffer,
                           uint32_t length, uint32_t piece, uint32_t depth, uint32_t timeout_ms,
                           UsbKitProgress progress, void *context, uint32_t *moved) {
    // A depth of 0 would leave no slot to queue a piece in.
    if (moved == nullptr || device == nullptr || depth == 0) {
        return USB_KIT_ERROR;
    }
    FakePieces slots(device, pipe_number, depth);
    const uint32_t result = usb_pieces::write(
        slots,
        {static_cast<const uint8_t *>(buffer), length, piece, depth, timeout_ms, progress, context},
        moved);
    // Only a time-out is kept here; a single piece's failure goes through keep_failure in queue()
    // or result().
    return result == USB_KIT_TIMEOUT ? keep_failure(result) : result;
}

int usb_kit_last_error() {
    return t_last_error;
}

const char *usb_kit_init_failure() {
    return "";
}

// The fake bus has only devices that open.
bool UsbKitAccessRefused(UsbKitDriverHandle) {
    return false;
}

// A pending transfer here is a blocking one carried out by the waits: each wait is one
// attempt with the wait's limit on virtual time. Keys are taken between console passes
// only, so `other` is not waited on.
struct UsbKitPendingTransfer {
    UsbKitDeviceHandle device = nullptr;
    uint32_t pipe = 0;
    UsbKitDirection direction = USB_KIT_READ;
    void *buffer = nullptr;
    uint32_t length = 0;
    bool done = false;
    uint32_t result = USB_KIT_ERROR;
    uint32_t moved = 0;
};

// Nothing is sent or recorded yet: the first wait does that. `buffer` must stay valid until then,
// and the caller releases the pending transfer with UsbKitEndTransfer.
uint32_t UsbKitStartTransfer(UsbKitDeviceHandle device, uint32_t pipe_number,
                             UsbKitDirection direction, void *buffer, uint32_t length,
                             UsbKitPendingTransfer **pending) {
    if (pending == nullptr || device == nullptr) {
        return USB_KIT_ERROR;
    }
    *pending = new UsbKitPendingTransfer{device, pipe_number, direction, buffer, length};
    return USB_KIT_OK;
}

UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *pending, WaitHandle, uint32_t timeout_ms) {
    if (pending == nullptr || pending->done) {
        return UsbKitWake::done;
    }
    // No limit is an hour of virtual time: long enough for any test's board to speak.
    const uint32_t limit = timeout_ms == WAIT_FOREVER ? 3600000u : timeout_ms;
    // Each wait makes a new transfer, so a read that times out twice and then succeeds appears
    // three times in transfers().
    const uint32_t result =
        UsbKitTransfer(pending->device, pending->pipe, pending->direction, 0, pending->buffer,
                       pending->length, &pending->moved, nullptr, limit);
    // A time-out leaves `done` unset, so the next wait tries again. Any other result, failures
    // included, finishes the transfer.
    if (result == USB_KIT_TIMEOUT) {
        return UsbKitWake::timed_out;
    }
    pending->done = true;
    pending->result = result;
    return UsbKitWake::done;
}

uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    if (pending == nullptr) {
        return USB_KIT_ERROR;
    }
    // One ended before it finished gives USB_KIT_ERROR and 0 bytes; the pending transfer is freed
    // either way.
    const uint32_t result = pending->done ? pending->result : USB_KIT_ERROR;
    if (moved != nullptr && result == USB_KIT_OK) {
        *moved = pending->moved;
    }
    delete pending;
    return result;
}

// Reads the outcome as UsbKitEndTransfer does but keeps the pending transfer, which can then be
// restarted.
uint32_t UsbKitTransferResult(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (moved != nullptr) {
        *moved = 0;
    }
    if (pending == nullptr || !pending->done) {
        return USB_KIT_ERROR;
    }
    if (moved != nullptr && pending->result == USB_KIT_OK) {
        *moved = pending->moved;
    }
    return pending->result;
}

uint32_t UsbKitRestartTransfer(UsbKitPendingTransfer *pending) {
    if (pending == nullptr || !pending->done) {
        return USB_KIT_ERROR;
    }
    // The next wait reuses the same buffer and length, so data read earlier must be taken out
    // before that wait.
    pending->done = false;
    pending->moved = 0;
    return USB_KIT_OK;
}

uint32_t UsbKitClearHalt(UsbKitDeviceHandle device, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (device == nullptr || !device->present) {
        return USB_KIT_NO_DEVICE;
    }
    // Only counted: it changes nothing in how later transfers answer.
    ++device->clear_halt_calls;
    return USB_KIT_OK;
}

// A plugged-in matching device is usable unless it refuses the interface, which the fake
// takes as another program's claim.
uint32_t UsbKitProbe(const UsbKitMatch *match, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stays so with no match given or no plugged-in device the kit can see. One that another
    // driver holds counts as absent here, because matches() leaves it out; UsbKitOtherDriver
    // reports it.
    uint32_t found = USB_KIT_ABSENT;
    for (const auto &device : g_devices) {
        if (match != nullptr && device->present && matches(*match, device->spec)) {
            found =
                device->spec.set_interface_result == USB_KIT_OK ? USB_KIT_PRESENT : USB_KIT_CLAIMED;
        }
    }
    return found;
}

// True only when at least one plugged-in device fits by its ids and every such device belongs to
// another driver. It compares with same_ids, since matches() would leave out the very devices
// asked about.
bool UsbKitOtherDriver(const UsbKitMatch *match, std::string *driver) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::string *other = nullptr;
    for (const auto &device : g_devices) {
        if (match == nullptr || !device->present || !same_ids(*match, device->spec)) {
            continue;
        }
        if (!device->spec.other_driver.has_value()) {
            return false;  // one the kit can use
        }
        // With several such devices the first one's driver is named.
        other = other == nullptr ? &*device->spec.other_driver : other;
    }
    // `*driver` is written only when the answer is true.
    if (other == nullptr || driver == nullptr) {
        return false;
    }
    *driver = *other;
    return true;
}

}  // namespace platform

namespace fake_usb_kit {

// Kits must be uninitialised first: g_drivers is left alone, and a live kit's queue and accepted
// set may point to the devices freed here.
void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_devices.clear();
    g_transfers.clear();
    g_most_pieces_queued = 0;
    g_ended_drivers.clear();
}

int add(const DeviceSpec &spec) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto device = std::make_unique<UsbKitDevice>();
    device->spec = spec;
    // Ids start at 1 and begin again after reset(). The device starts unplugged, and no kit hears
    // of it until plug().
    device->id = static_cast<int>(g_devices.size()) + 1;
    g_devices.push_back(std::move(device));
    return g_devices.back()->id;
}

void plug(int id) {
    // An unknown id is ignored. Otherwise the call returns once each matching kit has handled the
    // arrival, so a test can check the counts straight away.
    if (UsbKitDevice *device = device_by_id(id)) {
        notify_all_kits(device, true);
    }
}

void unplug(int id) {
    if (UsbKitDevice *device = device_by_id(id)) {
        notify_all_kits(device, false);
    }
}

std::vector<TransferCall> transfers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_transfers;
}

int most_pieces_queued() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_most_pieces_queued;
}

int attach_calls(int id) {
    // The lookup takes and releases g_mutex itself, so it must come before the lock below; inside
    // it the mutex would be locked twice. An unknown id counts as 0, as in the counters that
    // follow.
    UsbKitDevice *device = device_by_id(id);
    std::lock_guard<std::mutex> lock(g_mutex);
    return device != nullptr ? device->attach_calls : 0;
}

int accepted(int id) {
    UsbKitDevice *device = device_by_id(id);
    std::lock_guard<std::mutex> lock(g_mutex);
    return device != nullptr ? device->accepted : 0;
}

int set_interface_calls(int id) {
    UsbKitDevice *device = device_by_id(id);
    std::lock_guard<std::mutex> lock(g_mutex);
    return device != nullptr ? device->set_interface_calls : 0;
}

int clear_halt_calls(int id) {
    UsbKitDevice *device = device_by_id(id);
    std::lock_guard<std::mutex> lock(g_mutex);
    return device != nullptr ? device->clear_halt_calls : 0;
}

int active_kits() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Kits leave this list in UsbKitUninit, not in reset(), so a count above 0 after a test shows
    // a kit left open.
    return static_cast<int>(g_drivers.size());
}

void wait_idle() {
    std::vector<UsbKitDriver *> drivers;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Copied so that the waits run without g_mutex, which the kits' threads need to finish
        // their entries.
        drivers = g_drivers;
    }
    for (UsbKitDriver *driver : drivers) {
        wait_driver_idle(driver);
    }
}

}  // namespace fake_usb_kit
