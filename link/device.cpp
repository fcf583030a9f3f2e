#include "link/device.h"

#include <algorithm>

#include "common/output.h"
#include "common/progress.h"
#include "common/shared_types.h"
#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "platform/clock.h"
#include "platform/system_error.h"
#include "target/target_profile.h"

namespace {

constexpr int32_t USB_WRITE_TIMEOUT_MS = 50;
// A full-speed bus carries about 1 KiB per millisecond; twice that time leaves a wide
// margin, so that a whole image fits its write's limit on any port.
constexpr int32_t USB_WRITE_MS_PER_KIB = 2;
// A write longer than one high-speed packet is an image, not a command: it is given at
// least a second. Its limit is there to notice a board that has stopped reading, and a few
// tens of milliseconds fail a good download on a busy host or behind a slow device side.
constexpr uint32_t USB_COMMAND_MAX = 512;
constexpr int32_t USB_IMAGE_WRITE_MIN_MS = 1000;
constexpr uint32_t USB_READ_PIECE = 1024;

// The lost-link line has been printed for the link now open.
bool g_link_loss_reported = false;
bool g_link_loss_ends_run = false;

// Long writes (the image) go out in pieces so that the download's progress can be shown.
// A serial line carries a byte stream, so any piece size leaves the wire as it was.
constexpr uint32_t SERIAL_WRITE_PIECE = 1024;
// USB bulk pieces are whole multiples of the endpoint's packet size, so the packets on the
// wire are those of one transfer of the whole: full packets, then the one short packet.
constexpr uint32_t USB_WRITE_PIECE = 65536;
// Pieces queued at once (1 MiB): while the device takes one, the next ones wait on the bus,
// so the bus never stands idle between pieces, even where handing a piece to the system
// costs about as long as the bus takes to carry it (an emulated bus). The system's own
// limit for all programs' queued transfers together is 16 MiB by default.
constexpr uint32_t USB_WRITE_QUEUE = 16;

// The line's own pace: 10 bit times a byte at 115200 baud.
constexpr uint64_t SERIAL_LINE_BYTES_PER_S = 115200 / 10;

// Bytes of the `written` that have left the port, as its output queue tells, and never
// more than the line could have carried since the first byte went at `first_ms`: a
// pseudo-terminal or a driver takes many kilobytes ahead of the line.
uint32_t serial_bytes_gone(uint32_t written, uint64_t first_ms) {
    uint32_t queued = 0;
    platform::serial_output_waiting(g_uart_handle, &queued);
    uint32_t gone = queued < written ? written - queued : 0;
    const uint64_t line = (platform::now_ms() - first_ms) * SERIAL_LINE_BYTES_PER_S / 1000;
    if (line < gone) {
        gone = static_cast<uint32_t>(line);
    }
    return gone;
}

// How far a long write may run ahead of the line: about a third of a second at 115200
// baud. The bytes a pseudo-terminal, a driver or a network's sockets take at once would
// otherwise start the wait for the board's answer while the board still receives them.
constexpr uint32_t SERIAL_AHEAD_MAX = 4096;
// The longest sleep of one look at the line, so that a queue that empties early is seen.
constexpr uint64_t SERIAL_PACE_STEP_MAX_MS = 50;

// Sleeps until at most `ahead_max` of the `written` bytes are still ahead of the line (as
// serial_bytes_gone counts them: the port's output queue where it reports one, the line's
// rate where it does not, and the network port's own estimate). A queue that does not fall
// for the write limit of `piece` bytes is left to the next write, which tells a stopped
// line as before.
void wait_for_line(uint32_t written, uint64_t first_ms, uint32_t ahead_max, uint32_t piece) {
    uint32_t ahead = written - serial_bytes_gone(written, first_ms);
    uint32_t least = ahead;
    uint64_t moved_ms = platform::now_ms();
    while (ahead > ahead_max) {
        const uint64_t now = platform::now_ms();
        if (ahead < least) {
            least = ahead;
            moved_ms = now;
        } else if (now - moved_ms >= UARTWriteLimitMs(piece)) {
            return;
        }
        // The line's time for the bytes beyond the window, at least 1 ms.
        const uint64_t over_ms = (ahead - ahead_max) * 1000 / SERIAL_LINE_BYTES_PER_S + 1;
        platform::sleep_ms(static_cast<uint32_t>(
            over_ms < SERIAL_PACE_STEP_MAX_MS ? over_ms : SERIAL_PACE_STEP_MAX_MS));
        ahead = written - serial_bytes_gone(written, first_ms);
    }
}

// Why the last serial write failed, for the line after "Write COM failed.".
void print_serial_write_failure(uint32_t written, uint32_t length, uint32_t piece, bool error) {
    if (g_uart_handle == nullptr) {
        return;  // no port open: nothing more to say
    }
    if (error) {
        out_printf("The serial port took %u of %u bytes, then failed: %s.\n", written, length,
                   platform::error_text(UARTFailureCode()).c_str());
        return;
    }
    const uint32_t limit_ms = UARTWriteLimitMs(piece);
    out_printf("The serial port took %u of %u bytes, then none for %u.%u s.\n", written, length,
               limit_ms / 1000, limit_ms % 1000 / 100);
}

// A piece that moves at all goes on, however slowly (a line held by flow control); one that
// takes no byte within its limit has stopped, and so has the write.
int write_serial(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    *written = 0;
    const bool shown = progress::shown();
    const uint64_t first_ms = platform::now_ms();
    while (*written < length) {
        const uint32_t left = length - *written;
        const uint32_t piece = left < SERIAL_WRITE_PIECE ? left : SERIAL_WRITE_PIECE;
        uint32_t moved = 0;
        const int ok = WriteUART(buffer + *written, piece, &moved);
        *written += moved;
        if (ok == 0 || moved == 0) {
            out_printf("Write COM failed.\n");
            print_serial_write_failure(*written, length, piece, ok == 0);
            return 0;
        }
        // A long write keeps pace with the line, and ends when the line has carried it,
        // so that the limits of the answer after it count from there.
        if (length > SERIAL_WRITE_PIECE) {
            wait_for_line(*written, first_ms, *written < length ? SERIAL_AHEAD_MAX : 0, piece);
        }
        if (shown) {
            progress::download_moved(serial_bytes_gone(*written, first_ms));
        }
    }
    return 1;
}

int write_usb_bulk(const uint8_t *buffer, uint32_t length) {
    const uint32_t packet = USBWritePacketSize();
    uint32_t piece_size = length;
    if (packet > 0 && length > USB_WRITE_PIECE) {
        piece_size = USB_WRITE_PIECE >= packet ? USB_WRITE_PIECE / packet * packet : packet;
    }
    // The limit is the whole write's, however many pieces it takes.
    return WriteUSBPieces(length, buffer, piece_size, USB_WRITE_QUEUE,
                          usb_write_timeout_ms(length));
}

}  // namespace

int32_t usb_write_timeout_ms(uint32_t length) {
    const int32_t limit =
        USB_WRITE_TIMEOUT_MS + static_cast<int32_t>(length / 1024u) * USB_WRITE_MS_PER_KIB;
    return length > USB_COMMAND_MAX ? std::max(limit, USB_IMAGE_WRITE_MIN_MS) : limit;
}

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
            if (write_usb_bulk(buffer, length) == 0) {
                return 0;
            }
            *written = length;
            return 1;
        case LinkKind::serial:
            return write_serial(buffer, length, written);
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
            return ReadUARTAnswer(length, buffer);
    }
    return 0;
}

int LinkFailureCode() {
    switch (link_in_use()) {
        case LinkKind::hid:
            return HIDFailureCode();
        case LinkKind::usb_bulk:
            return USBFailureCode();
        case LinkKind::serial:
            return UARTFailureCode();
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
        const char *end = g_link_loss_ends_run ? "" : " Press ESC to end.";
        switch (link_in_use()) {
            case LinkKind::hid:
                out_printf_mirrored("%sLost the link: the HID device has gone from the bus.%s\n",
                                    start, end);
                break;
            case LinkKind::usb_bulk:
                if (USBInPipeStalled() == 1) {
                    out_printf_mirrored(
                        "%sLost the link: the USB device's IN endpoint stalled and stays "
                        "stalled.%s\n",
                        start, end);
                } else {
                    out_printf_mirrored(
                        "%sLost the link: the USB device has gone from the bus.%s\n", start, end);
                }
                break;
            case LinkKind::serial:
                out_printf_mirrored("%sLost the link: serial port %s hung up or failed.%s\n", start,
                                    UARTPortName(), end);
                break;
        }
    }
    return 1;
}

void SetLinkLossEndsRun(bool ends) {
    g_link_loss_ends_run = ends;
}

bool LinkLossEndsRun() {
    return g_link_loss_ends_run;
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

void CloseAllLinks() {
    g_link_loss_reported = false;
    CloseUART();
    CloseUSB();
    CloseHID();
}
