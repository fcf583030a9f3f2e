#include "link/device.h"

#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "target/target_profile.h"
#include "utility.h"

namespace {

constexpr int32_t USB_WRITE_TIMEOUT_MS = 50;
constexpr uint32_t USB_READ_PIECE = 1024;

}  // namespace

LinkKind link_in_use() {
    if (!is_older_target(g_target_type)) {
        return LinkKind::hid;
    }
    return g_use_usb == 1 ? LinkKind::usb_bulk : LinkKind::serial;
}

int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    switch (link_in_use()) {
        case LinkKind::hid:
            if (WriteHID(buffer, length, written) == 0) {
                out_printf("Write to HidKELV failed.\n");
                return 0;
            }
            return 1;
        case LinkKind::usb_bulk:
            if (WriteUSB(length, buffer, USB_WRITE_TIMEOUT_MS) == 0) {
                return 0;
            }
            *written = length;
            return 1;
        case LinkKind::serial:
            if (WriteUART(buffer, length, written) == 0) {
                out_printf("Write COM failed.\n");
                return 0;
            }
            return 1;
    }
    return 0;
}

int ReadDevice(uint8_t *buffer, uint32_t length) {
    switch (link_in_use()) {
        case LinkKind::hid:
            return ReadHID(buffer, length);
        case LinkKind::usb_bulk: {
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
        case LinkKind::serial:
            if (length == 0) {
                return 0;
            }
            return ReadUART(length, buffer);
    }
    return 0;
}

void CloseDevice() {
    switch (link_in_use()) {
        case LinkKind::hid:
            CloseHID();
            break;
        case LinkKind::usb_bulk:
            CloseUSB();
            break;
        case LinkKind::serial:
            CloseUART();
            break;
    }
}
