// Owners of the system's handles: kernel objects (files, devices, events), device-setup
// lists and WinUSB interfaces. Each is closed when its owner goes unless released, so every
// way out of a function that opened one closes it. Closing keeps the thread's last error as
// it was, so that a failure's reason taken just before survives the owner's end.
#pragma once

#include <windows.h>
// clang-format off: these need windows.h first
#include <setupapi.h>
#include <winusb.h>
// clang-format on

namespace platform {

template <typename Kind>
class Owned {
  public:
    using Raw = typename Kind::Raw;

    Owned() = default;
    explicit Owned(Raw raw) : raw_(raw) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&other) noexcept : raw_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Owned() { reset(); }

    Raw get() const { return raw_; }
    bool valid() const { return Kind::valid(raw_); }

    Raw release() {
        const Raw raw = raw_;
        raw_ = Kind::none();
        return raw;
    }

    void reset(Raw raw = Kind::none()) {
        if (Kind::valid(raw_)) {
            const DWORD saved = GetLastError();
            Kind::close(raw_);
            SetLastError(saved);
        }
        raw_ = raw;
    }

  private:
    Raw raw_ = Kind::none();
};

// A kernel object. The system answers a failed open of a file with INVALID_HANDLE_VALUE and
// a failed creation of an event with null; both count as none.
struct KernelObject {
    using Raw = HANDLE;
    static Raw none() { return nullptr; }
    static bool valid(Raw raw) { return raw != nullptr && raw != INVALID_HANDLE_VALUE; }
    static void close(Raw raw) { CloseHandle(raw); }
};
using Handle = Owned<KernelObject>;

// A list of present devices from the device-setup API.
struct DeviceInfoList {
    using Raw = HDEVINFO;
    static Raw none() { return INVALID_HANDLE_VALUE; }
    static bool valid(Raw raw) { return raw != INVALID_HANDLE_VALUE && raw != nullptr; }
    static void close(Raw raw) { SetupDiDestroyDeviceInfoList(raw); }
};
using DeviceInfoSet = Owned<DeviceInfoList>;

// A WinUSB interface on an open device file; freed before the file closes.
struct WinUsbObject {
    using Raw = WINUSB_INTERFACE_HANDLE;
    static Raw none() { return nullptr; }
    static bool valid(Raw raw) { return raw != nullptr; }
    static void close(Raw raw) { WinUsb_Free(raw); }
};
using WinUsbInterface = Owned<WinUsbObject>;

}  // namespace platform
