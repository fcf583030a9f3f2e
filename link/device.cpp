#include "link/device.h"

#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "target/target_profile.h"
#include "utility.h"

namespace {

enum class Route { hid, usb_bulk, serial };

// Chosen afresh at every call, so a change of the kind after the HID open counts at once.
Route current_route() {
    if (g_target_type != TARGET_KELB && g_target_type != TARGET_KELA) {
        return Route::hid;
    }
    return g_use_usb == 1 ? Route::usb_bulk : Route::serial;
}

constexpr int32_t USB_WRITE_TIMEOUT_MS = 50;
// A full-speed bus carries about 1 KiB per millisecond; twice that time leaves a wide
// margin, so that a whole image fits its one transfer's limit on any port.
constexpr int32_t USB_WRITE_MS_PER_KIB = 2;
constexpr uint32_t USB_READ_PIECE = 1024;

}  // namespace

int32_t usb_write_timeout_ms(uint32_t length) {
    return USB_WRITE_TIMEOUT_MS + static_cast<int32_t>(length / 1024u) * USB_WRITE_MS_PER_KIB;
}

namespace {}  // namespace

int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    switch (current_route()) {
        case Route::hid:
            if (WriteHID(buffer, length, written) == 0) {
                out_printf("Write to HidKELV failed.\n");
                return 0;
            }
            return 1;
        case Route::usb_bulk:
            if (WriteUSB(length, buffer, usb_write_timeout_ms(length)) == 0) {
                return 0;
            }
            *written = length;
            return 1;
        case Route::serial:
            if (WriteUART(buffer, length, written) == 0) {
                out_printf("Write COM failed.\n");
                return 0;
            }
            return 1;
    }
    return 0;
}

int ReadDevice(uint8_t *buffer, uint32_t length) {
    switch (current_route()) {
        case Route::hid:
            return ReadHID(buffer, length);
        case Route::usb_bulk: {
            int result = 0;
            uint32_t offset = 0;
            while (offset < length) {
                const uint32_t piece =
                    length - offset < USB_READ_PIECE ? length - offset : USB_READ_PIECE;
                if (ReadUSB(piece, buffer + offset, g_usb_transfer_timeout) == 0) {
                    return 0;
                }
                offset += piece;
                result = 1;
            }
            return result;
        }
        case Route::serial:
            if (length == 0) {
                return 0;
            }
            return ReadUART(length, buffer);
    }
    return 0;
}

void CloseDevice() {
    switch (current_route()) {
        case Route::hid:
            CloseHID();
            break;
        case Route::usb_bulk:
            CloseUSB();
            break;
        case Route::serial:
            CloseUART();
            break;
    }
}
