// The present USB devices as the device-setup API lists them (the USB device interface
// class): the device path, the first hardware identifier, the driver's service name and the
// hub port the system names; and every device of the USB bus with its problem code. Shared
// by the USB driver kit and the device list of -list.
#pragma once

#include <windows.h>
// clang-format off: setupapi.h needs windows.h first
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/portable/usb_presence.h"
#include "platform/windows/handle.h"

namespace platform::windows_usb {

inline const GUID USB_DEVICE_INTERFACE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

inline std::string to_utf8(const wchar_t *text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

inline std::wstring to_wide(const std::string &text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

// A text property of a device (the first string of a list).
inline std::string registry_text(HDEVINFO info, SP_DEVINFO_DATA *device, DWORD property) {
    wchar_t buffer[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(info, device, property, nullptr,
                                           reinterpret_cast<BYTE *>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr)) {
        return {};
    }
    return to_utf8(buffer);
}

struct Device {
    usb_presence::Listed listed;
    std::string location;  // e.g. "Port_#0002.Hub_#0001"
};

inline std::vector<Device> list_present() {
    std::vector<Device> devices;
    const DeviceInfoSet list(SetupDiGetClassDevsW(&USB_DEVICE_INTERFACE, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!list.valid()) {
        return devices;
    }
    HDEVINFO info = list.get();
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(info, nullptr, &USB_DEVICE_INTERFACE, index, &iface);
         ++index) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(info, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            continue;
        }
        std::vector<unsigned char> storage(needed);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(storage.data());
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(info, &iface, detail, needed, nullptr, &device)) {
            continue;
        }
        devices.push_back(
            {{to_utf8(detail->DevicePath), registry_text(info, &device, SPDRP_HARDWAREID),
              registry_text(info, &device, SPDRP_SERVICE)},
             registry_text(info, &device, SPDRP_LOCATION_INFORMATION)});
    }
    return devices;
}

// Every present device the USB bus driver made, of whatever class, with its problem code:
// also those that got no driver or whose install failed, which register no device
// interface and so are missing from list_present.
inline std::vector<Device> list_usb_nodes() {
    std::vector<Device> devices;
    const DeviceInfoSet list(
        SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES));
    if (!list.valid()) {
        return devices;
    }
    HDEVINFO info = list.get();
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(info, index, &device); ++index) {
        wchar_t instance[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(info, &device, instance, 512, nullptr)) {
            continue;
        }
        ULONG status = 0;
        ULONG problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) != CR_SUCCESS ||
            (status & DN_HAS_PROBLEM) == 0) {
            problem = 0;
        }
        usb_presence::Listed listed{to_utf8(instance),
                                    registry_text(info, &device, SPDRP_HARDWAREID),
                                    registry_text(info, &device, SPDRP_SERVICE)};
        listed.problem = static_cast<unsigned>(problem);
        devices.push_back({listed, registry_text(info, &device, SPDRP_LOCATION_INFORMATION)});
    }
    return devices;
}

}  // namespace platform::windows_usb
