// The HID device facility on Windows: the device set is the present interfaces of the HID
// class from the device-setup API, named by their device paths (UTF-8 here, wide for the
// system); identifiers come from HidD_GetAttributes and report lengths from HidP_GetCaps.
// Report transfers are overlapped ReadFile/WriteFile calls whose completion sets the link's
// event; a cancel ends every transfer started on the handle and waits until each has
// finished with its buffer. A read that waits is asked again every READ_RECHECK_MS (see
// recheck_read).
#include "platform/hid_device.h"

#include <windows.h>
// clang-format off: these need windows.h first
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/portable/hid_device_set.h"
#include "platform/usb_bus_path.h"
#include "platform/windows/handle.h"
#include "platform/windows/usb_device_list.h"

namespace platform {

struct HidEvent {
    Handle handle;
    OVERLAPPED overlapped{};
    HidDevice *device = nullptr;  // the device of the transfer started last, while pending
    bool failed = false;          // the transfer could not be started
    bool read = false;            // that transfer is a read, into `buffer`
    uint8_t *buffer = nullptr;
    DWORD length = 0;
};

struct HidDevice {
    Handle handle;
    bool gone = false;                // a transfer found the device removed
    std::vector<HidEvent *> pending;  // events of transfers started and not yet waited out
};

namespace {

// The system's code of this thread's last failed transfer, for hid_last_error().
thread_local DWORD t_last_error = ERROR_SUCCESS;

// Keeps `error` as the last failure's code and hands back what a failed call returns.
template <typename Result>
Result failed_with(DWORD error, Result result) {
    t_last_error = error;
    return result;
}

// How long a read waits before it is asked again (recheck_read).
constexpr DWORD READ_RECHECK_MS = 100;

// Errors with which the system reports a device that has left the bus.
bool is_removal(DWORD error) {
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_BAD_COMMAND ||
           error == ERROR_GEN_FAILURE || error == ERROR_FILE_NOT_FOUND ||
           error == ERROR_INVALID_HANDLE;
}

using windows_usb::to_utf8;

std::wstring to_wide(const char *text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

void forget_pending(HidEvent *event) {
    if (event->device == nullptr) {
        return;
    }
    auto &pending = event->device->pending;
    pending.erase(std::remove(pending.begin(), pending.end(), event), pending.end());
    event->device = nullptr;
}

// Starts one overlapped transfer on `event`. A transfer that completes at once has set the
// event as well.
bool start(HidHandle device, HidEvent *event, bool read, uint8_t *buffer, size_t length) {
    if (device == nullptr || event == nullptr) {
        return false;
    }
    forget_pending(event);
    event->overlapped = OVERLAPPED{};
    event->overlapped.hEvent = event->handle.get();
    event->failed = false;
    event->read = read;
    event->buffer = buffer;
    const DWORD size = static_cast<DWORD>(length);
    event->length = size;
    HANDLE file = device->handle.get();
    const BOOL done = read ? ReadFile(file, buffer, size, nullptr, &event->overlapped)
                           : WriteFile(file, buffer, size, nullptr, &event->overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = GetLastError();
        device->gone = device->gone || is_removal(error);
        event->failed = true;
        return failed_with(error, false);
    }
    event->device = device;
    device->pending.push_back(event);
    return true;
}

// The outcome of a pending transfer that has finished: the event is signalled.
HidWait finished(HidEvent *event) {
    DWORD moved = 0;
    HidDevice *device = event->device;
    const BOOL ok = GetOverlappedResult(device->handle.get(), &event->overlapped, &moved, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    device->gone = device->gone || (!ok && is_removal(error));
    forget_pending(event);
    return ok ? HidWait::signalled : failed_with(error, HidWait::failed);
}

// Asks a read that is still waiting again: cancels it and starts it anew. Wine's HID class
// driver can strand a report that comes while a read is being queued: the report stays in
// the handle's buffer and the read waits for the next one, which a board that answers once
// never sends; a new read takes the stranded report at once. A read that completed before
// the cancel keeps its report. Returns signalled (it had completed), failed, or timed_out
// for a read that is pending again.
HidWait recheck_read(HidEvent *event) {
    HidDevice *device = event->device;
    HANDLE file = device->handle.get();
    CancelIoEx(file, &event->overlapped);
    DWORD moved = 0;
    if (GetOverlappedResult(file, &event->overlapped, &moved, TRUE)) {
        forget_pending(event);
        return HidWait::signalled;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_OPERATION_ABORTED) {
        device->gone = device->gone || is_removal(error);
        forget_pending(event);
        return failed_with(error, HidWait::failed);
    }
    ResetEvent(event->handle.get());
    return start(device, event, true, event->buffer, event->length) ? HidWait::timed_out
                                                                    : HidWait::failed;
}

// The hub port of the USB device a HID interface belongs to ("Port_#0002.Hub_#0001", as
// -list shows USB devices): the first device up the tree that names one.
std::string usb_location(DEVINST node) {
    for (int level = 0; level < 4; ++level) {
        wchar_t text[256] = {};
        ULONG size = sizeof text - sizeof(wchar_t);
        if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_INFORMATION, nullptr, text,
                                              &size, 0) == CR_SUCCESS &&
            std::wstring(text).rfind(L"Port_#", 0) == 0) {
            return to_utf8(text);
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) {
            break;
        }
        node = parent;
    }
    return {};
}

}  // namespace

HidDeviceSet *hid_get_device_set() {
    GUID hid_class;
    HidD_GetHidGuid(&hid_class);
    const DeviceInfoSet list(
        SetupDiGetClassDevsW(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!list.valid()) {
        return nullptr;
    }
    HDEVINFO info = list.get();
    auto *set = new (std::nothrow) HidDeviceSet;
    if (set == nullptr) {
        return nullptr;
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(info, nullptr, &hid_class, index, &iface);
         ++index) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(info, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            continue;  // its path cannot be had: the walk goes on without it
        }
        std::vector<unsigned char> storage(needed);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(storage.data());
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(info, &iface, detail, needed, nullptr, &device)) {
            continue;
        }
        // With -usb-path, only the interfaces of the USB device at that path; never those of
        // a board another run holds.
        if (!usb_bus_path_allowed(usb_location(device.DevInst))) {
            continue;
        }
        set->paths.push_back(to_utf8(detail->DevicePath));
    }
    return set;
}

HidHandle hid_open(const char *path, bool asynchronous) {
    if (path == nullptr) {
        return nullptr;
    }
    const std::wstring wide = to_wide(path);
    // The query handle asks for no access, so that interfaces the system holds (keyboards,
    // mice) still answer the identifier and capability queries.
    Handle handle(CreateFileW(wide.c_str(), asynchronous ? GENERIC_READ | GENERIC_WRITE : 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              asynchronous ? FILE_FLAG_OVERLAPPED : 0, nullptr));
    if (!handle.valid()) {
        return nullptr;
    }
    auto *device = new (std::nothrow) HidDevice;
    if (device == nullptr) {
        return nullptr;
    }
    device->handle = std::move(handle);
    return device;
}

void hid_close(HidHandle device) {
    if (device == nullptr) {
        return;
    }
    hid_cancel_io(device);
    delete device;
}

bool hid_get_attributes(HidHandle device, HidAttributes *attributes) {
    if (device == nullptr || attributes == nullptr) {
        return false;
    }
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!HidD_GetAttributes(device->handle.get(), &a)) {
        return false;
    }
    attributes->vendor_id = a.VendorID;
    attributes->product_id = a.ProductID;
    attributes->version = a.VersionNumber;
    return true;
}

bool hid_get_caps(HidHandle device, HidCaps *caps) {
    if (device == nullptr || caps == nullptr) {
        return false;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device->handle.get(), &preparsed)) {
        return false;
    }
    HIDP_CAPS c{};
    const NTSTATUS status = HidP_GetCaps(preparsed, &c);
    HidD_FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) {
        return false;
    }
    caps->input_report_byte_length = c.InputReportByteLength;
    caps->output_report_byte_length = c.OutputReportByteLength;
    return true;
}

HidEvent *hid_create_event() {
    Handle handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!handle.valid()) {
        return nullptr;
    }
    auto *event = new (std::nothrow) HidEvent;
    if (event == nullptr) {
        return nullptr;
    }
    event->handle = std::move(handle);
    return event;
}

void hid_reset_event(HidEvent *event) {
    if (event != nullptr) {
        ResetEvent(event->handle.get());
    }
}

void hid_close_event(HidEvent *event) {
    if (event == nullptr) {
        return;
    }
    // A transfer still pending on this event is ended first: the system must not set a
    // closed event or write through a freed OVERLAPPED.
    if (event->device != nullptr) {
        hid_cancel_io(event->device);
    }
    delete event;
}

bool hid_start_write(HidHandle device, const uint8_t *report, size_t length, HidEvent *event) {
    return start(device, event, false, const_cast<uint8_t *>(report), length);
}

// One output report at a time: whether the HID class driver keeps several overlapped writes
// of one handle in order, for interrupt OUT and SET_REPORT devices alike, is not something
// this build can check on a board.
size_t hid_write_depth(HidHandle) {
    return 1;
}

bool hid_start_read(HidHandle device, uint8_t *report, size_t length, HidEvent *event) {
    return start(device, event, true, report, length);
}

HidWait hid_wait_event_or(HidEvent *event, WaitHandle other, uint32_t timeout_ms) {
    if (event == nullptr || event->failed) {
        return HidWait::failed;
    }
    // A transfer cancelled meanwhile has left nothing to wait for.
    if (event->device == nullptr && WaitForSingleObject(event->handle.get(), 0) != WAIT_OBJECT_0) {
        return failed_with(ERROR_TIMEOUT, HidWait::timed_out);
    }
    const HANDLE handles[2] = {event->handle.get(), reinterpret_cast<HANDLE>(other)};
    const DWORD count = other == NO_WAIT_HANDLE ? 1 : 2;
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    for (;;) {
        // A pending read waits in steps, each followed by recheck_read.
        DWORD step = timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms;
        if (event->device != nullptr && event->read) {
            const ULONGLONG now = GetTickCount64();
            const ULONGLONG left = timeout_ms == WAIT_FOREVER ? READ_RECHECK_MS
                                   : now < end                ? end - now
                                                              : 0;
            step = static_cast<DWORD>(left < READ_RECHECK_MS ? left : READ_RECHECK_MS);
        }
        switch (WaitForMultipleObjects(count, handles, FALSE, step)) {
            case WAIT_OBJECT_0:
                // Signalled by hand when no transfer is behind it.
                return event->device == nullptr ? HidWait::signalled : finished(event);
            case WAIT_OBJECT_0 + 1:
                return HidWait::other;  // the transfer stays pending
            case WAIT_TIMEOUT:
                break;
            default:
                return failed_with(GetLastError(), HidWait::failed);
        }
        const bool time_left = timeout_ms == WAIT_FOREVER || GetTickCount64() < end;
        if (event->device == nullptr || !event->read || !time_left) {
            return failed_with(ERROR_TIMEOUT, HidWait::timed_out);
        }
        const HidWait asked = recheck_read(event);
        if (asked != HidWait::timed_out) {
            return asked;
        }
    }
}

HidWait hid_wait_event(HidEvent *event, uint32_t timeout_ms) {
    return hid_wait_event_or(event, NO_WAIT_HANDLE, timeout_ms);
}

void hid_cancel_io(HidHandle device) {
    if (device == nullptr) {
        return;
    }
    CancelIo(device->handle.get());
    // Each transfer ends (completed or cancelled) before its buffer may be used again.
    while (!device->pending.empty()) {
        HidEvent *event = device->pending.back();
        DWORD moved = 0;
        GetOverlappedResult(device->handle.get(), &event->overlapped, &moved, TRUE);
        device->pending.pop_back();
        event->device = nullptr;
        // The cancelled transfer has set its event: a later wait must not take it as done.
        ResetEvent(event->handle.get());
    }
}

int hid_last_error() {
    return static_cast<int>(t_last_error);
}

bool hid_device_gone(HidHandle device) {
    return device != nullptr && device->gone;
}

// HID devices are shared on Windows: one that is present but refuses a reading and writing
// open is held exclusively by another program.
HidPresence hid_probe(uint16_t vendor_id, uint16_t product_id) {
    HidDeviceSet *set = hid_get_device_set();
    if (set == nullptr) {
        return HidPresence::absent;
    }
    HidPresence found = HidPresence::absent;
    for (const std::string &path : set->paths) {
        HidHandle query = hid_open(path.c_str(), false);
        HidAttributes attributes{};
        const bool match = query != nullptr && hid_get_attributes(query, &attributes) &&
                           attributes.vendor_id == vendor_id && attributes.product_id == product_id;
        hid_close(query);
        if (!match) {
            continue;
        }
        HidHandle device = hid_open(path.c_str(), true);
        const DWORD error = GetLastError();
        if (device != nullptr) {
            hid_close(device);
            found = HidPresence::present;
            break;
        }
        found = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                    ? HidPresence::claimed
                    : HidPresence::present;
    }
    hid_destroy_device_set(set);
    return found;
}

// hid.dll and SetupAPI need no starting.
const char *hid_library_failure() {
    return "";
}

}  // namespace platform
