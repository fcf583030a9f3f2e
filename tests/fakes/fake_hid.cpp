// In-process HID interfaces backed by sim::Board objects or by queued reports.
#include "tests/fakes/fake_hid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/hid_device.h"
#include "platform/portable/hid_device_set.h"
#include "sim/board.h"
#include "tests/fakes/fake_time.h"

namespace {

// Simulates HID interfaces in memory and gives tests the controls to install, feed and remove
// them. hid_get_device_set turns list indexes into paths and hid_open turns them back, so a path
// means nothing once reset has emptied the list. A write takes effect inside hid_start_write,
// while a read stays linked to its event until a report is found, at once or while hid_wait_event
// moves virtual time. One recursive mutex guards the device list and the links between handles and
// events.
struct FakeDevice {
    fake_hid::DeviceSpec spec;
    bool present = true;
    std::deque<std::vector<uint8_t>> queued;
    std::vector<std::vector<uint8_t>> written;
    int reads_started = 0;
    int cancels = 0;
    int open_handles = 0;
};

// Recursive because hid_start_read and the wait's poll call try_complete_read with the lock
// already held; a plain mutex would deadlock there.
std::recursive_mutex g_mutex;
// Indexes are what tests and paths hold, so remove only clears present and leaves the entry in
// place.
std::vector<std::shared_ptr<FakeDevice>> g_devices;

std::shared_ptr<FakeDevice> device_at(int index) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (index < 0 || static_cast<size_t>(index) >= g_devices.size()) {
        return nullptr;
    }
    return g_devices[static_cast<size_t>(index)];
}

uint16_t input_length(const FakeDevice &device) {
    if (device.spec.input_report_length != 0) {
        return device.spec.input_report_length;
    }
    return device.spec.board != nullptr ? device.spec.board->config().input_report_length : 65;
}

uint16_t output_length(const FakeDevice &device) {
    if (device.spec.output_report_length != 0) {
        return device.spec.output_report_length;
    }
    return device.spec.board != nullptr ? device.spec.board->config().output_report_length : 65;
}

}  // namespace

namespace platform {

struct HidEvent {
    bool signalled = false;
    // Set when the device goes away under a pending read. It ends the wait as a signal does, but
    // with a failed result.
    bool failed = false;
    // The transfer that signals this event, asked whether it can complete now.
    HidDevice *pending = nullptr;
};

// A handle and the event of its pending transfer point at each other. Both links must be set
// together and cleared together, or freeing one side would leave a dangling pointer in the other.
struct HidDevice {
    std::shared_ptr<FakeDevice> device;
    bool asynchronous = false;
    // The caller's buffer, not a copy; it must stay valid until the read completes or is dropped.
    uint8_t *read_buffer = nullptr;
    size_t read_length = 0;
    HidEvent *read_event = nullptr;
    HidEvent *write_event = nullptr;
};

namespace {

// The code of this thread's last failed transfer, as errno names it.
thread_local int t_last_error = 0;

// Completes the pending read when an input report waits. True when the event is now set.
bool try_complete_read(HidDevice *handle) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    HidEvent *event = handle->read_event;
    if (event == nullptr) {
        return false;
    }
    FakeDevice &device = *handle->device;
    // A removed device fails the read even if reports are still queued.
    if (!device.present) {
        event->failed = true;
    } else {
        std::vector<uint8_t> report;
        bool have = false;
        if (!device.queued.empty()) {
            report = std::move(device.queued.front());
            device.queued.pop_front();
            have = true;
        } else if (device.spec.board != nullptr) {
            have = device.spec.board->take_report(report);
        }
        if (!have) {
            return false;
        }
        // Copies no more than the buffer holds: a 70-byte report read into 65 bytes loses its last
        // 5, and a 60-byte one leaves the last 5 bytes of the buffer as they were.
        std::memcpy(handle->read_buffer, report.data(),
                    report.size() < handle->read_length ? report.size() : handle->read_length);
        event->signalled = true;
    }
    event->pending = nullptr;
    handle->read_event = nullptr;
    return true;
}

// Signals nothing: the event of a dropped transfer keeps its flags, so waiting on an unset one
// afterwards runs into the time-out. Callers hold g_mutex.
void drop_pending(HidDevice *handle) {
    if (handle->read_event != nullptr) {
        handle->read_event->pending = nullptr;
        handle->read_event = nullptr;
    }
    if (handle->write_event != nullptr) {
        handle->write_event->pending = nullptr;
        handle->write_event = nullptr;
    }
}

}  // namespace

HidDeviceSet *hid_get_device_set() {
    auto *set = new (std::nothrow) HidDeviceSet();
    if (set == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (size_t i = 0; i < g_devices.size(); ++i) {
        if (g_devices[i]->present) {
            // The number is the list index, not the position in the set: with device 0 removed,
            // device 1 is still "fake:1". An unusable path gets 4096 slashes appended for length
            // alone; hid_open would still read its index.
            set->paths.push_back(g_devices[i]->spec.unusable_path
                                     ? "fake:" + std::to_string(i) + std::string(4096, '/')
                                     : "fake:" + std::to_string(i));
        }
    }
    return set;
}

HidHandle hid_open(const char *path, bool asynchronous) {
    int index = -1;
    if (path == nullptr || std::sscanf(path, "fake:%d", &index) != 1) {
        return nullptr;
    }
    std::shared_ptr<FakeDevice> device = device_at(index);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (device == nullptr || !device->present ||
        (asynchronous ? device->spec.refuse_async_open : device->spec.refuse_probe_open)) {
        return nullptr;
    }
    auto *handle = new (std::nothrow) HidDevice();
    if (handle != nullptr) {
        handle->device = device;
        handle->asynchronous = asynchronous;
        ++device->open_handles;
    }
    return handle;
}

void hid_close(HidHandle handle) {
    if (handle == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Must come before the delete, or the event's pending pointer would lead a later wait to freed
    // memory.
    drop_pending(handle);
    --handle->device->open_handles;
    delete handle;
}

bool hid_get_attributes(HidHandle handle, HidAttributes *attributes) {
    if (handle == nullptr || attributes == nullptr) {
        return false;
    }
    attributes->vendor_id = handle->device->spec.vendor_id;
    attributes->product_id = handle->device->spec.product_id;
    attributes->version = 0x0100;
    return true;
}

bool hid_get_caps(HidHandle handle, HidCaps *caps) {
    if (handle == nullptr || caps == nullptr || handle->device->spec.refuse_caps) {
        return false;
    }
    caps->input_report_byte_length = input_length(*handle->device);
    caps->output_report_byte_length = output_length(*handle->device);
    return true;
}

HidEvent *hid_create_event() {
    return new (std::nothrow) HidEvent();
}

// Needed before an event is used again: starting a transfer does not clear the flags, and a
// leftover signal would end the next wait at once.
void hid_reset_event(HidEvent *event) {
    if (event != nullptr) {
        event->signalled = false;
        event->failed = false;
    }
}

void hid_close_event(HidEvent *event) {
    if (event == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Detaches the handle first, since a read completing later would write to the deleted event.
    if (event->pending != nullptr) {
        drop_pending(event->pending);
    }
    delete event;
}

bool hid_start_write(HidHandle handle, const uint8_t *report, size_t length, HidEvent *event) {
    if (handle == nullptr || event == nullptr || !handle->asynchronous) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    FakeDevice &device = *handle->device;
    if (!device.present) {
        t_last_error = ENODEV;
        return false;
    }
    if (device.spec.writes_never_complete) {
        // Only linked, neither recorded nor passed to the board. The wait completes nothing but
        // reads, so a wait on this event times out.
        handle->write_event = event;
        event->pending = handle;
        return true;
    }
    device.written.emplace_back(report, report + length);
    if (device.spec.board != nullptr) {
        device.spec.board->host_report(report, length);
    }
    event->signalled = true;
    return true;
}

// The fake's reports complete as they start: one at a time shows everything a queue would.
size_t hid_write_depth(HidHandle) {
    return 1;
}

bool hid_start_read(HidHandle handle, uint8_t *report, size_t length, HidEvent *event) {
    if (handle == nullptr || event == nullptr || !handle->asynchronous) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!handle->device->present) {
        t_last_error = ENODEV;
        return false;
    }
    ++handle->device->reads_started;
    handle->read_buffer = report;
    handle->read_length = length;
    // One read can be pending per handle; a second start would overwrite the first one's buffer
    // and event.
    handle->read_event = event;
    event->pending = handle;
    try_complete_read(handle);
    return true;
}

HidWait hid_wait_event(HidEvent *event, uint32_t timeout_ms) {
    if (event == nullptr) {
        return HidWait::failed;
    }
    // Polled at each step of the wait and takes the lock anew each time, so scheduled actions can
    // queue a report or remove the device in between.
    auto done = [event] {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (event->signalled || event->failed) {
            return true;
        }
        HidDevice *pending = event->pending;
        // The comparison keeps a write's event from being completed by the handle's read.
        return pending != nullptr && pending->read_event == event && try_complete_read(pending);
    };
    // The read stays pending after a time-out; the caller can wait again on the same event or
    // cancel it.
    if (!fake_time::advance_until(done, timeout_ms)) {
        t_last_error = ETIMEDOUT;
        return HidWait::timed_out;
    }
    // The wait also ends on failure. A device removed 500 ms into a 1000 ms wait gives failed with
    // EIO at 500 ms, whereas starting a transfer after the removal gives ENODEV.
    if (event->failed) {
        t_last_error = EIO;
        return HidWait::failed;
    }
    return HidWait::signalled;
}

// Keys are taken between console passes only here: the wait is the plain one.
HidWait hid_wait_event_or(HidEvent *event, WaitHandle, uint32_t timeout_ms) {
    // One hour of virtual time stands for no limit, so a read that nothing answers ends in a
    // time-out instead of hanging the test.
    return hid_wait_event(event, timeout_ms == WAIT_FOREVER ? 3600000u : timeout_ms);
}

void hid_cancel_io(HidHandle handle) {
    if (handle == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ++handle->device->cancels;
    drop_pending(handle);
}

int hid_last_error() {
    return t_last_error;
}

bool hid_device_gone(HidHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return handle != nullptr && !handle->device->present;
}

// A present device that refuses the probe open reads as one this user may not open; one
// that refuses only the transfer open, as claimed by another program.
HidPresence hid_probe(uint16_t vendor_id, uint16_t product_id) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The first present device with these identifiers decides; one that refuses both opens reads
    // as no_access.
    for (const auto &device : g_devices) {
        if (device->present && device->spec.vendor_id == vendor_id &&
            device->spec.product_id == product_id) {
            return device->spec.refuse_probe_open   ? HidPresence::no_access
                   : device->spec.refuse_async_open ? HidPresence::claimed
                                                    : HidPresence::present;
        }
    }
    return HidPresence::absent;
}

const char *hid_library_failure() {
    return "";
}

}  // namespace platform

namespace fake_hid {

void reset() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Handles still open keep their device alive through the shared pointer.
    for (auto &device : g_devices) {
        // Dropping the list alone would leave open handles on devices that still answer; this
        // makes their next transfer fail.
        device->present = false;
    }
    g_devices.clear();
}

int install(const DeviceSpec &spec) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto device = std::make_shared<FakeDevice>();
    device->spec = spec;
    g_devices.push_back(device);
    return static_cast<int>(g_devices.size() - 1);
}

void remove(int index) {
    if (auto device = device_at(index)) {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        device->present = false;
    }
}

void queue_input(int index, const std::vector<uint8_t> &report) {
    if (auto device = device_at(index)) {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Completes no read by itself; a pending one picks the report up at the next poll of its
        // wait.
        device->queued.push_back(report);
    }
}

std::vector<std::vector<uint8_t>> output_reports(int index) {
    auto device = device_at(index);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return device != nullptr ? device->written : std::vector<std::vector<uint8_t>>{};
}

int reads_started(int index) {
    auto device = device_at(index);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return device != nullptr ? device->reads_started : 0;
}

int cancels(int index) {
    auto device = device_at(index);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return device != nullptr ? device->cancels : 0;
}

int open_handles(int index) {
    auto device = device_at(index);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return device != nullptr ? device->open_handles : 0;
}

}  // namespace fake_hid
