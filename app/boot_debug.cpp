#include "app/boot_debug.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/console_watch.h"
#include "common/output.h"
#include "common/printable.h"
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
constexpr int32_t USB_KEY_TIMEOUT_MS = 50;
constexpr size_t IN_BUFFER_SIZE = 8192;
constexpr size_t HID_BUFFER_SIZE = 256;
// A USB bulk word: the character, then three zero bytes.
constexpr uint32_t USB_WORD = 4;
// Pace of the loop once the link has gone and only the keyboard is left (for ESC), and
// after a read that failed while the link is still there, so that neither spins.
constexpr uint32_t LOST_LINK_PASS_MS = 20;
// At ESC, what the board sent before it is still shown: over USB the reads go on until
// none brings anything within the quiet time, and all of them within the limit, so that
// ESC still ends the console at once for a person.
constexpr uint32_t ESC_QUIET_MS = 100;
constexpr uint32_t ESC_DRAIN_LIMIT_MS = 800;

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
            uint8_t msg[USB_WORD] = {c, 0, 0, 0};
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

// What the console's passes share: the buffers each link's read fills, where the screen
// stands, and the watch the board's output is fed to.
struct Console {
    Console(uint32_t hid_payload, uint32_t usb_packet)
        : in_buffer(IN_BUFFER_SIZE),
          // Room for one whole report's payload, however long the device's reports are.
          report(hid_payload > HID_BUFFER_SIZE ? hid_payload : HID_BUFFER_SIZE),
          payload_length(hid_payload),
          // One packet of the IN pipe, at least a word: a board that sends many words at
          // once has them brought by one read.
          usb_read(usb_packet > USB_WORD ? usb_packet : USB_WORD),
          watch(g_until_text, g_fail_on_text, g_timeout_s, platform::now_ms()) {}

    std::vector<uint8_t> in_buffer;  // serial reads; the characters of a USB bulk read
    std::vector<uint8_t> report;     // one HID report's payload
    uint32_t payload_length;
    // The USB bulk read's buffer, filled by a read that may stay pending across passes,
    // and the bytes of a word that a read brought only in part.
    std::vector<uint8_t> usb_read;
    uint32_t word_filled = 0;
    uint8_t word_character = 0;
    // Whether the screen is at the start of a line, so that a lost-link line stands alone.
    bool at_line_start = true;
    ConsoleWatch watch;
};

// What one pass's read found.
struct PassRead {
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;
    bool key = false;       // the keyboard's handle woke the wait: a key may wait
    bool failed = false;    // the read failed: the link may have gone
    bool received = false;  // the board's bytes came
};

// Prints and logs what the board sent and hands it to the watch.
ConsoleWatch::Verdict show(Console &console, const uint8_t *data, size_t length) {
    if (length == 0) {
        return ConsoleWatch::Verdict::none;
    }
    out_write(data, length);
    console.at_line_start = data[length - 1] == '\n';
    return console.watch.feed(data, length);
}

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

// One wait for the port or a key, and one read of what the port holds; the wait itself
// tells a line that hung up.
PassRead read_serial(Console &console, platform::WaitHandle keys, uint32_t wait_ms) {
    PassRead pass;
    if (g_uart_handle == nullptr) {
        pass.failed = true;
        return pass;
    }
    const platform::SerialConsoleRead got =
        platform::serial_console_read(g_uart_handle, keys, wait_ms, console.in_buffer.data(),
                                      static_cast<uint32_t>(console.in_buffer.size()));
    pass.key = got.key;
    pass.failed = got.gone;
    pass.received = got.received > 0;
    pass.verdict = show(console, console.in_buffer.data(), got.received);
    return pass;
}

// One USB bulk read: every whole word is one character, its first byte; a word the read
// brought only in part is finished by the next read.
PassRead read_usb_bulk(Console &console, platform::WaitHandle keys, uint32_t wait_ms) {
    PassRead pass;
    uint32_t moved = 0;
    const int result =
        ReadUSBOrKey(console.usb_read.data(), static_cast<uint32_t>(console.usb_read.size()),
                     &moved, keys, wait_ms);
    if (result != 1) {
        pass.key = result == 2;
        pass.failed = result == 0;
        return pass;
    }
    size_t shown = 0;
    for (uint32_t i = 0; i < moved; ++i) {
        if (console.word_filled == 0) {
            console.word_character = console.usb_read[i];
        }
        if (++console.word_filled == USB_WORD) {
            console.in_buffer[shown++] = console.word_character;
            console.word_filled = 0;
        }
    }
    pass.received = moved > 0;
    pass.verdict = show(console, console.in_buffer.data(), shown);
    return pass;
}

// One input report from the HID link: its payload's text ends at its first zero byte.
PassRead read_hid(Console &console, platform::WaitHandle keys, uint32_t wait_ms) {
    PassRead pass;
    uint8_t *payload = console.report.data();
    const int result = ReadHIDOrKey(payload, console.payload_length, keys, wait_ms);
    if (result != 1) {
        pass.key = result == 2;
        pass.failed = result == 0;
        return pass;
    }
    size_t shown = 0;
    while (shown < console.payload_length && payload[shown] != 0) {
        ++shown;
    }
    pass.received = true;
    pass.verdict = show(console, payload, shown);
    return pass;
}

// The pass's read over the link in use.
PassRead read_link(ConsoleLink link, Console &console, platform::WaitHandle keys,
                   uint32_t wait_ms) {
    switch (link) {
        case ConsoleLink::serial:
            return read_serial(console, keys, wait_ms);
        case ConsoleLink::usb_bulk:
            return read_usb_bulk(console, keys, wait_ms);
        case ConsoleLink::hid:
            return read_hid(console, keys, wait_ms);
    }
    return {};
}

// At ESC: shows what the board had sent by then. Serial: what waits in the port's input
// queue when ESC came (no more, so that a board that keeps talking cannot hold the console);
// USB: reads until one brings nothing within the quiet time, within the drain's limit.
ConsoleWatch::Verdict drain_at_esc(ConsoleLink link, Console &console) {
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;
    if (link == ConsoleLink::serial) {
        uint32_t flags = 0;
        uint32_t waiting = 0;
        if (g_uart_handle == nullptr ||
            !platform::serial_clear_errors(g_uart_handle, &flags, &waiting)) {
            return verdict;
        }
        // The queue, and a byte the port's own wait may have taken from it already.
        uint32_t left = waiting + 1;
        while (left > 0 && verdict == ConsoleWatch::Verdict::none) {
            const uint32_t room = static_cast<uint32_t>(console.in_buffer.size());
            const platform::SerialConsoleRead got =
                platform::serial_console_read(g_uart_handle, platform::NO_WAIT_HANDLE, 0,
                                              console.in_buffer.data(), left < room ? left : room);
            if (got.received == 0) {
                break;
            }
            left = got.received >= left ? 0 : left - got.received;
            verdict = show(console, console.in_buffer.data(), got.received);
        }
        return verdict;
    }
    const uint64_t end = platform::now_ms() + ESC_DRAIN_LIMIT_MS;
    for (uint64_t now = platform::now_ms(); now < end && verdict == ConsoleWatch::Verdict::none;
         now = platform::now_ms()) {
        const uint64_t left = end - now;
        const PassRead pass =
            read_link(link, console, platform::NO_WAIT_HANDLE,
                      left < ESC_QUIET_MS ? static_cast<uint32_t>(left) : ESC_QUIET_MS);
        if (!pass.received) {
            break;
        }
        verdict = pass.verdict;
    }
    return verdict;
}

// The line that says which watch ended the console, on a line of its own.
void say_watch_end(ConsoleWatch::Verdict verdict, bool at_line_start) {
    const char *start = at_line_start ? "" : "\n";
    switch (verdict) {
        case ConsoleWatch::Verdict::until_seen:
            out_printf("%sEnded by -until: \"%s\" was seen.\n", start,
                       printable(g_until_text).c_str());
            break;
        case ConsoleWatch::Verdict::fail_on_seen:
            out_printf("%sEnded by -fail-on: \"%s\" was seen.\n", start,
                       printable(g_fail_on_text).c_str());
            break;
        case ConsoleWatch::Verdict::timed_out:
            out_printf("%sEnded by -timeout: %u s passed.\n", start, g_timeout_s);
            break;
        case ConsoleWatch::Verdict::none:
            break;
    }
}

// Whether a lost link ends the console at once: nobody can press ESC (standard input has
// ended), the run has a time limit, or it watches the board's output for a text it will
// never see now.
bool loss_ends_console(const ConsoleWatch &watch) {
    return LinkLossEndsRun() || watch.watches_text() ||
           platform::console_key_handle() == platform::NO_WAIT_HANDLE;
}

}  // namespace

void SetConsoleWatch(const char *until_text, const char *fail_on_text, uint32_t timeout_s) {
    g_until_text = until_text != nullptr ? until_text : "";
    g_fail_on_text = fail_on_text != nullptr ? fail_on_text : "";
    g_timeout_s = timeout_s;
}

int RunBootDebug() {
    out_printf("Running BOOT DEBUG., press \"ESC\" key to exit.\n");
    const bool over_usb_bulk = link_in_use() == LinkKind::usb_bulk;
    Console console(hid_payload_length(), over_usb_bulk ? USBReadPacketSize() : 0);
    // Once the link has gone, the console only waits for ESC: the screen stays readable.
    bool link_lost = false;
    bool esc = false;
    ConsoleWatch::Verdict verdict = ConsoleWatch::Verdict::none;

    // Each pass sends the key that waits, if any, then reads from the board. The read waits
    // on the board and the keyboard together (up to the watch's time limit), so that a key
    // typed while the board is quiet goes out at once; a read cut short by a key stays
    // pending into the next pass, so each read still brings its report or words, in order.
    // The keyboard is asked only when its handle woke the wait or a key went out just
    // before (keys typed together are taken one a pass), not on every wake of the board.
    platform::console_begin();
    bool look_at_keys = true;
    bool pause = false;
    while (verdict == ConsoleWatch::Verdict::none) {
        if (link_lost && loss_ends_console(console.watch)) {
            break;
        }
        const ConsoleLink link = link_in_use();
        const int key = look_at_keys || link_lost ? typed_key() : -1;
        if (key == KEY_ESC) {
            esc = true;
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
        if (pause) {
            // The last read failed with the link still there: not again at once.
            platform::sleep_ms(LOST_LINK_PASS_MS);
            pause = false;
        }
        const platform::WaitHandle keys = platform::console_key_handle();
        const PassRead pass = read_link(link, console, keys, pass_wait_ms(console.watch, key_sent));
        verdict = pass.verdict;
        out_flush();
        look_at_keys = key_sent || pass.key;
        // Reported once, as soon as a read finds the link gone (the bring-up may have
        // reported it already while it waited).
        if (verdict == ConsoleWatch::Verdict::none && pass.failed) {
            // With no key to come, nobody can press ESC: the line says the run ends.
            if (platform::console_key_handle() == platform::NO_WAIT_HANDLE) {
                SetLinkLossEndsRun(true);
            }
            link_lost = ReportLinkLoss(console.at_line_start) == 1;
            pause = !link_lost;
            look_at_keys = true;
            out_flush();
        }
        if (verdict == ConsoleWatch::Verdict::none) {
            verdict = console.watch.check_time(platform::now_ms());
        }
    }
    if (esc && !link_lost) {
        verdict = drain_at_esc(link_in_use(), console);
        out_flush();
    }
    say_watch_end(verdict, console.at_line_start);
    CancelReadUSB();
    CancelReadHID();
    platform::console_end();
    // The board's last line need not end in a line feed: the shell's prompt gets a line of
    // its own. Only for a person at a terminal; standard output stays the transcript.
    if (progress::shown()) {
        platform::stderr_write("\n", 1);
    }
    if (link_lost && verdict == ConsoleWatch::Verdict::none && !esc) {
        return EXIT_LINK_LOST;
    }
    return verdict == ConsoleWatch::Verdict::none ? 0 : console_watch_status(verdict);
}
