// The USB driver kit on libusb-1.0. Each initialised kit owns a libusb context and a
// notification thread that runs the context's event loop, and stands aside while a thread
// waits for its own transfers and handles the events itself. Hotplug callbacks (which libusb
// may run on any thread that handles events, the caller of a blocking transfer included)
// only queue arrivals and departures; the notification thread opens the devices, builds
// their descriptions and calls the handlers. Where the system cannot report hotplug
// events, the thread compares the device list every ~200 ms instead.
//
// A device object handed to the handlers is never freed: after its departure, and after
// UsbKitUninit, it only answers "no device", so that a transfer racing an unplug, or made
// with a handle kept past the kit's end, fails cleanly instead of touching freed memory.
#include "platform/usb_kit.h"

#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/libusb/bus_path_of.h"
#include "platform/libusb/libusb_errors.h"
#include "platform/libusb/libusb_owners.h"
#include "platform/portable/usb_kit_shared.h"
#include "platform/portable/usb_pieces.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/poll_with_key.h"

namespace platform {

namespace {

// Who handles libusb's events. The kit's notification thread does while no one waits for a
// transfer; a thread that waits for its own transfers takes the turn meanwhile, so that
// their completions are reaped where they are waited for, instead of reaped by the
// notification thread and handed over, a wake-up of each thread for every completion.
// Shared by the kit and its devices.
struct EventTurn {
    std::mutex mutex;
    std::condition_variable changed;
    int takers = 0;     // threads handling the events themselves for now
    bool stop = false;  // the kit is ending: the notification thread waits no longer
};

// Holds the event turn for this thread while it lives: the notification thread is asked to
// leave libusb's event handling and waits until the turn is given back.
class TakenTurn {
  public:
    TakenTurn(EventTurn &turn, libusb_context *context) : turn_(turn) {
        {
            std::lock_guard<std::mutex> lock(turn_.mutex);
            ++turn_.takers;
        }
        libusb_interrupt_event_handler(context);
    }
    ~TakenTurn() {
        {
            std::lock_guard<std::mutex> lock(turn_.mutex);
            --turn_.takers;
        }
        turn_.changed.notify_all();
    }
    TakenTurn(const TakenTurn &) = delete;
    TakenTurn &operator=(const TakenTurn &) = delete;

  private:
    EventTurn &turn_;
};

}  // namespace

struct UsbKitDevice {
    libusb_device *device = nullptr;    // referenced while the object lives
    libusb_context *context = nullptr;  // the kit's context, for transfers' event handling
    std::shared_ptr<EventTurn> turn;    // the kit's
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

// A device this user could not open, referenced, and how its node looked then: it is tried
// again once the node changes (a rule applied: a new mode or group), or now and then when
// the node cannot be looked at, rather than opened over and over.
struct Refused {
    libusb_device *device = nullptr;
    bool node_known = false;
    struct stat node {};
};

struct UsbKitDriver {
    libusb_context *context = nullptr;
    UsbKitMatch match{};
    UsbKitEventTable events{};
    bool hotplug = false;
    libusb_hotplug_callback_handle hotplug_handle = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::shared_ptr<EventTurn> turn = std::make_shared<EventTurn>();

    std::mutex queue_mutex;                              // guards queue
    std::deque<std::pair<libusb_device *, bool>> queue;  // referenced device, arrival

    // Touched by the notification thread only, and by Uninit after it has ended.
    std::vector<std::unique_ptr<UsbKitDevice>> devices;  // every device ever handed out
    std::vector<libusb_device *> polled;                 // polling: matching devices seen
    // Matching devices this user may not open, referenced: tried again now and then, as a
    // udev rule may open them a moment after they appeared.
    std::vector<Refused> refused;
    std::atomic<bool> access_refused{false};
};

namespace {

constexpr int POLL_INTERVAL_MS = 200;
// How often the node of a device this user could not open is looked at, and how often such
// a device is tried again when its node cannot be looked at.
constexpr int REFUSED_LOOK_MS = 200;
constexpr int REFUSED_BLIND_RETRY_MS = 1000;
// libusb's words for why the last start of the library failed; empty when it started.
thread_local const char *t_init_failure = "";

// Device objects of kits that have ended (a few small records per open of the link).
std::mutex g_ended_mutex;
std::vector<std::unique_ptr<UsbKitDevice>> g_ended_devices;
constexpr int EVENT_SLICE_MS = 100;
constexpr int HOTPLUG_SLICE_MS = 2000;

uint8_t pipe_type(uint8_t attributes) {
    switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
        case LIBUSB_TRANSFER_TYPE_CONTROL:
            return USB_KIT_PIPE_CONTROL;
        case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
            return USB_KIT_PIPE_ISOCHRONOUS;
        case LIBUSB_TRANSFER_TYPE_BULK:
            return USB_KIT_PIPE_BULK;
        default:
            return USB_KIT_PIPE_INTERRUPT;
    }
}

using usb_kit_shared::is_attached;

// The system's code of this thread's last failed call, for usb_kit_last_error().
thread_local int t_last_error = 0;

// The kit's result for libusb's; a failure's code is kept as the last one.
uint32_t kit_result(int libusb_result) {
    if (libusb_result != LIBUSB_SUCCESS) {
        t_last_error = errno_of_libusb(libusb_result);
    }
    switch (libusb_result) {
        case LIBUSB_SUCCESS:
            return USB_KIT_OK;
        case LIBUSB_ERROR_TIMEOUT:
            return USB_KIT_TIMEOUT;
        case LIBUSB_ERROR_NO_DEVICE:
            return USB_KIT_NO_DEVICE;
        case LIBUSB_ERROR_PIPE:
            return USB_KIT_STALL;
        default:
            return USB_KIT_ERROR;
    }
}

int transfer_result(const libusb_transfer *transfer) {
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        default:
            return LIBUSB_ERROR_IO;
    }
}

void LIBUSB_CALL transfer_finished(libusb_transfer *transfer) {
    static_cast<std::atomic<bool> *>(transfer->user_data)->store(true, std::memory_order_release);
}

// Submits a filled transfer and waits for it. The waiter handles events itself, with the
// event turn taken, so it never depends on the notification thread being free. Completion
// is flagged through an atomic the callback sets last, which orders everything the
// completing thread did to the transfer before the caller frees it.
// Should a limited transfer's own time limit not end it, it is cancelled once, well after.
int run_transfer(UsbKitDevice &device, libusb_transfer *transfer, uint32_t timeout_ms) {
    libusb_context *const context = device.context;
    const TakenTurn turn(*device.turn, context);
    std::atomic<bool> done{false};
    transfer->user_data = &done;
    transfer->callback = transfer_finished;
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        return submitted;
    }
    const auto cancel_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + 2000);
    bool cancelled = timeout_ms == 0;  // no limit: waits as long as the transfer lasts
    while (!done.load(std::memory_order_acquire)) {
        timeval slice{0, EVENT_SLICE_MS * 1000};
        libusb_handle_events_timeout_completed(context, &slice, nullptr);
        if (!cancelled && std::chrono::steady_clock::now() >= cancel_at) {
            libusb_cancel_transfer(transfer);
            cancelled = true;
        }
    }
    return transfer_result(transfer);
}

// The interface the description names: interface 0 when the active configuration has it,
// else its first interface. nullptr when there is none.
const libusb_interface *chosen_interface(const libusb_config_descriptor *config) {
    if (config == nullptr || config->bNumInterfaces == 0) {
        return nullptr;
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &candidate = config->interface[i];
        if (candidate.num_altsetting > 0 && candidate.altsetting[0].bInterfaceNumber == 0) {
            return &candidate;
        }
    }
    return config->interface[0].num_altsetting > 0 ? &config->interface[0] : nullptr;
}

void fill_setting(UsbKitAlternateSetting &out, const libusb_interface_descriptor &setting) {
    out = {};
    out.interface_number = setting.bInterfaceNumber;
    out.alternate_setting = setting.bAlternateSetting;
    out.interface_class = setting.bInterfaceClass;
    const uint32_t count = std::min<uint32_t>(setting.bNumEndpoints, USB_KIT_MAX_PIPES);
    out.num_endpoints = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        const libusb_endpoint_descriptor &endpoint = setting.endpoint[i];
        out.pipes[i].pipe_number = endpoint.bEndpointAddress;
        out.pipes[i].type = pipe_type(endpoint.bmAttributes);
        out.pipes[i].max_packet_size = endpoint.wMaxPacketSize & 0x7FF;
    }
}

// The description of `device` with the given interface's alternate setting active, or
// with the chosen interface's setting 0 when `interface_number` is negative.
bool describe(libusb_device *device, int interface_number, int alternate, UsbKitDeviceInfo &out) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
        return false;
    }
    const LibusbConfig config = libusb_active_config(device);
    if (config == nullptr) {
        return false;
    }
    const libusb_interface_descriptor *setting = nullptr;
    if (interface_number < 0) {
        const libusb_interface *chosen = chosen_interface(config.get());
        setting = chosen != nullptr ? &chosen->altsetting[0] : nullptr;
    } else {
        for (int i = 0; i < config->bNumInterfaces && setting == nullptr; ++i) {
            const libusb_interface &candidate = config->interface[i];
            for (int a = 0; a < candidate.num_altsetting; ++a) {
                if (candidate.altsetting[a].bInterfaceNumber == interface_number &&
                    candidate.altsetting[a].bAlternateSetting == alternate) {
                    setting = &candidate.altsetting[a];
                    break;
                }
            }
        }
    }
    if (setting != nullptr) {
        out.vendor_id = descriptor.idVendor;
        out.product_id = descriptor.idProduct;
        fill_setting(out.active, *setting);
        std::snprintf(out.bus_path, sizeof out.bus_path, "%s", bus_path_of(device).c_str());
    }
    return setting != nullptr;
}

bool field_matches(uint16_t wanted, uint16_t actual) {
    return wanted == 0 || wanted == actual;
}

bool device_matches(const UsbKitMatch &match, libusb_device *device) {
    if (!bus_path_allowed(device)) {
        return false;  // another board than the one -usb-path names
    }
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
        return false;
    }
    if (!field_matches(match.vendor_id, descriptor.idVendor) ||
        !field_matches(match.product_id, descriptor.idProduct) ||
        !field_matches(match.device_class, descriptor.bDeviceClass) ||
        !field_matches(match.device_subclass, descriptor.bDeviceSubClass)) {
        return false;
    }
    if (match.interface_class == 0 && match.interface_subclass == 0 &&
        match.interface_protocol == 0) {
        return true;
    }
    const LibusbConfig config = libusb_active_config(device);
    const libusb_interface *chosen = chosen_interface(config.get());
    return chosen != nullptr &&
           field_matches(match.interface_class, chosen->altsetting[0].bInterfaceClass) &&
           field_matches(match.interface_subclass, chosen->altsetting[0].bInterfaceSubClass) &&
           field_matches(match.interface_protocol, chosen->altsetting[0].bInterfaceProtocol);
}

void push(UsbKitDriver *driver, libusb_device *device, bool arrival) {
    std::lock_guard<std::mutex> lock(driver->queue_mutex);
    driver->queue.emplace_back(libusb_ref_device(device), arrival);
}

int LIBUSB_CALL hotplug_callback(libusb_context *, libusb_device *device,
                                 libusb_hotplug_event event, void *user_data) {
    push(static_cast<UsbKitDriver *>(user_data), device,
         event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;  // stay registered
}

void close_handle_locked(UsbKitDevice &kit_device) {
    if (kit_device.handle == nullptr) {
        return;
    }
    if (kit_device.claimed >= 0) {
        libusb_release_interface(kit_device.handle, kit_device.claimed);
        kit_device.claimed = -1;
    }
    libusb_close(kit_device.handle);
    kit_device.handle = nullptr;
}

// The device node of `device` as the system's usbfs names it.
bool look_at_node(libusb_device *device, struct stat *node) {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u",
                  static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)));
    return stat(path, node) == 0;
}

bool same_node(const struct stat &a, const struct stat &b) {
    return a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void note_refused(UsbKitDriver *driver, libusb_device *device) {
    for (const Refused &known : driver->refused) {
        if (known.device == device) {
            return;
        }
    }
    Refused entry;
    entry.device = libusb_ref_device(device);
    entry.node_known = look_at_node(device, &entry.node);
    driver->refused.push_back(entry);
    driver->access_refused.store(true);
}

void arrive(UsbKitDriver *driver, libusb_device *device) {
    for (const auto &known : driver->devices) {
        if (known->device == device && known->attached.load()) {
            return;  // reported twice (registration and the event loop)
        }
    }
    if (!device_matches(driver->match, device)) {
        return;
    }
    auto kit_device = std::make_unique<UsbKitDevice>();
    if (!describe(device, -1, 0, kit_device->info)) {
        return;
    }
    const int opened = libusb_open(device, &kit_device->handle);
    if (opened != LIBUSB_SUCCESS) {
        if (opened == LIBUSB_ERROR_ACCESS) {
            note_refused(driver, device);
        }
        return;
    }
    kit_device->device = libusb_ref_device(device);
    kit_device->context = driver->context;
    kit_device->turn = driver->turn;
    kit_device->attached.store(true);
    UsbKitDevice *handed_out = kit_device.get();
    driver->devices.push_back(std::move(kit_device));

    UsbKitDeviceInfo info{};
    {
        std::lock_guard<std::mutex> lock(handed_out->info_mutex);
        info = handed_out->info;
    }
    const int answer = driver->events.attach(handed_out, &info, driver->events.user_data);
    if (answer != 1) {
        // Declined: closed now; the object stays until Uninit like every handed-out one.
        handed_out->attached.store(false);
        std::lock_guard<std::mutex> lock(handed_out->handle_mutex);
        close_handle_locked(*handed_out);
    }
}

// Takes `device` off the refused list (it left).
void forget_refused(UsbKitDriver *driver, libusb_device *device) {
    for (auto it = driver->refused.begin(); it != driver->refused.end(); ++it) {
        if (it->device == device) {
            libusb_unref_device(it->device);
            driver->refused.erase(it);
            break;
        }
    }
    driver->access_refused.store(!driver->refused.empty());
}

// Tries again the devices this user could not open whose node has changed since (or, when
// it cannot be looked at, every `blind` look).
void retry_refused(UsbKitDriver *driver, bool blind) {
    std::vector<Refused> waiting;
    waiting.swap(driver->refused);
    for (const Refused &entry : waiting) {
        struct stat now {};
        const bool known = look_at_node(entry.device, &now);
        const bool changed = known && entry.node_known ? !same_node(now, entry.node) : blind;
        if (changed) {
            arrive(driver, entry.device);  // refused again: back on the list, as it is now
            libusb_unref_device(entry.device);
        } else {
            driver->refused.push_back(entry);
        }
    }
    driver->access_refused.store(!driver->refused.empty());
}

void depart(UsbKitDriver *driver, libusb_device *device) {
    forget_refused(driver, device);
    for (const auto &known : driver->devices) {
        if (known->device == device && known->attached.exchange(false)) {
            driver->events.detach(known.get(), driver->events.user_data);
        }
    }
}

void poll_device_list(UsbKitDriver *driver) {
    size_t count = 0;
    const LibusbDeviceList list = libusb_devices(driver->context, &count);
    if (list == nullptr) {
        return;
    }
    std::vector<libusb_device *> present;
    for (size_t i = 0; i < count; ++i) {
        if (device_matches(driver->match, list[i])) {
            present.push_back(list[i]);
        }
    }
    for (libusb_device *device : present) {
        if (std::find(driver->polled.begin(), driver->polled.end(), device) ==
            driver->polled.end()) {
            driver->polled.push_back(libusb_ref_device(device));
            push(driver, device, true);
        }
    }
    for (auto it = driver->polled.begin(); it != driver->polled.end();) {
        if (std::find(present.begin(), present.end(), *it) == present.end()) {
            push(driver, *it, false);
            libusb_unref_device(*it);
            it = driver->polled.erase(it);
        } else {
            ++it;
        }
    }
}

void notification_thread(UsbKitDriver *driver) {
    int since_poll_ms = POLL_INTERVAL_MS;
    int since_look_ms = 0;
    int since_blind_ms = 0;
    EventTurn &turn = *driver->turn;
    while (!driver->stop.load()) {
        {
            // A thread waiting for its transfers handles the events meanwhile; what they
            // queued (a departure during a write) is taken up below as soon as it is done.
            std::unique_lock<std::mutex> lock(turn.mutex);
            turn.changed.wait(lock, [&turn] { return turn.takers == 0 || turn.stop; });
        }
        if (!driver->hotplug && since_poll_ms >= POLL_INTERVAL_MS) {
            poll_device_list(driver);
            since_poll_ms = 0;
        }
        if (!driver->refused.empty() && since_look_ms >= REFUSED_LOOK_MS) {
            const bool blind = since_blind_ms >= REFUSED_BLIND_RETRY_MS;
            retry_refused(driver, blind);
            since_look_ms = 0;
            since_blind_ms = blind ? 0 : since_blind_ms;
        }
        for (;;) {
            std::pair<libusb_device *, bool> entry;
            {
                std::lock_guard<std::mutex> lock(driver->queue_mutex);
                if (driver->queue.empty()) {
                    break;
                }
                entry = driver->queue.front();
                driver->queue.pop_front();
            }
            if (!driver->stop.load()) {
                if (entry.second) {
                    arrive(driver, entry.first);
                } else {
                    depart(driver, entry.first);
                }
            }
            libusb_unref_device(entry.first);
        }
        // With hotplug every arrival, departure and completion wakes the loop, and Uninit
        // interrupts it: a long slice keeps a quiet link from costing processor time.
        // A refused device is tried again in short slices.
        const int slice_ms =
            driver->hotplug && driver->refused.empty() ? HOTPLUG_SLICE_MS : EVENT_SLICE_MS;
        timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
        libusb_handle_events_timeout_completed(driver->context, &slice, nullptr);
        since_poll_ms += slice_ms;
        since_look_ms += slice_ms;
        since_blind_ms += slice_ms;
    }
}

bool hotplug_wanted() {
    // The polling path can be chosen for diagnosis on systems where hotplug misbehaves.
    const char *force_poll = std::getenv("CORVELL_USB_POLL");
    return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
           !(force_poll != nullptr && std::strcmp(force_poll, "1") == 0);
}

}  // namespace

uint32_t UsbKitInit(UsbKitDriverHandle *handle, const UsbKitMatch *matches, uint32_t match_count,
                    const UsbKitEventTable *events, uint32_t options) {
    if (handle == nullptr || matches == nullptr || match_count != 1 || events == nullptr ||
        events->attach == nullptr || events->detach == nullptr ||
        (options & ~USB_KIT_ACKNOWLEDGE) != 0) {
        return USB_KIT_ERROR;
    }
    // USB_KIT_ACKNOWLEDGE needs nothing here: there is no kernel driver to tell.
    auto driver = std::make_unique<UsbKitDriver>();
    driver->match = matches[0];
    driver->events = *events;
    libusb_context *new_context = nullptr;
    t_init_failure = "";
    if (const int started = libusb_init(&new_context); started != LIBUSB_SUCCESS) {
        t_init_failure = libusb_strerror(started);
        return USB_KIT_ERROR;
    }
    // Ended here on every failure below; the kit takes it over once it runs.
    LibusbContext context(new_context);
    driver->context = new_context;
    driver->hotplug = hotplug_wanted();
    if (driver->hotplug) {
        const UsbKitMatch &m = driver->match;
        const int rc = libusb_hotplug_register_callback(
            driver->context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, m.vendor_id != 0 ? m.vendor_id : LIBUSB_HOTPLUG_MATCH_ANY,
            m.product_id != 0 ? m.product_id : LIBUSB_HOTPLUG_MATCH_ANY,
            m.device_class != 0 ? m.device_class : LIBUSB_HOTPLUG_MATCH_ANY, hotplug_callback,
            driver.get(), &driver->hotplug_handle);
        if (rc != LIBUSB_SUCCESS) {
            return USB_KIT_ERROR;
        }
    }
    try {
        driver->thread = std::thread(notification_thread, driver.get());
    } catch (...) {
        if (driver->hotplug) {
            libusb_hotplug_deregister_callback(driver->context, driver->hotplug_handle);
        }
        return USB_KIT_ERROR;
    }
    context.release();
    *handle = driver.release();
    return USB_KIT_OK;
}

uint32_t UsbKitUninit(UsbKitDriverHandle driver) {
    if (driver == nullptr) {
        return USB_KIT_ERROR;
    }
    driver->stop.store(true);
    {
        std::lock_guard<std::mutex> lock(driver->turn->mutex);
        driver->turn->stop = true;
    }
    driver->turn->changed.notify_all();
    libusb_interrupt_event_handler(driver->context);
    driver->thread.join();
    if (driver->hotplug) {
        libusb_hotplug_deregister_callback(driver->context, driver->hotplug_handle);
    }
    for (const auto &entry : driver->queue) {
        libusb_unref_device(entry.first);
    }
    for (libusb_device *device : driver->polled) {
        libusb_unref_device(device);
    }
    for (const Refused &entry : driver->refused) {
        libusb_unref_device(entry.device);
    }
    for (auto &kit_device : driver->devices) {
        kit_device->attached.store(false);
        {
            std::lock_guard<std::mutex> lock(kit_device->handle_mutex);
            close_handle_locked(*kit_device);
            libusb_unref_device(kit_device->device);
            kit_device->device = nullptr;
        }
        std::lock_guard<std::mutex> lock(g_ended_mutex);
        g_ended_devices.push_back(std::move(kit_device));
    }
    driver->devices.clear();
    libusb_exit(driver->context);
    delete driver;
    return USB_KIT_OK;
}

uint32_t UsbKitSetInterface(UsbKitDeviceHandle device, uint32_t interface_number,
                            uint32_t alternate_setting) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    const int number = static_cast<int>(interface_number);
    const int alternate = static_cast<int>(alternate_setting);
    UsbKitDeviceInfo info{};
    if (!describe(device->device, number, alternate, info)) {
        return USB_KIT_ERROR;  // the configuration has no such setting
    }
    if (device->claimed != number) {
        libusb_set_auto_detach_kernel_driver(device->handle, 1);
        const int rc = libusb_claim_interface(device->handle, number);
        if (rc != LIBUSB_SUCCESS) {
            return kit_result(rc);
        }
        if (device->claimed >= 0) {
            libusb_release_interface(device->handle, device->claimed);
        }
        device->claimed = number;
    }
    const int rc = libusb_set_interface_alt_setting(device->handle, number, alternate);
    if (rc != LIBUSB_SUCCESS) {
        return kit_result(rc);
    }
    std::lock_guard<std::mutex> info_lock(device->info_mutex);
    device->info = info;
    return USB_KIT_OK;
}

uint32_t UsbKitGetDeviceInfo(UsbKitDeviceHandle device, UsbKitDeviceInfo **info) {
    return usb_kit_shared::copy_device_info(device, &UsbKitDevice::info_mutex, info);
}

uint32_t UsbKitTransfer(UsbKitDeviceHandle device, uint32_t pipe_number, UsbKitDirection direction,
                        uint32_t, void *buffer, uint32_t length, uint32_t *moved,
                        const uint8_t *setup_packet, uint32_t timeout_ms) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_for_transfer(device, &UsbKitDevice::handle_mutex, moved);
    if (!lock.owns_lock()) {
        return kit_result(LIBUSB_ERROR_NO_DEVICE);
    }
    auto *bytes = static_cast<unsigned char *>(buffer);
    const LibusbTransfer owned_transfer(libusb_alloc_transfer(0));
    libusb_transfer *transfer = owned_transfer.get();
    if (transfer == nullptr) {
        return USB_KIT_ERROR;
    }
    int rc = LIBUSB_SUCCESS;
    if (pipe_number == 0) {
        // A control transfer's buffer carries the setup packet ahead of the data.
        if (setup_packet == nullptr || length > 0xFFFF) {
            return USB_KIT_ERROR;
        }
        std::vector<unsigned char> control(LIBUSB_CONTROL_SETUP_SIZE + length);
        const uint16_t value = static_cast<uint16_t>(setup_packet[2] | (setup_packet[3] << 8));
        const uint16_t index = static_cast<uint16_t>(setup_packet[4] | (setup_packet[5] << 8));
        libusb_fill_control_setup(control.data(), setup_packet[0], setup_packet[1], value, index,
                                  static_cast<uint16_t>(length));
        const bool device_to_host = (setup_packet[0] & LIBUSB_ENDPOINT_IN) != 0;
        if (!device_to_host && length > 0) {
            std::memcpy(control.data() + LIBUSB_CONTROL_SETUP_SIZE, bytes, length);
        }
        libusb_fill_control_transfer(transfer, device->handle, control.data(), nullptr, nullptr,
                                     timeout_ms);
        rc = run_transfer(*device, transfer, timeout_ms);
        const int got = transfer->actual_length;
        if (device_to_host && got > 0) {
            std::memcpy(bytes, control.data() + LIBUSB_CONTROL_SETUP_SIZE,
                        std::min<size_t>(static_cast<size_t>(got), length));
        }
        if (moved != nullptr && rc == LIBUSB_SUCCESS) {
            *moved = static_cast<uint32_t>(got);
        }
        return kit_result(rc);
    }
    // The endpoint address carries the direction; a caller's direction that disagrees
    // with the pipe is refused rather than guessed.
    const bool pipe_in = (pipe_number & LIBUSB_ENDPOINT_IN) != 0;
    if (pipe_in != (direction == USB_KIT_READ) || pipe_number > 0xFF || length > INT32_MAX) {
        return USB_KIT_ERROR;
    }
    uint8_t type = USB_KIT_PIPE_BULK;
    {
        std::lock_guard<std::mutex> info_lock(device->info_mutex);
        for (uint32_t i = 0; i < device->info.active.num_endpoints; ++i) {
            if (device->info.active.pipes[i].pipe_number == pipe_number) {
                type = device->info.active.pipes[i].type;
            }
        }
    }
    const auto endpoint = static_cast<unsigned char>(pipe_number);
    if (type == USB_KIT_PIPE_INTERRUPT) {
        libusb_fill_interrupt_transfer(transfer, device->handle, endpoint, bytes,
                                       static_cast<int>(length), nullptr, nullptr, timeout_ms);
    } else {
        libusb_fill_bulk_transfer(transfer, device->handle, endpoint, bytes,
                                  static_cast<int>(length), nullptr, nullptr, timeout_ms);
    }
    rc = run_transfer(*device, transfer, timeout_ms);
    if (moved != nullptr) {
        *moved = static_cast<uint32_t>(transfer->actual_length);
    }
    return kit_result(rc);
}

namespace {

// A long write's pieces on libusb transfers, one a slot. Each completion is flagged through
// an atomic as a blocking transfer's is (the callback may run on the kit's notification
// thread); the waiter handles events itself meanwhile.
class LibusbPieces : public usb_pieces::Slots {
  public:
    LibusbPieces(UsbKitDevice *device, unsigned char endpoint, size_t depth)
        : device_(device), endpoint_(endpoint), done_(new std::atomic<bool>[depth]) {
        for (size_t i = 0; i < depth; ++i) {
            transfers_.emplace_back(libusb_alloc_transfer(0));
            ready_ = ready_ && transfers_.back() != nullptr;
            done_[i].store(true);
        }
    }
    bool ready() const { return ready_; }

    uint64_t now_ms() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    uint32_t queue(size_t slot, const uint8_t *data, uint32_t length,
                   uint32_t timeout_ms) override {
        libusb_transfer *transfer = transfers_[slot].get();
        // libusb takes one buffer type for both directions; a write does not change it.
        libusb_fill_bulk_transfer(transfer, device_->handle, endpoint_,
                                  const_cast<unsigned char *>(data), static_cast<int>(length),
                                  transfer_finished, &done_[slot], timeout_ms);
        done_[slot].store(false);
        const int rc = libusb_submit_transfer(transfer);
        if (rc != LIBUSB_SUCCESS) {
            done_[slot].store(true);
        }
        return kit_result(rc);
    }

    bool wait(size_t slot, uint32_t timeout_ms) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done_[slot].load(std::memory_order_acquire)) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                until - std::chrono::steady_clock::now());
            if (timeout_ms != WAIT_FOREVER && left.count() <= 0) {
                return false;
            }
            const long slice_us = timeout_ms == WAIT_FOREVER
                                      ? EVENT_SLICE_MS * 1000L
                                      : std::min<long>(EVENT_SLICE_MS * 1000L, left.count());
            timeval slice{0, slice_us};
            libusb_handle_events_timeout_completed(device_->context, &slice, nullptr);
        }
        return true;
    }

    void cancel(size_t slot) override { libusb_cancel_transfer(transfers_[slot].get()); }

    uint32_t result(size_t slot, uint32_t *moved) override {
        const libusb_transfer *transfer = transfers_[slot].get();
        *moved = static_cast<uint32_t>(transfer->actual_length);
        return kit_result(transfer_result(transfer));
    }

    void discard(size_t) override {}

  private:
    UsbKitDevice *device_;
    unsigned char endpoint_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::vector<LibusbTransfer> transfers_;
    bool ready_ = true;
};

}  // namespace

uint32_t UsbKitWritePieces(UsbKitDeviceHandle device, uint32_t pipe_number, const void *buffer,
                           uint32_t length, uint32_t piece, uint32_t depth, uint32_t timeout_ms,
                           UsbKitProgress progress, void *context, uint32_t *moved) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_for_transfer(device, &UsbKitDevice::handle_mutex, moved);
    if (moved == nullptr) {
        return USB_KIT_ERROR;
    }
    if (!lock.owns_lock()) {
        return kit_result(LIBUSB_ERROR_NO_DEVICE);
    }
    if (pipe_number == 0 || (pipe_number & LIBUSB_ENDPOINT_IN) != 0 || pipe_number > 0xFF ||
        depth == 0 || length > INT32_MAX) {
        return USB_KIT_ERROR;
    }
    LibusbPieces slots(device, static_cast<unsigned char>(pipe_number), depth);
    if (!slots.ready()) {
        return USB_KIT_ERROR;
    }
    const TakenTurn turn(*device->turn, device->context);
    const uint32_t result = usb_pieces::write(
        slots,
        {static_cast<const uint8_t *>(buffer), length, piece, depth, timeout_ms, progress, context},
        moved);
    if (result == USB_KIT_TIMEOUT) {
        kit_result(LIBUSB_ERROR_TIMEOUT);  // the whole write's time, perhaps no piece's own
    }
    return result;
}

// The pending transfer's completion is flagged like a blocking one's, and also written to a
// pipe, so that the waiting thread sleeps in poll() beside the keyboard while the kit's
// notification thread handles libusb's events. The record owns its transfer and pipe.
struct UsbKitPendingTransfer {
    libusb_context *context = nullptr;
    UsbKitDevice *device = nullptr;  // for a restart: its handle, under its lock
    LibusbTransfer transfer;
    std::atomic<bool> done{false};
    FileDescriptor wake_read;
    FileDescriptor wake_write;
};

namespace {

void LIBUSB_CALL pending_finished(libusb_transfer *transfer) {
    auto *pending = static_cast<UsbKitPendingTransfer *>(transfer->user_data);
    const char mark = 1;
    // The pipe first: the waiter may free the record as soon as it sees the flag.
    if (::write(pending->wake_write.get(), &mark, 1) < 0) {
        // A full pipe is readable already; the waiter wakes all the same.
    }
    pending->done.store(true, std::memory_order_release);
}

bool make_wake_pipe(UsbKitPendingTransfer &pending) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    pending.wake_read.reset(fds[0]);
    pending.wake_write.reset(fds[1]);
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

// The kit's result for an ended transfer, with what it moved when it succeeded.
uint32_t ended_result(const UsbKitPendingTransfer &pending, uint32_t *moved) {
    const int rc = transfer_result(pending.transfer.get());
    if (moved != nullptr && rc == LIBUSB_SUCCESS) {
        *moved = static_cast<uint32_t>(pending.transfer->actual_length);
    }
    return kit_result(rc);
}

}  // namespace

uint32_t UsbKitStartTransfer(UsbKitDeviceHandle device, uint32_t pipe_number,
                             UsbKitDirection direction, void *buffer, uint32_t length,
                             UsbKitPendingTransfer **pending) {
    const uint32_t opening = usb_kit_shared::begin_start(device, pending);
    if (opening != USB_KIT_OK) {
        return opening;
    }
    const bool pipe_in = (pipe_number & LIBUSB_ENDPOINT_IN) != 0;
    if (pipe_number == 0 || pipe_number > 0xFF || pipe_in != (direction == USB_KIT_READ) ||
        length > INT32_MAX) {
        return USB_KIT_ERROR;
    }
    auto record = std::make_unique<UsbKitPendingTransfer>();
    record->context = device->context;
    record->device = device;
    record->transfer.reset(libusb_alloc_transfer(0));
    if (!record->transfer || !make_wake_pipe(*record)) {
        return USB_KIT_ERROR;
    }
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    libusb_fill_bulk_transfer(record->transfer.get(), device->handle,
                              static_cast<unsigned char>(pipe_number),
                              static_cast<unsigned char *>(buffer), static_cast<int>(length),
                              pending_finished, record.get(), 0);
    const int rc = libusb_submit_transfer(record->transfer.get());
    if (rc != LIBUSB_SUCCESS) {
        return kit_result(rc);
    }
    *pending = record.release();
    return USB_KIT_OK;
}

UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *pending, WaitHandle other,
                                uint32_t timeout_ms) {
    if (pending == nullptr || pending->done.load(std::memory_order_acquire)) {
        return UsbKitWake::done;
    }
    std::vector<pollfd> fds = {{pending->wake_read.get(), POLLIN, 0}};
    for (;;) {
        const posix::PollWake wake = posix::poll_with_key(fds, other, timeout_ms);
        if (pending->done.load(std::memory_order_acquire)) {
            return UsbKitWake::done;
        }
        if (wake.key) {
            return UsbKitWake::other;
        }
        if (!wake.link) {
            return UsbKitWake::timed_out;
        }
        // The pipe was written a moment before the flag: look again.
    }
}

uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved)) {
        return USB_KIT_ERROR;
    }
    const std::unique_ptr<UsbKitPendingTransfer> record(pending);
    if (!record->done.load(std::memory_order_acquire)) {
        libusb_cancel_transfer(record->transfer.get());
        // The cancellation completes through event handling, here or on the kit's thread.
        while (!record->done.load(std::memory_order_acquire)) {
            timeval slice{0, EVENT_SLICE_MS * 1000};
            libusb_handle_events_timeout_completed(record->context, &slice, nullptr);
        }
    }
    return ended_result(*record, moved);
}

uint32_t UsbKitTransferResult(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved) ||
        !pending->done.load(std::memory_order_acquire)) {
        return USB_KIT_ERROR;
    }
    return ended_result(*pending, moved);
}

uint32_t UsbKitRestartTransfer(UsbKitPendingTransfer *pending) {
    if (pending == nullptr || !pending->done.load(std::memory_order_acquire)) {
        return USB_KIT_ERROR;
    }
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(pending->device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    // The completion's mark is taken out of the pipe, so that the next wait sleeps.
    char marks[16];
    while (::read(pending->wake_read.get(), marks, sizeof marks) ==
           static_cast<ssize_t>(sizeof marks)) {
    }
    pending->done.store(false, std::memory_order_relaxed);
    const int rc = libusb_submit_transfer(pending->transfer.get());
    if (rc != LIBUSB_SUCCESS) {
        pending->done.store(true, std::memory_order_release);
        return kit_result(rc);
    }
    return USB_KIT_OK;
}

uint32_t UsbKitClearHalt(UsbKitDeviceHandle device, uint32_t pipe_number) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::handle_mutex);
    if (!lock.owns_lock() || pipe_number > 0xFF) {
        return USB_KIT_NO_DEVICE;
    }
    return kit_result(libusb_clear_halt(device->handle, static_cast<unsigned char>(pipe_number)));
}

int usb_kit_last_error() {
    return t_last_error;
}

const char *usb_kit_init_failure() {
    return t_init_failure;
}

bool UsbKitAccessRefused(UsbKitDriverHandle driver) {
    return driver != nullptr && driver->access_refused.load();
}

uint32_t UsbKitProbe(const UsbKitMatch *match, uint32_t interface_number) {
    if (match == nullptr) {
        return USB_KIT_ABSENT;
    }
    libusb_context *context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        return USB_KIT_ABSENT;
    }
    uint32_t found = USB_KIT_ABSENT;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count && found != USB_KIT_PRESENT; ++i) {
        if (!device_matches(*match, list[i])) {
            continue;
        }
        libusb_device_handle *handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        if (opened != LIBUSB_SUCCESS) {
            found = opened == LIBUSB_ERROR_ACCESS ? USB_KIT_NO_ACCESS : found;
            continue;
        }
        libusb_set_auto_detach_kernel_driver(handle, 1);
        const int number = static_cast<int>(interface_number);
        const int claimed = libusb_claim_interface(handle, number);
        if (claimed == LIBUSB_SUCCESS) {
            libusb_release_interface(handle, number);
            found = USB_KIT_PRESENT;
        } else if (claimed == LIBUSB_ERROR_BUSY) {
            found = USB_KIT_CLAIMED;
        } else if (claimed == LIBUSB_ERROR_ACCESS) {
            found = USB_KIT_NO_ACCESS;
        }
        libusb_close(handle);
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    return found;
}

// libusb takes a device from the kernel's driver itself: no driver stands in the way.
bool UsbKitOtherDriver(const UsbKitMatch *, std::string *) {
    return false;
}

}  // namespace platform
