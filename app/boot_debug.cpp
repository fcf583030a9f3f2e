#include "app/boot_debug.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/console_watch.h"
#include "common/output.h"
#include "common/progress.h"
#include "link/device.h"
#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "platform/clock.h"
#include "platform/console_keyboard.h"
#include "platform/terminal.h"
#include "utility/utility.h"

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

std::string g_until_text;
std::string g_fail_on_text;
uint32_t g_timeout_s = 0;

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
// answering (hung up, gone) ends the batch instead of being asked again forever. A read
// that completes a watched text is printed whole and ends the batch with its verdict.
// `printed` counts the bytes printed.
ConsoleWatch::Verdict drain_serial(uint8_t *lpInBuffer, bool &at_line_start, ConsoleWatch &watch,
                                   uint32_t &printed) {
    printed = 0;
    uint32_t dwErrorFlags = 0;
    uint32_t waiting = 0;
    if (!platform::serial_clear_errors(g_uart_handle, &dwErrorFlags, &waiting)) {
        return ConsoleWatch::Verdict::none;
    }
    while (waiting > 0) {
        const uint32_t count =
            waiting < IN_BUFFER_SIZE - 1 ? waiting : static_cast<uint32_t>(IN_BUFFER_SIZE - 1);
        std::memset(lpInBuffer, 0, IN_BUFFER_SIZE);
        uint32_t received = 0;
        const int ok = ReadUART(count, lpInBuffer, &received);
        out_write(lpInBuffer, received);
        printed += received;
        if (received > 0) {
            at_line_start = lpInBuffer[received - 1] == '\n';
        }
        const ConsoleWatch::Verdict verdict = watch.feed(lpInBuffer, received);
        if (verdict != ConsoleWatch::Verdict::none) {
            return verdict;
        }
        if (ok == 0 || received == 0 ||
            !platform::serial_clear_errors(g_uart_handle, &dwErrorFlags, &waiting)) {
            return ConsoleWatch::Verdict::none;
        }
    }
    return ConsoleWatch::Verdict::none;
}

// What the console's passes share: the buffers each link's read fills, where the screen
// stands, and the watch the board's output is fed to.
struct Console {
    explicit Console(uint32_t hid_payload)
        : in_buffer(IN_BUFFER_SIZE),
          // Room for one whole report's payload, however long the device's reports are.
          report(hid_payload > HID_BUFFER_SIZE ? hid_payload : HID_BUFFER_SIZE),
          payload_length(hid_payload),
          watch(g_until_text, g_fail_on_text, g_timeout_s, platform::now_ms()) {}

    std::vector<uint8_t> in_buffer;  // serial batches
    std::vector<uint8_t> report;     // one HID report's payload
    uint32_t payload_length;
    // The USB bulk link's word, filled by a read that may stay pending across passes.
    uint8_t word[4] = {0, 0, 0, 0};
    // Whether the screen is at the start of a line, so that a lost-link line stands alone.
    bool at_line_start = true;
    ConsoleWatch watch;
};

// The payload length of the open HID device's input reports; 0 over the other links.
uint32_t hid_payload_length() {
    if (link_in_use() == LinkKind::hid && g_hid_caps.input_report_byte_length > 0) {
        return static_cast<uint32_t>(g_hid_caps.input_report_byte_length) - 1;
    }
    return 0;
}

// The key typed, as the byte it sends, or -1 when none waits.
int typed_key() {
    if (!platform::console_key_waiting()) {
        return -1;
    }
    const int key = platform::console_read_key();
    return key >= 0 ? static_cast<uint8_t>(key) : -1;
}

// How long a pass waits for the board: not at all after a key went out (keys typed together
// go out together), else up to the watch's time limit.
uint32_t pass_wait_ms(const ConsoleWatch &watch, bool key_sent) {
    if (key_sent) {
        return 0;
    }
    const uint64_t left_ms = watch.ms_left(platform::now_ms());
    return left_ms >= platform::WAIT_FOREVER ? platform::WAIT_FOREVER
                                             : static_cast<uint32_t>(left_ms);
}

// Waits for input on the port or a key, then prints what the port holds.
ConsoleWatch::Verdict read_serial(Console &console, platform::WaitHandle keys, uint32_t wait_ms) {
    if (g_uart_handle == nullptr) {
        return ConsoleWatch::Verdict::none;
    }
    const platform::SerialWake wake =
        platform::serial_wait_input_or_key(g_uart_handle, keys, wait_ms);
    uint32_t printed = 0;
    const ConsoleWatch::Verdict verdict =
        drain_serial(console.in_buffer.data(), console.at_line_start, console.watch, printed);
    if (printed == 0 && wake == platform::SerialWake::input) {
        // The port wakes without bytes (hung up, failing): keep to the serial pass's pace
        // rather than spin.
        platform::sleep_ms(SERIAL_PASS_MS);
    }
    // Only a pending transfer is ended here; nothing queued is discarded, so no key that
    // has not left yet and no received byte is lost.
    platform::serial_purge(g_uart_handle,
                           platform::SERIAL_PURGE_TXABORT | platform::SERIAL_PURGE_RXABORT);
    return verdict;
}

// One word from the USB bulk link: its first byte is the character.
ConsoleWatch::Verdict read_usb_bulk(Console &console, platform::WaitHandle keys, uint32_t wait_ms) {
    if (ReadUSBOrKey(sizeof console.word, console.word, keys, wait_ms) != 1) {
        return ConsoleWatch::Verdict::none;
    }
    out_printf("%c", console.word[0]);
    console.at_line_start = console.word[0] == '\n';
    return console.watch.feed(console.word, 1);
}

// One input report from the HID link: its payload's text ends at its first zero byte.
ConsoleWatch::Verdict read_hid(Console &console, platform::WaitHandle keys, uint32_t wait_ms) {
    uint8_t *payload = console.report.data();
    if (ReadHIDOrKey(payload, console.payload_length, keys, wait_ms) != 1) {
        return ConsoleWatch::Verdict::none;
    }
    size_t shown = 0;
    while (shown < console.payload_length && payload[shown] != 0) {
        ++shown;
    }
    out_write(payload, shown);
    if (shown > 0) {
        console.at_line_start = payload[shown - 1] == '\n';
    }
    return console.watch.feed(payload, shown);
}

// The pass's read over the link in use.
ConsoleWatch::Verdict read_link(ConsoleLink link, Console &console, uint32_t wait_ms) {
    const platform::WaitHandle keys = platform::console_key_handle();
    switch (link) {
        case ConsoleLink::serial:
            return read_serial(console, keys, wait_ms);
        case ConsoleLink::usb_bulk:
            return read_usb_bulk(console, keys, wait_ms);
        case ConsoleLink::hid:
            return read_hid(console, keys, wait_ms);
    }
    return ConsoleWatch::Verdict::none;
}

}  // namespace

void SetConsoleWatch(const char *until_text, const char *fail_on_text, uint32_t timeout_s) {
    g_until_text = until_text != nullptr ? until_text : "";
    g_fail_on_text = fail_on_text != nullptr ? fail_on_text : "";
    g_timeout_s = timeout_s;
}

int RunBootDebug() {
    out_printf("Running BOOT DEBUG., press \"ESC\" key to exit.\n");
    if (g_uart_handle != nullptr) {
        uint32_t dwErrorFlags = 0;
        uint32_t waiting = 0;
        platform::serial_clear_errors(g_uart_handle, &dwErrorFlags, &waiting);
    }
    Console console(hid_payload_length());
    // Once the link has gone, the console only waits for ESC: the screen stays readable.
    bool link_lost = false;
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;

    // Each pass sends the key that waits, if any, then reads from the board. The read waits
    // on the board and the keyboard together (up to the watch's time limit), so that a key
    // typed while the board is quiet goes out at once; a read cut short by a key stays
    // pending into the next pass, so each read still brings one report or word, in order.
    platform::console_begin();
    while (verdict == ConsoleWatch::Verdict::none) {
        const ConsoleLink link = link_in_use();
        const int key = typed_key();
        if (key == KEY_ESC) {
            break;
        }
        const bool key_sent = key >= 0 && !link_lost;
        if (key_sent) {
            send_key(link, static_cast<uint8_t>(key));
        }
        if (link_lost) {
            // Only ESC, a signal or the time limit can end the console now.
            platform::sleep_ms(LOST_LINK_PASS_MS);
            verdict = console.watch.check_time(platform::now_ms());
            continue;
        }
        verdict = read_link(link, console, pass_wait_ms(console.watch, key_sent));
        out_flush();
        // Reported once, as soon as a pass finds the link gone (the bring-up may have
        // reported it already while it waited).
        if (verdict == ConsoleWatch::Verdict::none && ReportLinkLoss(console.at_line_start) == 1) {
            link_lost = true;
            if (LinkLossEndsRun()) {
                break;
            }
        }
        if (verdict == ConsoleWatch::Verdict::none) {
            verdict = console.watch.check_time(platform::now_ms());
        }
    }
    CancelReadUSB();
    CancelReadHID();
    platform::console_end();
    // The board's last line need not end in a line feed: the shell's prompt gets a line of
    // its own. Only for a person at a terminal; standard output stays the transcript.
    if (progress::shown()) {
        platform::stderr_write("\n", 1);
    }
    if (link_lost && LinkLossEndsRun()) {
        return EXIT_LINK_LOST;
    }
    return verdict == ConsoleWatch::Verdict::none ? 0 : console_watch_status(verdict);
}
