#include "app/boot_debug.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/device.h"
#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "platform/clock.h"
#include "platform/console_keyboard.h"
#include "utility.h"

namespace {

constexpr int KEY_ESC = 27;
constexpr uint32_t SERIAL_PASS_MS = 5;
constexpr int32_t USB_KEY_TIMEOUT_MS = 50;
constexpr size_t IN_BUFFER_SIZE = 8192;
constexpr size_t HID_BUFFER_SIZE = 256;
// Pace of the loop once the link has gone and only the keyboard is left (for ESC).
constexpr uint32_t LOST_LINK_PASS_MS = 20;

// The console talks over the link the dispatch uses.
using ConsoleLink = LinkKind;

void send_key(ConsoleLink link, uint8_t c) {
    uint32_t bytesWritten = 0;
    switch (link) {
        case ConsoleLink::usb_bulk: {
            // The key byte followed by three zero bytes.
            uint8_t msg[4] = {c, 0, 0, 0};
            WriteUSB(sizeof msg, msg, USB_KEY_TIMEOUT_MS);
            break;
        }
        case ConsoleLink::hid:
            WriteHID(&c, 1, &bytesWritten);
            break;
        case ConsoleLink::serial:
            if (g_uart_handle != nullptr) {
                WriteUART(&c, 1, &bytesWritten);
            }
            break;
    }
}

// Prints everything waiting in the serial input queue, in batches that fit the buffer,
// every byte that came (a zero byte is output like any other). A port that stops
// answering (hung up, gone) ends the batch instead of being asked again forever.
void drain_serial(uint8_t *lpInBuffer, bool &at_line_start) {
    uint32_t dwErrorFlags = 0;
    uint32_t waiting = 0;
    if (!platform::serial_clear_errors(g_uart_handle, &dwErrorFlags, &waiting)) {
        return;
    }
    while (waiting > 0) {
        const uint32_t count =
            waiting < IN_BUFFER_SIZE - 1 ? waiting : static_cast<uint32_t>(IN_BUFFER_SIZE - 1);
        std::memset(lpInBuffer, 0, IN_BUFFER_SIZE);
        uint32_t received = 0;
        const int ok = ReadUART(count, lpInBuffer, &received);
        std::fwrite(lpInBuffer, 1, received, stdout);
        if (received > 0) {
            at_line_start = lpInBuffer[received - 1] == '\n';
        }
        if (ok == 0 || received == 0 ||
            !platform::serial_clear_errors(g_uart_handle, &dwErrorFlags, &waiting)) {
            return;
        }
    }
}

}  // namespace

void RunBootDebug() {
    out_printf("Running BOOT DEBUG., press \"ESC\" key to exit.\n");
    if (g_uart_handle != nullptr) {
        uint32_t dwErrorFlags = 0;
        uint32_t waiting = 0;
        platform::serial_clear_errors(g_uart_handle, &dwErrorFlags, &waiting);
    }
    uint8_t c = 0;
    int32_t payload_length = 0;
    if (link_in_use() == LinkKind::hid && g_hid_caps.input_report_byte_length > 0) {
        payload_length = static_cast<int32_t>(g_hid_caps.input_report_byte_length) - 1;
    }
    std::vector<uint8_t> lpInBuffer(IN_BUFFER_SIZE);
    // Room for one whole report's payload, however long the device's reports are.
    std::vector<uint8_t> ucBuf(payload_length > static_cast<int32_t>(HID_BUFFER_SIZE)
                                   ? static_cast<size_t>(payload_length)
                                   : HID_BUFFER_SIZE);

    // Whether the screen is at the start of a line, so that a lost-link line stands alone.
    bool at_line_start = true;
    // Once the link has gone, the console only waits for ESC: the screen stays readable.
    bool link_lost = false;
    platform::console_begin();
    for (;;) {
        const ConsoleLink link = link_in_use();
        if (platform::console_key_waiting()) {
            const int key = platform::console_read_key();
            if (key >= 0) {
                c = static_cast<uint8_t>(key);
                if (c == KEY_ESC) {
                    break;
                }
                if (!link_lost) {
                    send_key(link, c);
                }
            }
        }

        if (link_lost) {
            platform::sleep_ms(LOST_LINK_PASS_MS);
            continue;
        }
        switch (link) {
            case ConsoleLink::serial:
                if (g_uart_handle != nullptr) {
                    platform::sleep_ms(SERIAL_PASS_MS);
                    drain_serial(lpInBuffer.data(), at_line_start);
                    // Only a pending transfer is ended here; nothing queued is discarded,
                    // so no key that has not left yet and no received byte is lost.
                    platform::serial_purge(g_uart_handle, platform::SERIAL_PURGE_TXABORT |
                                                              platform::SERIAL_PURGE_RXABORT);
                }
                break;
            case ConsoleLink::usb_bulk: {
                uint8_t msg[4] = {0, 0, 0, 0};
                if (ReadDevice(msg, sizeof msg) == 1) {
                    out_printf("%c", msg[0]);
                    at_line_start = msg[0] == '\n';
                }
                break;
            }
            case ConsoleLink::hid:
                if (ReadHID(ucBuf.data(), static_cast<uint32_t>(payload_length)) == 1) {
                    const size_t count = static_cast<size_t>(payload_length);
                    for (size_t i = 0; i < count && ucBuf[i] != 0; ++i) {
                        std::fputc(ucBuf[i], stdout);
                        at_line_start = ucBuf[i] == '\n';
                    }
                }
                break;
        }
        out_flush();
        // Reported once, as soon as a pass finds the link gone (the bring-up may have
        // reported it already while it waited).
        if (ReportLinkLoss(at_line_start) == 1) {
            link_lost = true;
        }
    }
    platform::console_end();
}
