// What the machine shows of boards and ports on Windows: the present USB devices from the
// device-setup API (the "bus path" is the hub port the system names, e.g.
// "Port_#0002.Hub_#0001"), and the serial ports from the registry's list of communication
// ports (HARDWARE\DEVICEMAP\SERIALCOMM), sorted by number.
#include "platform/device_list.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/windows/usb_device_list.h"

namespace platform {

std::vector<UsbPresent> usb_list_present(std::string *failure) {
    // The device-setup API needs no library to be started; access is not per user.
    failure->clear();
    std::vector<UsbPresent> present;
    for (const windows_usb::Device &device : windows_usb::list_present()) {
        uint16_t vendor = 0;
        uint16_t product = 0;
        if (usb_presence::parse_hardware_id(device.listed.hardware_id, &vendor, &product)) {
            present.push_back({device.location, vendor, product});
        }
    }
    std::sort(present.begin(), present.end(),
              [](const UsbPresent &a, const UsbPresent &b) { return a.bus_path < b.bus_path; });
    return present;
}

std::vector<SerialPresent> serial_list_present() {
    std::vector<std::pair<unsigned long, SerialPresent>> found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        wchar_t data[64];
        DWORD name_length = sizeof name / sizeof name[0];
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, name, &name_length, nullptr, &type,
                                          reinterpret_cast<BYTE *>(data), &data_size);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        data[data_size / sizeof(wchar_t)] = L'\0';
        const std::string port = windows_usb::to_utf8(data);  // "COM4"
        if (port.size() < 4 || port.compare(0, 3, "COM") != 0 ||
            port.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        const std::string number = port.substr(3);
        found.push_back({std::strtoul(number.c_str(), nullptr, 10),
                         {number, "\\\\.\\" + port, windows_usb::to_utf8(name)}});
    }
    RegCloseKey(key);
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<SerialPresent> ports;
    for (auto &entry : found) {
        ports.push_back(std::move(entry.second));
    }
    return ports;
}

}  // namespace platform
