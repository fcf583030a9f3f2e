#include "link/device.h"

#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "target/target_profile.h"
#include "utility.h"

namespace {

constexpr int32_t USB_WRITE_TIMEOUT_MS = 50;
constexpr uint32_t USB_READ_PIECE = 1024;

// The lost-link line has been printed for the link now open.
bool g_link_loss_reported = false;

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

int LinkGone() {
    switch (link_in_use()) {
        case LinkKind::hid:
            return HIDDeviceGone();
        case LinkKind::usb_bulk:
            return USBDeviceGone();
        case LinkKind::serial:
            return UARTLineGone();
    }
    return 0;
}

int ReportLinkLoss(bool at_line_start) {
    if (LinkGone() == 0) {
        return 0;
    }
    if (!g_link_loss_reported) {
        g_link_loss_reported = true;
        const char *start = at_line_start ? "" : "\n";
        switch (link_in_use()) {
            case LinkKind::hid:
                out_printf(
                    "%sLost the link: the HID device has gone from the bus. Press ESC to end.\n",
                    start);
                break;
            case LinkKind::usb_bulk:
                out_printf(
                    "%sLost the link: the USB device has gone from the bus. Press ESC to end.\n",
                    start);
                break;
            case LinkKind::serial:
                out_printf("%sLost the link: serial port %s hung up or failed. Press ESC to end.\n",
                           start, UARTPortName());
                break;
        }
    }
    return 1;
}

void CloseDevice() {
    g_link_loss_reported = false;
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
