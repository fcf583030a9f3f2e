// The libusb USB kit's devices: the match, hotplug (or, where the system cannot report it,
// a look at the device list every ~200 ms), the notification thread that opens arriving
// devices and calls the handlers, the kit's start and end, interface selection and the
// devices' descriptions. How the files of the kit share the work: usb_kit_internal.h.
#include <libusb.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/libusb/bus_path_of.h"
#include "platform/libusb/libusb_owners.h"
#include "platform/libusb/usb_kit_internal.h"
#include "platform/portable/usb_kit_shared.h"
#include "platform/usb_kit.h"

namespace platform {

using namespace usb_kit_internal;

namespace {

// How often the node of a device this user could not open is looked at, and how often such
// a device is tried again when its node cannot be looked at.
constexpr int REFUSED_LOOK_MS = 200;
constexpr int REFUSED_BLIND_RETRY_MS = 1000;
constexpr int HOTPLUG_SLICE_MS = 2000;

// Device objects of kits that have ended (a few small records per open of the link).
std::mutex g_ended_mutex;
std::vector<std::unique_ptr<UsbKitDevice>> g_ended_devices;

// The libusb context of the kit that ended last, kept for the next start: the board leaves
// the bus when its image starts and the link starts the kit again a few seconds later, and
// a new context would look through every device of the system again first. One at most;
// libusb keeps its device list current meanwhile.
std::mutex g_kept_mutex;
libusb_context *g_kept_context = nullptr;

int take_context(libusb_context **context) {
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        if (g_kept_context != nullptr) {
            *context = g_kept_context;
            g_kept_context = nullptr;
            return LIBUSB_SUCCESS;
        }
    }
    return libusb_init(context);
}

void keep_context(libusb_context *context) {
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        if (g_kept_context == nullptr) {
            g_kept_context = context;
            return;
        }
    }
    libusb_exit(context);
}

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

bool field_matches(uint16_t wanted, uint16_t actual) {
    return wanted == 0 || wanted == actual;
}

}  // namespace

bool usb_kit_internal::describe(libusb_device *device, int interface_number, int alternate,
                                UsbKitDeviceInfo &out) {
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

bool usb_kit_internal::device_matches(const UsbKitMatch &match, libusb_device *device) {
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

namespace {

// Queues an arrival or departure for the notification thread; called by the hotplug
// callback on whichever thread handles events, and by the device list's look.
void push(UsbKitDriver *driver, libusb_device *device, bool arrival) {
    std::lock_guard<std::mutex> lock(driver->queue_mutex);
    driver->queue.emplace_back(libusb_ref_device(device), arrival);
    driver->turn->notices.store(true);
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

// Opens an arriving device that matches and hands it to the attach handler: true when the
// handler took it.
bool arrive(UsbKitDriver *driver, libusb_device *device) {
    for (const auto &known : driver->devices) {
        if (known->device == device && known->attached.load()) {
            return false;  // reported twice (registration and the event loop)
        }
    }
    if (!device_matches(driver->match, device)) {
        return false;
    }
    auto kit_device = std::make_unique<UsbKitDevice>();
    if (!describe(device, -1, 0, kit_device->info)) {
        return false;
    }
    const int opened = libusb_open(device, &kit_device->handle);
    if (opened != LIBUSB_SUCCESS) {
        if (opened == LIBUSB_ERROR_ACCESS) {
            note_refused(driver, device);
        }
        return false;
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
    if (answer == 1) {
        return true;
    }
    // Declined: closed now; the object stays until Uninit like every handed-out one.
    handed_out->attached.store(false);
    std::lock_guard<std::mutex> lock(handed_out->handle_mutex);
    close_handle_locked(*handed_out);
    return false;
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
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point then) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
    };
    // Measured on the clock, as the thread may have stood aside for a while.
    Clock::time_point polled_at = Clock::now() - std::chrono::milliseconds(POLL_INTERVAL_MS);
    Clock::time_point looked_at = Clock::now();
    Clock::time_point blind_at = Clock::now();
    EventTurn &turn = *driver->turn;
    bool attached = false;
    while (!driver->stop.load()) {
        // A thread waiting for its transfers handles the events meanwhile; what they
        // queued (a departure during a write) is taken up below as soon as it is done, or
        // when a long waiter lends the turn for a round. A device just handed out is about
        // to be used: its first transfer finds the events free.
        wait_for_turn(turn, attached);
        attached = false;
        if (!driver->hotplug && since(polled_at) >= POLL_INTERVAL_MS) {
            poll_device_list(driver);
            polled_at = Clock::now();
        }
        if (!driver->refused.empty() && since(looked_at) >= REFUSED_LOOK_MS) {
            const bool blind = since(blind_at) >= REFUSED_BLIND_RETRY_MS;
            retry_refused(driver, blind);
            looked_at = Clock::now();
            blind_at = blind ? looked_at : blind_at;
        }
        turn.notices.store(false);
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
                    attached = arrive(driver, entry.first) || attached;
                } else {
                    depart(driver, entry.first);
                }
            }
            libusb_unref_device(entry.first);
        }
        end_round(turn);
        if (attached) {
            continue;
        }
        // With hotplug every arrival, departure and completion wakes the loop, and Uninit
        // interrupts it: a long slice keeps a quiet link from costing processor time.
        // A refused device is tried again in short slices.
        const int slice_ms =
            driver->hotplug && driver->refused.empty() ? HOTPLUG_SLICE_MS : EVENT_SLICE_MS;
        timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
        libusb_handle_events_timeout_completed(driver->context, &slice, nullptr);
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
    note_init_failure("");
    if (const int started = take_context(&new_context); started != LIBUSB_SUCCESS) {
        note_init_failure(libusb_strerror(started));
        return USB_KIT_ERROR;
    }
    // Ended here on every failure below; the kit takes it over once it runs.
    LibusbContext context(new_context);
    driver->context = new_context;
    driver->hotplug = hotplug_wanted();
    driver->turn->polling = !driver->hotplug;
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
    keep_context(driver->context);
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

}  // namespace platform
