// The USB driver kit on WinUSB. Each initialised kit has a notification thread that polls
// the present USB devices (device-setup API, USB device iface class) every ~200 ms;
// a device with the match entry's identifiers and the WinUSB driver that appeared since the
// last poll (or could not be opened at the last one) is opened (CreateFile, WinUsb_Initialize),
// described and offered to the attach handler, and one that was accepted and has gone is reported
// to the detach handler. A device with the identifiers but another driver cannot be reached: the
// kit says so on standard error, once, when that is a console.
//
// A device object handed to the handlers is never freed: after its departure, and after
// UsbKitUninit, it only answers "no device", so that a transfer racing an unplug, or made
// with a handle kept past the kit's end, fails cleanly instead of touching freed memory.
#include "platform/usb_kit.h"

#include <windows.h>
// clang-format off: these need windows.h first
#include <io.h>
#include <setupapi.h>
#include <winusb.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/portable/usb_kit_shared.h"
#include "platform/portable/usb_pieces.h"
#include "platform/portable/usb_presence.h"
#include "platform/usb_bus_path.h"
#include "platform/windows/handle.h"
#include "platform/windows/usb_device_list.h"

namespace platform {

struct UsbKitPendingTransfer {
    UsbKitDevice *device = nullptr;
    UCHAR pipe = 0;
    UsbKitDirection direction = USB_KIT_READ;
    PUCHAR buffer = nullptr;  // for a restart
    ULONG length = 0;
    OVERLAPPED overlapped{};
    Handle event;        // manual-reset, set by the system when the transfer ends
    bool ended = false;  // waited out (completed, failed or aborted)
    BOOL ok = FALSE;
    DWORD error = ERROR_OPERATION_ABORTED;  // when not ok
    ULONG moved = 0;
};

struct UsbKitDevice {
    std::string path;
    std::vector<UsbKitPendingTransfer *> pending;  // started and not yet ended; under mutex
    std::mutex mutex;  // guards the handles and info: a transfer holds it while it uses them
    Handle file;
    WinUsbInterface usb;  // on `file`; freed before it
    std::atomic<bool> attached{false};
    UsbKitDeviceInfo info{};

    bool handle_open() const { return usb.valid(); }
};

struct UsbKitDriver {
    UsbKitMatch match{};
    UsbKitEventTable events{};
    std::thread thread;
    Handle stop;  // manual-reset event: set by Uninit
    usb_presence::Tracker tracker;
    bool other_driver_told = false;
    // Touched by the notification thread only, and by Uninit after it has ended.
    std::vector<UsbKitDevice *> accepted;
    std::vector<std::unique_ptr<UsbKitDevice>> devices;  // every device ever handed out
};

namespace {

constexpr DWORD POLL_INTERVAL_MS = 200;
// Device objects of kits that have ended (a few small records per open of the link).
std::mutex g_ended_mutex;
std::vector<std::unique_ptr<UsbKitDevice>> g_ended_devices;

using usb_kit_shared::is_attached;
using windows_usb::to_wide;

// The system's code of this thread's last failed transfer, for usb_kit_last_error().
thread_local DWORD t_last_error = ERROR_SUCCESS;

// The kit's result for a transfer the system failed with `error`, kept as the last failure.
uint32_t transfer_failure(DWORD error) {
    t_last_error = error;
    switch (error) {
        case ERROR_SEM_TIMEOUT:
            return USB_KIT_TIMEOUT;
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
            return USB_KIT_NO_DEVICE;
        default:
            return USB_KIT_ERROR;
    }
}

// The present USB devices at the bus path a run names (-usb-path: the hub port as -list
// shows it), or all of them.
std::vector<usb_presence::Listed> list_devices() {
    std::vector<usb_presence::Listed> listed;
    for (const windows_usb::Device &device : windows_usb::list_present()) {
        if (usb_bus_path_allowed(device.location)) {
            listed.push_back(device.listed);
        }
    }
    return listed;
}

// Waits for a started transfer to end and keeps its result. Caller holds the mutex.
void finish(UsbKitPendingTransfer *transfer, bool abort) {
    if (transfer->ended) {
        return;
    }
    UsbKitDevice *device = transfer->device;
    if (abort && WaitForSingleObject(transfer->event.get(), 0) != WAIT_OBJECT_0) {
        WinUsb_AbortPipe(device->usb.get(), transfer->pipe);
    }
    transfer->ok = WinUsb_GetOverlappedResult(device->usb.get(), &transfer->overlapped,
                                              &transfer->moved, TRUE);
    transfer->error = transfer->ok ? ERROR_SUCCESS : GetLastError();
    transfer->ended = true;
}

void close_handles(UsbKitDevice *device) {
    std::lock_guard<std::mutex> lock(device->mutex);
    // No transfer may still write into its buffer once the handles are gone.
    for (UsbKitPendingTransfer *transfer : device->pending) {
        if (device->usb.valid()) {
            finish(transfer, true);
        }
        transfer->ended = true;
    }
    device->pending.clear();
    device->usb.reset();
    device->file.reset();
}

// Hands a pending transfer's buffer to the system; false when it did not take it (the
// system's code is then the thread's last error). Caller holds the device's mutex.
bool submit(UsbKitPendingTransfer *transfer) {
    WINUSB_INTERFACE_HANDLE usb = transfer->device->usb.get();
    const BOOL done = transfer->direction == USB_KIT_READ
                          ? WinUsb_ReadPipe(usb, transfer->pipe, transfer->buffer, transfer->length,
                                            nullptr, &transfer->overlapped)
                          : WinUsb_WritePipe(usb, transfer->pipe, transfer->buffer,
                                             transfer->length, nullptr, &transfer->overlapped);
    return done || GetLastError() == ERROR_IO_PENDING;
}

// Waits out a started transfer under its device's lock (aborting it first when `abort`),
// unless it has ended already or went with its device's handles. The lock is handed back.
std::unique_lock<std::mutex> settle(UsbKitPendingTransfer *transfer, bool abort) {
    std::unique_lock<std::mutex> lock(transfer->device->mutex);
    if (!transfer->ended && transfer->device->usb.valid()) {
        finish(transfer, abort);
    }
    return lock;
}

// The kit's result for an ended transfer, with what it moved when it succeeded.
uint32_t ended_result(const UsbKitPendingTransfer *transfer, uint32_t *moved) {
    if (transfer->ok) {
        if (moved != nullptr) {
            *moved = transfer->moved;
        }
        return USB_KIT_OK;
    }
    return transfer->error == ERROR_BAD_COMMAND || transfer->error == ERROR_DEVICE_NOT_CONNECTED ||
                   transfer->error == ERROR_GEN_FAILURE
               ? USB_KIT_NO_DEVICE
               : USB_KIT_ERROR;
}

// The active alternate setting of the first iface, with its pipes. Caller holds the
// device's mutex.
bool describe(UsbKitDevice *device, UsbKitDeviceInfo *info) {
    UCHAR alternate = 0;
    WINUSB_INTERFACE_HANDLE usb = device->usb.get();
    if (!WinUsb_GetCurrentAlternateSetting(usb, &alternate)) {
        alternate = 0;
    }
    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!WinUsb_QueryInterfaceSettings(usb, alternate, &descriptor)) {
        return false;
    }
    UsbKitAlternateSetting &active = info->active;
    active = UsbKitAlternateSetting{};
    active.interface_number = descriptor.bInterfaceNumber;
    active.alternate_setting = descriptor.bAlternateSetting;
    active.interface_class = descriptor.bInterfaceClass;
    uint8_t count = 0;
    for (UCHAR i = 0; i < descriptor.bNumEndpoints && count < USB_KIT_MAX_PIPES; ++i) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (!WinUsb_QueryPipe(usb, alternate, i, &pipe)) {
            continue;
        }
        active.pipes[count].pipe_number = pipe.PipeId;
        active.pipes[count].type = static_cast<uint8_t>(pipe.PipeType);
        active.pipes[count].max_packet_size = pipe.MaximumPacketSize;
        ++count;
    }
    active.num_endpoints = count;
    return true;
}

// Opens a newly present device and builds its description; false when it cannot be had.
bool open_device(UsbKitDriver *driver, UsbKitDevice *device) {
    const std::wstring path = to_wide(device->path);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!file.valid()) {
        return false;
    }
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!WinUsb_Initialize(file.get(), &usb)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(device->mutex);
    device->file = std::move(file);
    device->usb.reset(usb);
    device->info.vendor_id = driver->match.vendor_id;
    device->info.product_id = driver->match.product_id;
    return describe(device, &device->info);
}

void tell_other_driver(UsbKitDriver *driver, const std::vector<std::string> &services) {
    if (driver->other_driver_told || services.empty() || !_isatty(_fileno(stderr))) {
        return;
    }
    driver->other_driver_told = true;
    std::fprintf(stderr,
                 "corvell: a USB device %04x:%04x is present but uses the driver \"%s\", not "
                 "WinUSB; bind WinUSB to it once (README-windows.txt, \"Binding WinUSB\")\n",
                 driver->match.vendor_id, driver->match.product_id,
                 services.front().empty() ? "none" : services.front().c_str());
}

void poll_once(UsbKitDriver *driver) {
    const usb_presence::Sorted sorted = usb_presence::sort(list_devices(), driver->match.vendor_id,
                                                           driver->match.product_id, "WinUSB");
    tell_other_driver(driver, sorted.other_driver);
    const usb_presence::Tracker::Changes changes = driver->tracker.update(sorted.usable);
    for (const std::string &path : changes.departed) {
        for (auto it = driver->accepted.begin(); it != driver->accepted.end(); ++it) {
            if ((*it)->path == path) {
                UsbKitDevice *device = *it;
                driver->accepted.erase(it);
                device->attached.store(false);
                close_handles(device);
                driver->events.detach(device, driver->events.user_data);
                break;
            }
        }
    }
    for (const std::string &path : changes.arrived) {
        auto owned = std::make_unique<UsbKitDevice>();
        UsbKitDevice *device = owned.get();
        device->path = path;
        driver->devices.push_back(std::move(owned));
        if (!open_device(driver, device)) {
            // Often a device just arrived whose driver is not ready: tried again next poll.
            close_handles(device);
            driver->tracker.forget(path);
            continue;
        }
        device->attached.store(true);
        if (driver->events.attach(device, &device->info, driver->events.user_data) == 1) {
            driver->accepted.push_back(device);
        } else {
            device->attached.store(false);
            close_handles(device);
        }
    }
}

void notification_thread(UsbKitDriver *driver) {
    do {
        poll_once(driver);
    } while (WaitForSingleObject(driver->stop.get(), POLL_INTERVAL_MS) == WAIT_TIMEOUT);
}

}  // namespace

uint32_t UsbKitInit(UsbKitDriverHandle *driver_out, const UsbKitMatch *matches,
                    uint32_t match_count, const UsbKitEventTable *events, uint32_t) {
    if (driver_out == nullptr || matches == nullptr || match_count < 1 || events == nullptr ||
        events->attach == nullptr || events->detach == nullptr) {
        return USB_KIT_ERROR;
    }
    auto *driver = new (std::nothrow) UsbKitDriver;
    if (driver == nullptr) {
        return USB_KIT_ERROR;
    }
    driver->match = matches[0];
    driver->events = *events;
    driver->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!driver->stop.valid()) {
        delete driver;
        return USB_KIT_ERROR;
    }
    try {
        driver->thread = std::thread(notification_thread, driver);
    } catch (...) {
        delete driver;
        return USB_KIT_ERROR;
    }
    *driver_out = driver;
    return USB_KIT_OK;
}

uint32_t UsbKitUninit(UsbKitDriverHandle driver) {
    if (driver == nullptr) {
        return USB_KIT_ERROR;
    }
    SetEvent(driver->stop.get());
    driver->thread.join();
    driver->stop.reset();
    for (auto &device : driver->devices) {
        device->attached.store(false);
        close_handles(device.get());
    }
    {
        std::lock_guard<std::mutex> lock(g_ended_mutex);
        for (auto &device : driver->devices) {
            g_ended_devices.push_back(std::move(device));
        }
    }
    delete driver;
    return USB_KIT_OK;
}

uint32_t UsbKitSetInterface(UsbKitDeviceHandle device, uint32_t interface_number,
                            uint32_t alternate_setting) {
    if (!is_attached(device)) {
        return USB_KIT_NO_DEVICE;
    }
    std::lock_guard<std::mutex> lock(device->mutex);
    if (!device->usb.valid() || interface_number != device->info.active.interface_number) {
        return USB_KIT_ERROR;
    }
    if (!WinUsb_SetCurrentAlternateSetting(device->usb.get(),
                                           static_cast<UCHAR>(alternate_setting))) {
        return USB_KIT_ERROR;
    }
    return describe(device, &device->info) ? USB_KIT_OK : USB_KIT_ERROR;
}

uint32_t UsbKitGetDeviceInfo(UsbKitDeviceHandle device, UsbKitDeviceInfo **info) {
    return usb_kit_shared::copy_device_info(device, &UsbKitDevice::mutex, info);
}

uint32_t UsbKitTransfer(UsbKitDeviceHandle device, uint32_t pipe_number, UsbKitDirection direction,
                        uint32_t, void *buffer, uint32_t length, uint32_t *moved, const uint8_t *,
                        uint32_t timeout_ms) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_for_transfer(device, &UsbKitDevice::mutex, moved);
    if (!lock.owns_lock()) {
        return transfer_failure(ERROR_DEVICE_NOT_CONNECTED);
    }
    WINUSB_INTERFACE_HANDLE usb = device->usb.get();
    const UCHAR pipe = static_cast<UCHAR>(pipe_number);
    ULONG timeout = timeout_ms;
    WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    ULONG done = 0;
    auto *data = static_cast<PUCHAR>(buffer);
    const BOOL ok = direction == USB_KIT_READ
                        ? WinUsb_ReadPipe(usb, pipe, data, length, &done, nullptr)
                        : WinUsb_WritePipe(usb, pipe, data, length, &done, nullptr);
    if (moved != nullptr) {
        *moved = done;
    }
    return ok ? USB_KIT_OK : transfer_failure(GetLastError());
}

namespace {

// A long write's pieces as overlapped WinUSB writes, one a slot, each with an event of its
// own. Their time limit is the pipe's policy, set once to the whole write's. A piece is
// cancelled by aborting the pipe, which ends every piece queued on it: that happens only
// after a failure, when all of them are to end.
class WinUsbPieces : public usb_pieces::Slots {
  public:
    WinUsbPieces(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, size_t depth)
        : usb_(usb), pipe_(pipe), slots_(depth) {
        for (Slot &slot : slots_) {
            slot.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ready_ = ready_ && slot.event.valid();
        }
    }
    bool ready() const { return ready_; }

    uint64_t now_ms() override { return GetTickCount64(); }

    uint32_t queue(size_t i, const uint8_t *data, uint32_t length, uint32_t) override {
        Slot &slot = slots_[i];
        slot.overlapped = OVERLAPPED{};
        ResetEvent(slot.event.get());
        slot.overlapped.hEvent = slot.event.get();
        // WinUSB takes one buffer type for both directions; a write does not change it.
        if (!WinUsb_WritePipe(usb_, pipe_, const_cast<PUCHAR>(data), length, nullptr,
                              &slot.overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return transfer_failure(GetLastError());
        }
        return USB_KIT_OK;
    }

    bool wait(size_t i, uint32_t timeout_ms) override {
        return WaitForSingleObject(slots_[i].event.get(),
                                   timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms) ==
               WAIT_OBJECT_0;
    }

    void cancel(size_t) override {
        if (!aborted_) {
            WinUsb_AbortPipe(usb_, pipe_);
            aborted_ = true;
        }
    }

    uint32_t result(size_t i, uint32_t *moved) override {
        ULONG done = 0;
        const BOOL ok = WinUsb_GetOverlappedResult(usb_, &slots_[i].overlapped, &done, TRUE);
        *moved = done;
        return ok ? USB_KIT_OK : transfer_failure(GetLastError());
    }

    void discard(size_t i) override {
        ULONG done = 0;
        WinUsb_GetOverlappedResult(usb_, &slots_[i].overlapped, &done, TRUE);
    }

  private:
    struct Slot {
        OVERLAPPED overlapped{};
        Handle event;  // manual-reset, set by the system when the piece ends
    };
    WINUSB_INTERFACE_HANDLE usb_;
    UCHAR pipe_;
    std::vector<Slot> slots_;
    bool ready_ = true;
    bool aborted_ = false;
};

}  // namespace

uint32_t UsbKitWritePieces(UsbKitDeviceHandle device, uint32_t pipe_number, const void *buffer,
                           uint32_t length, uint32_t piece, uint32_t depth, uint32_t timeout_ms,
                           UsbKitProgress progress, void *context, uint32_t *moved) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_for_transfer(device, &UsbKitDevice::mutex, moved);
    if (moved == nullptr) {
        return USB_KIT_ERROR;
    }
    if (!lock.owns_lock()) {
        return transfer_failure(ERROR_DEVICE_NOT_CONNECTED);
    }
    if (pipe_number == 0 || (pipe_number & 0x80) != 0 || pipe_number > 0xFF || depth == 0) {
        return USB_KIT_ERROR;
    }
    WINUSB_INTERFACE_HANDLE usb = device->usb.get();
    const UCHAR pipe = static_cast<UCHAR>(pipe_number);
    ULONG timeout = timeout_ms;
    WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    WinUsbPieces slots(usb, pipe, depth);
    if (!slots.ready()) {
        return USB_KIT_ERROR;
    }
    const uint32_t result = usb_pieces::write(
        slots,
        {static_cast<const uint8_t *>(buffer), length, piece, depth, timeout_ms, progress, context},
        moved);
    if (result == USB_KIT_TIMEOUT) {
        t_last_error = ERROR_SEM_TIMEOUT;  // the whole write's time, perhaps no piece's own
    }
    return result;
}

int usb_kit_last_error() {
    return static_cast<int>(t_last_error);
}

// The device interfaces are listed through SetupAPI: there is no library to start.
const char *usb_kit_init_failure() {
    return "";
}

// An open that fails here means another program holds the device (see UsbKitProbe).
bool UsbKitAccessRefused(UsbKitDriverHandle) {
    return false;
}

// A WinUSB device with the identifiers that refuses an open is held by another program
// (WinUSB gives a device to one program at a time). One bound to another driver cannot be
// reached at all; the kit says so on a console's standard error and the look reports none.
uint32_t UsbKitProbe(const UsbKitMatch *match, uint32_t) {
    if (match == nullptr) {
        return USB_KIT_ABSENT;
    }
    const usb_presence::Sorted sorted =
        usb_presence::sort(list_devices(), match->vendor_id, match->product_id, "WinUSB");
    for (const std::string &path : sorted.usable) {
        const std::wstring wide = to_wide(path);
        const Handle file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
        if (!file.valid()) {
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                error == ERROR_BUSY) {
                return USB_KIT_CLAIMED;
            }
            continue;
        }
        return USB_KIT_PRESENT;
    }
    return USB_KIT_ABSENT;
}

// One overlapped read for the whole console, restarted after each: unlike the libusb kit,
// no queue of reads (a board reached over a network would pay a round trip a packet).
uint32_t UsbKitStartTransfer(UsbKitDeviceHandle device, uint32_t pipe_number,
                             UsbKitDirection direction, void *buffer, uint32_t length,
                             UsbKitPendingTransfer **pending) {
    const uint32_t opening = usb_kit_shared::begin_start(device, pending);
    if (opening != USB_KIT_OK) {
        return opening;
    }
    auto transfer = std::make_unique<UsbKitPendingTransfer>();
    transfer->device = device;
    transfer->pipe = static_cast<UCHAR>(pipe_number);
    transfer->direction = direction;
    transfer->buffer = static_cast<PUCHAR>(buffer);
    transfer->length = length;
    transfer->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!transfer->event.valid()) {
        return USB_KIT_ERROR;
    }
    transfer->overlapped.hEvent = transfer->event.get();
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    // No time limit of its own: the pipe's limit is off while it is pending.
    ULONG no_limit = 0;
    WinUsb_SetPipePolicy(device->usb.get(), transfer->pipe, PIPE_TRANSFER_TIMEOUT, sizeof no_limit,
                         &no_limit);
    if (!submit(transfer.get())) {
        return USB_KIT_ERROR;
    }
    device->pending.push_back(transfer.get());
    *pending = transfer.release();
    return USB_KIT_OK;
}

UsbKitWake UsbKitWaitTransferOr(UsbKitPendingTransfer *pending, WaitHandle other,
                                uint32_t timeout_ms) {
    if (pending == nullptr || pending->ended) {
        return UsbKitWake::done;
    }
    const HANDLE handles[2] = {pending->event.get(), reinterpret_cast<HANDLE>(other)};
    const DWORD count = other == NO_WAIT_HANDLE ? 1 : 2;
    switch (WaitForMultipleObjects(count, handles, FALSE,
                                   timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms)) {
        case WAIT_OBJECT_0 + 1:
            return UsbKitWake::other;
        case WAIT_TIMEOUT:
            return UsbKitWake::timed_out;
        default:
            return UsbKitWake::done;  // ended, or the wait failed: the end tells
    }
}

uint32_t UsbKitEndTransfer(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved)) {
        return USB_KIT_ERROR;
    }
    {
        const std::unique_lock<std::mutex> lock = settle(pending, true);
        auto &list = pending->device->pending;
        list.erase(std::remove(list.begin(), list.end(), pending), list.end());
    }
    const uint32_t result = ended_result(pending, moved);
    delete pending;
    return result;
}

uint32_t UsbKitTransferResult(UsbKitPendingTransfer *pending, uint32_t *moved) {
    if (!usb_kit_shared::begin_result(pending, moved)) {
        return USB_KIT_ERROR;
    }
    settle(pending, false);  // the lock it hands back ends here
    if (!pending->ended) {
        return USB_KIT_NO_DEVICE;  // the handles went with the device
    }
    return ended_result(pending, moved);
}

uint32_t UsbKitRestartTransfer(UsbKitPendingTransfer *pending) {
    if (pending == nullptr || !pending->ended) {
        return USB_KIT_ERROR;
    }
    UsbKitDevice *device = pending->device;
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::mutex);
    if (!lock.owns_lock()) {
        return USB_KIT_NO_DEVICE;
    }
    ResetEvent(pending->event.get());
    pending->overlapped = OVERLAPPED{};
    pending->overlapped.hEvent = pending->event.get();
    pending->ok = FALSE;
    pending->error = ERROR_OPERATION_ABORTED;
    pending->moved = 0;
    if (!submit(pending)) {
        return transfer_failure(GetLastError());
    }
    pending->ended = false;
    if (std::find(device->pending.begin(), device->pending.end(), pending) ==
        device->pending.end()) {
        device->pending.push_back(pending);
    }
    return USB_KIT_OK;
}

uint32_t UsbKitClearHalt(UsbKitDeviceHandle device, uint32_t pipe_number) {
    const std::unique_lock<std::mutex> lock =
        usb_kit_shared::lock_open(device, &UsbKitDevice::mutex);
    if (!lock.owns_lock() || pipe_number > 0xFF) {
        return USB_KIT_NO_DEVICE;
    }
    // WinUSB's reset of a pipe clears its halt and the data toggle, as CLEAR_FEATURE does.
    if (!WinUsb_ResetPipe(device->usb.get(), static_cast<UCHAR>(pipe_number))) {
        return transfer_failure(GetLastError());
    }
    return USB_KIT_OK;
}

}  // namespace platform
