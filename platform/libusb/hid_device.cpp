// The HID device facility on libusb-1.0: the device set is a snapshot of the present USB
// devices' HID interfaces (interface class 3), named "usb:BBB:DDD:I" (bus, address,
// interface). Report transfers are libusb asynchronous transfers whose completion sets the
// link's event; waiting runs libusb's event handling on the calling thread. The facility
// has its own libusb context and is used from one thread only.
//
// Report lengths follow the Windows HID stack: one identifier byte plus the largest report.
// A device without report identifiers gets a 0 byte in front of each input report, and
// byte 0 of an output report is not sent.
#include "platform/hid_device.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/libusb/bus_path_of.h"
#include "platform/libusb/libusb_errors.h"
#include "platform/libusb/libusb_owners.h"
#include "platform/portable/hid_device_set.h"
#include "platform/portable/hid_report_descriptor.h"
#include "platform/posix/poll_with_key.h"

namespace platform {

struct HidEvent {
    bool signalled = false;
    bool failed = false;  // a transfer of this event ended in an error
    int error = 0;        // its errno code, when failed
    int completed = 0;    // ends libusb's event handling in hid_wait_event
};

struct Pending;

struct HidDevice {
    // The interface is given back before the handle closes.
    ~HidDevice();
    LibusbHandle handle;
    int interface_number = 0;
    bool claimed = false;
    bool asynchronous = false;
    bool gone = false;         // a transfer found the device off the bus
    uint8_t in_endpoint = 0;   // interrupt IN, 0 when none
    uint8_t out_endpoint = 0;  // interrupt OUT, 0 when none
    uint16_t report_descriptor_length = 0;
    HidAttributes attributes{};
    bool have_lengths = false;
    hid_descriptor::ReportLengths lengths;
    std::vector<Pending *> pending;
    // A read that has ended, kept with its transfer for the next read: a console takes
    // report after report without allocating for each.
    Pending *spare_read = nullptr;
};

// One transfer in flight, with its own buffer (the wire form of the report).
struct Pending {
    HidDevice *device = nullptr;
    HidEvent *event = nullptr;
    LibusbTransfer transfer;
    std::vector<uint8_t> buffer;
    bool read = false;
    uint8_t *report = nullptr;  // the caller's report buffer (reads)
    size_t report_length = 0;
    size_t wire_offset = 0;  // where the wire data starts in the report (1 without ids)
};

HidDevice::~HidDevice() {
    delete spare_read;
    if (claimed) {
        libusb_release_interface(handle.get(), interface_number);
    }
}

namespace {

constexpr unsigned CONTROL_TIMEOUT_MS = 1000;
// Output reports in flight at once in a long write. The kernel keeps the URBs of one
// endpoint in the order they were submitted, endpoint 0's control requests as an interrupt
// OUT pipe's transfers, and a bus whose round trip is long (USB/IP) carries all of them
// in one round trip's time: at a report each half millisecond, 64 cover a round trip of
// 30 ms.
constexpr size_t WRITE_DEPTH = 64;
constexpr auto CANCEL_LIMIT = std::chrono::seconds(5);
constexpr uint8_t HID_CLASS = 3;
constexpr uint8_t HID_DESCRIPTOR_TYPE = 0x21;
constexpr uint8_t REPORT_DESCRIPTOR_TYPE = 0x22;
constexpr uint8_t HID_SET_REPORT = 0x09;
constexpr uint8_t HID_OUTPUT_REPORT = 0x02;
// Request types: standard request to an interface, device to host; class request to an
// interface, host to device.
constexpr uint8_t GET_INTERFACE_DESCRIPTOR = 0x81;
constexpr uint8_t SET_INTERFACE_CLASS = 0x21;

libusb_context *g_context = nullptr;
bool g_context_failed = false;
const char *g_context_failure = "";

// The errno code of this thread's last failed transfer, for hid_last_error().
thread_local int t_last_error = 0;

libusb_context *context() {
    if (g_context == nullptr && !g_context_failed) {
        const int started = libusb_init(&g_context);
        g_context_failed = started != LIBUSB_SUCCESS;
        if (g_context_failed) {
            g_context = nullptr;
            g_context_failure = libusb_strerror(started);
        }
    }
    return g_context;
}

const libusb_interface_descriptor *find_interface(const libusb_config_descriptor *config,
                                                  int number) {
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &interface = config->interface[i];
        if (interface.num_altsetting > 0 && interface.altsetting[0].bInterfaceNumber == number) {
            return &interface.altsetting[0];
        }
    }
    return nullptr;
}

// Endpoints and the report descriptor's length from the interface's descriptors.
void read_interface(HidDevice &device, const libusb_interface_descriptor &setting) {
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            continue;
        }
        if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
            if (device.in_endpoint == 0) {
                device.in_endpoint = endpoint.bEndpointAddress;
            }
        } else if (device.out_endpoint == 0) {
            device.out_endpoint = endpoint.bEndpointAddress;
        }
    }
    // The HID class descriptor follows the interface descriptor: length, type 0x21,
    // bcdHID, country, count, then (type, length) pairs.
    const uint8_t *extra = setting.extra;
    int left = setting.extra_length;
    while (left >= 2 && extra[0] >= 2 && extra[0] <= left) {
        if (extra[1] == HID_DESCRIPTOR_TYPE && extra[0] >= 9) {
            const int count = extra[5];
            for (int d = 0; d < count && 6 + 3 * d + 2 < extra[0]; ++d) {
                const uint8_t *entry = extra + 6 + 3 * d;
                if (entry[0] == REPORT_DESCRIPTOR_TYPE) {
                    device.report_descriptor_length =
                        static_cast<uint16_t>(entry[1] | (entry[2] << 8));
                }
            }
        }
        left -= extra[0];
        extra += extra[0];
    }
}

bool claim(HidDevice &device) {
    if (device.claimed) {
        return true;
    }
    libusb_set_auto_detach_kernel_driver(device.handle.get(), 1);
    device.claimed =
        libusb_claim_interface(device.handle.get(), device.interface_number) == LIBUSB_SUCCESS;
    return device.claimed;
}

void release(HidDevice &device) {
    if (device.claimed) {
        libusb_release_interface(device.handle.get(), device.interface_number);
        device.claimed = false;
    }
}

// Reads and parses the report descriptor once. A probe handle claims the interface only
// for the request (the kernel's driver is given back afterwards).
bool read_lengths(HidDevice &device) {
    if (device.have_lengths) {
        return true;
    }
    const bool was_claimed = device.claimed;
    if (!claim(device)) {
        return false;
    }
    std::vector<uint8_t> descriptor(
        device.report_descriptor_length != 0 ? device.report_descriptor_length : 4096);
    const int rc = libusb_control_transfer(
        device.handle.get(), GET_INTERFACE_DESCRIPTOR, LIBUSB_REQUEST_GET_DESCRIPTOR,
        REPORT_DESCRIPTOR_TYPE << 8, static_cast<uint16_t>(device.interface_number),
        descriptor.data(), static_cast<uint16_t>(descriptor.size()), CONTROL_TIMEOUT_MS);
    if (!was_claimed) {
        release(device);
    }
    if (rc <= 0) {
        return false;
    }
    device.lengths = hid_descriptor::parse(descriptor.data(), static_cast<size_t>(rc));
    device.have_lengths = device.lengths.valid;
    return device.have_lengths;
}

void remove_pending(Pending *pending) {
    HidDevice *device = pending->device;
    auto &list = device->pending;
    list.erase(std::remove(list.begin(), list.end(), pending), list.end());
    if (pending->read && device->spare_read == nullptr) {
        device->spare_read = pending;  // its transfer has ended: free for the next read
        return;
    }
    delete pending;
}

void LIBUSB_CALL transfer_done(libusb_transfer *transfer) {
    auto *pending = static_cast<Pending *>(transfer->user_data);
    HidEvent *event = pending->event;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        if (pending->read) {
            const size_t room = pending->report_length > pending->wire_offset
                                    ? pending->report_length - pending->wire_offset
                                    : 0;
            const size_t got = std::min<size_t>(static_cast<size_t>(transfer->actual_length), room);
            if (pending->wire_offset == 1 && pending->report_length > 0) {
                pending->report[0] = 0;
            }
            std::memcpy(pending->report + pending->wire_offset, transfer->buffer, got);
        }
        event->signalled = true;
    } else if (transfer->status != LIBUSB_TRANSFER_CANCELLED) {
        event->failed = true;
        event->error = errno_of_transfer(transfer->status);
        if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
            pending->device->gone = true;
        }
    }
    event->completed = 1;
    remove_pending(pending);
}

// A pending transfer with its libusb transfer allocated, or nullptr.
Pending *new_pending() {
    std::unique_ptr<Pending> pending(new (std::nothrow) Pending());
    if (pending == nullptr) {
        return nullptr;
    }
    pending->transfer.reset(libusb_alloc_transfer(0));
    if (pending->transfer == nullptr) {
        return nullptr;
    }
    return pending.release();
}

bool submit(HidDevice *device, HidEvent *event, Pending *pending) {
    pending->device = device;
    pending->event = event;
    pending->transfer->user_data = pending;
    device->pending.push_back(pending);
    const int rc = libusb_submit_transfer(pending->transfer.get());
    if (rc != LIBUSB_SUCCESS) {
        t_last_error = errno_of_libusb(rc);
        if (rc == LIBUSB_ERROR_NO_DEVICE) {
            device->gone = true;
        }
        remove_pending(pending);
        return false;
    }
    return true;
}

// Runs event handling until `done()` holds or the limit passes.
template <typename Done>
void handle_events_until(Done done, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now);
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        libusb_handle_events_timeout_completed(g_context, &tv, nullptr);
    }
}

}  // namespace

HidDeviceSet *hid_get_device_set() {
    libusb_context *ctx = context();
    if (ctx == nullptr) {
        return nullptr;
    }
    auto *set = new (std::nothrow) HidDeviceSet();
    if (set == nullptr) {
        return nullptr;
    }
    size_t count = 0;
    const LibusbDeviceList list = libusb_devices(ctx, &count);
    for (size_t i = 0; i < count; ++i) {
        if (!bus_path_allowed(list[i])) {
            continue;  // another board than the one -usb-path names
        }
        const LibusbConfig config = libusb_active_config(list[i]);
        if (config == nullptr) {
            continue;
        }
        for (int n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface &interface = config->interface[n];
            if (interface.num_altsetting > 0 &&
                interface.altsetting[0].bInterfaceClass == HID_CLASS) {
                char path[32];
                std::snprintf(path, sizeof path, "usb:%03u:%03u:%u", libusb_get_bus_number(list[i]),
                              libusb_get_device_address(list[i]),
                              interface.altsetting[0].bInterfaceNumber);
                set->paths.emplace_back(path);
            }
        }
    }
    return set;
}

HidHandle hid_open(const char *path, bool asynchronous) {
    unsigned bus = 0;
    unsigned address = 0;
    unsigned number = 0;
    libusb_context *ctx = context();
    if (ctx == nullptr || path == nullptr ||
        std::sscanf(path, "usb:%u:%u:%u", &bus, &address, &number) != 3) {
        return nullptr;
    }
    size_t count = 0;
    const LibusbDeviceList list = libusb_devices(ctx, &count);
    std::unique_ptr<HidDevice> device;
    for (size_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) != bus ||
            libusb_get_device_address(list[i]) != address) {
            continue;
        }
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
            break;
        }
        const LibusbConfig config = libusb_active_config(list[i]);
        if (config == nullptr) {
            break;
        }
        const libusb_interface_descriptor *setting =
            find_interface(config.get(), static_cast<int>(number));
        if (setting != nullptr && setting->bInterfaceClass == HID_CLASS) {
            device.reset(new (std::nothrow) HidDevice());
            libusb_device_handle *handle = nullptr;
            if (device != nullptr && libusb_open(list[i], &handle) == LIBUSB_SUCCESS) {
                device->handle.reset(handle);
                device->interface_number = static_cast<int>(number);
                device->attributes = {descriptor.idVendor, descriptor.idProduct,
                                      descriptor.bcdDevice};
                read_interface(*device, *setting);
            } else {
                device.reset();
            }
        }
        break;
    }
    if (device == nullptr || !asynchronous) {
        return device.release();
    }
    // Transfers need the interface, and reports with room for payload both ways.
    device->asynchronous = true;
    if (!claim(*device) || device->in_endpoint == 0 || !read_lengths(*device) ||
        device->lengths.input < 2 || device->lengths.output < 2) {
        return nullptr;
    }
    return device.release();
}

void hid_close(HidHandle device) {
    if (device == nullptr) {
        return;
    }
    hid_cancel_io(device);
    if (!device->pending.empty()) {
        return;  // a transfer that never ended still points here: keep it all
    }
    delete device;  // gives the interface back and closes the handle
}

bool hid_get_attributes(HidHandle device, HidAttributes *attributes) {
    if (device == nullptr || attributes == nullptr) {
        return false;
    }
    *attributes = device->attributes;
    return true;
}

bool hid_get_caps(HidHandle device, HidCaps *caps) {
    if (device == nullptr || caps == nullptr || !read_lengths(*device)) {
        return false;
    }
    caps->input_report_byte_length = device->lengths.input;
    caps->output_report_byte_length = device->lengths.output;
    return true;
}

HidEvent *hid_create_event() {
    return new (std::nothrow) HidEvent();
}

void hid_reset_event(HidEvent *event) {
    if (event != nullptr) {
        event->signalled = false;
        event->failed = false;
        event->error = 0;
        event->completed = 0;
    }
}

void hid_close_event(HidEvent *event) {
    delete event;
}

bool hid_start_write(HidHandle device, const uint8_t *report, size_t length, HidEvent *event) {
    if (device == nullptr || !device->asynchronous || report == nullptr || length == 0 ||
        event == nullptr) {
        return false;
    }
    const bool ids = device->lengths.uses_report_ids;
    const uint8_t id = report[0];
    // A numbered report goes out with its identifier and its own size; without
    // identifiers byte 0 is not sent.
    size_t wire_length = ids ? length : length - 1;
    if (ids) {
        const auto it = device->lengths.output_bytes.find(id);
        if (it != device->lengths.output_bytes.end() && it->second + 1 < wire_length) {
            wire_length = it->second + 1;
        }
    }
    const uint8_t *wire = ids ? report : report + 1;

    Pending *pending = new_pending();
    if (pending == nullptr) {
        return false;
    }
    if (device->out_endpoint != 0) {
        pending->buffer.assign(wire, wire + wire_length);
        libusb_fill_interrupt_transfer(pending->transfer.get(), device->handle.get(),
                                       device->out_endpoint, pending->buffer.data(),
                                       static_cast<int>(wire_length), transfer_done, pending, 0);
    } else {
        pending->buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + wire_length);
        libusb_fill_control_setup(pending->buffer.data(), SET_INTERFACE_CLASS, HID_SET_REPORT,
                                  static_cast<uint16_t>((HID_OUTPUT_REPORT << 8) | (ids ? id : 0)),
                                  static_cast<uint16_t>(device->interface_number),
                                  static_cast<uint16_t>(wire_length));
        std::memcpy(pending->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, wire, wire_length);
        libusb_fill_control_transfer(pending->transfer.get(), device->handle.get(),
                                     pending->buffer.data(), transfer_done, pending, 0);
    }
    return submit(device, event, pending);
}

size_t hid_write_depth(HidHandle) {
    return WRITE_DEPTH;
}

bool hid_start_read(HidHandle device, uint8_t *report, size_t length, HidEvent *event) {
    if (device == nullptr || !device->asynchronous || report == nullptr || length == 0 ||
        event == nullptr) {
        return false;
    }
    Pending *pending = device->spare_read;
    device->spare_read = nullptr;
    if (pending == nullptr) {
        pending = new_pending();
    }
    if (pending == nullptr) {
        return false;
    }
    pending->read = true;
    pending->report = report;
    pending->report_length = length;
    pending->wire_offset = device->lengths.uses_report_ids ? 0 : 1;
    // Room for a whole report even when the caller's buffer is shorter, so that a longer
    // report never overflows the transfer.
    const size_t wire_length =
        std::max<size_t>(length - pending->wire_offset, device->lengths.input);
    pending->buffer.resize(wire_length);
    libusb_fill_interrupt_transfer(pending->transfer.get(), device->handle.get(),
                                   device->in_endpoint, pending->buffer.data(),
                                   static_cast<int>(wire_length), transfer_done, pending, 0);
    return submit(device, event, pending);
}

HidWait hid_wait_event(HidEvent *event, uint32_t timeout_ms) {
    if (event == nullptr || g_context == nullptr) {
        return HidWait::failed;
    }
    handle_events_until([event] { return event->signalled || event->failed; },
                        std::chrono::milliseconds(timeout_ms));
    if (event->signalled) {
        return HidWait::signalled;
    }
    t_last_error = event->failed ? event->error : ETIMEDOUT;
    return event->failed ? HidWait::failed : HidWait::timed_out;
}

HidWait hid_wait_event_or(HidEvent *event, WaitHandle other, uint32_t timeout_ms) {
    if (event == nullptr || g_context == nullptr) {
        return HidWait::failed;
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout_ms == WAIT_FOREVER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> fds;
    for (;;) {
        // Whatever libusb has ready is handled first, without blocking.
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(g_context, &zero, nullptr);
        if (event->signalled) {
            return HidWait::signalled;
        }
        if (event->failed) {
            t_last_error = event->error;
            return HidWait::failed;
        }
        if (event->completed != 0) {
            t_last_error = ECANCELED;
            return HidWait::failed;  // cancelled (by a write's cancel, say): it brought nothing
        }
        const Clock::time_point now = Clock::now();
        if (!forever && now >= deadline) {
            t_last_error = ETIMEDOUT;
            return HidWait::timed_out;
        }
        uint32_t wait_ms =
            forever ? WAIT_FOREVER
                    : static_cast<uint32_t>(
                          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        // libusb's own next deadline, for systems where its timeouts are no descriptor.
        timeval next{};
        if (libusb_get_next_timeout(g_context, &next) == 1) {
            const auto next_ms =
                static_cast<uint32_t>(next.tv_sec * 1000 + (next.tv_usec + 999) / 1000);
            wait_ms = std::min(wait_ms, next_ms);
        }
        fds.clear();
        const libusb_pollfd **polled = libusb_get_pollfds(g_context);
        for (size_t i = 0; polled != nullptr && polled[i] != nullptr; ++i) {
            fds.push_back({polled[i]->fd, polled[i]->events, 0});
        }
        libusb_free_pollfds(polled);
        const posix::PollWake wake = posix::poll_with_key(fds, other, wait_ms);
        if (wake.key) {
            if (wake.link) {
                libusb_handle_events_timeout_completed(g_context, &zero, nullptr);
                if (event->signalled) {
                    return HidWait::signalled;
                }
            }
            return HidWait::other;
        }
    }
}

void hid_cancel_io(HidHandle device) {
    if (device == nullptr || device->pending.empty()) {
        return;
    }
    for (Pending *pending : device->pending) {
        libusb_cancel_transfer(pending->transfer.get());
    }
    handle_events_until([device] { return device->pending.empty(); }, CANCEL_LIMIT);
}

HidPresence hid_probe(uint16_t vendor_id, uint16_t product_id) {
    libusb_context *ctx = context();
    if (ctx == nullptr) {
        return HidPresence::absent;
    }
    HidPresence found = HidPresence::absent;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count && found != HidPresence::present; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_config_descriptor *config = nullptr;
        if (!bus_path_allowed(list[i]) ||
            libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
            descriptor.idVendor != vendor_id || descriptor.idProduct != product_id) {
            continue;
        }
        if (libusb_get_active_config_descriptor(list[i], &config) != LIBUSB_SUCCESS) {
            found = HidPresence::present;  // not configured yet: the system is setting it up
            continue;
        }
        int number = -1;
        for (int n = 0; n < config->bNumInterfaces && number < 0; ++n) {
            const libusb_interface &interface = config->interface[n];
            if (interface.num_altsetting > 0 &&
                interface.altsetting[0].bInterfaceClass == HID_CLASS) {
                number = interface.altsetting[0].bInterfaceNumber;
            }
        }
        libusb_free_config_descriptor(config);
        if (number < 0) {
            continue;
        }
        libusb_device_handle *handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened != LIBUSB_SUCCESS) {
            found = opened == LIBUSB_ERROR_ACCESS ? HidPresence::no_access : found;
            continue;
        }
        libusb_set_auto_detach_kernel_driver(handle, 1);
        const int claimed = libusb_claim_interface(handle, number);
        if (claimed == LIBUSB_SUCCESS) {
            libusb_release_interface(handle, number);
            found = HidPresence::present;
        } else if (claimed == LIBUSB_ERROR_BUSY) {
            found = HidPresence::claimed;
        } else if (claimed == LIBUSB_ERROR_ACCESS) {
            found = HidPresence::no_access;
        }
        libusb_close(handle);
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    return found;
}

int hid_last_error() {
    return t_last_error;
}

bool hid_device_gone(HidHandle device) {
    return device != nullptr && device->gone;
}

const char *hid_library_failure() {
    context();
    return g_context_failure;
}

}  // namespace platform
