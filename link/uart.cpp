#include "link/uart.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/output.h"
#include "common/printable.h"
#include "common/progress.h"
#include "platform/clock.h"
#include "platform/terminal.h"

platform::SerialHandle g_uart_handle = nullptr;

namespace {

constexpr size_t UART_DEVICE_NAME_SIZE = 128;
constexpr uint32_t UART_QUEUE_SIZE = 4096;

// A write's limit follows the line: at 115200 baud a byte takes under 0.1 ms, so 1 ms a byte
// is a wide margin, and 2 s more let a board hold the line a while (flow control). A write
// that runs into it has stopped moving.
constexpr platform::SerialTimeouts UART_TIMEOUTS = {
    1000,  // read interval, once the first byte has come
    500,   // read total, per byte asked for
    5000,  // read total, constant part
    1,     // write total, per byte
    2000,  // write total, constant part
};

// The reads while a caller waits for a board to come up: a ROM that is there answers within
// milliseconds, so a second is plenty, and the wait can count down between the tries. The
// writes keep their usual limit.
constexpr platform::SerialTimeouts UART_SHORT_READ_TIMEOUTS = {
    1000,  // read interval, once the first byte has come
    0,     // read total, per byte asked for
    1000,  // read total, constant part
    UART_TIMEOUTS.write_total_per_byte,
    UART_TIMEOUTS.write_total_constant,
};
bool g_short_reads = false;
// An answer that has not come within this time is counted down on the status line; a
// board that answers at once shows nothing.
constexpr uint64_t ANSWER_QUIET_MS = 250;
constexpr uint32_t ANSWER_STEP_MS = 250;

// Why the last OpenUART failed, for the line after the bring-up's own.
std::string g_open_failure;
std::string g_port_name;
// The system's code of the last failed open or transfer, for UARTFailureCode().
int g_failure_code = 0;

// Keeps the serial facility's code of the call that just failed; 0 for the caller.
int failed() {
    g_failure_code = platform::serial_last_error();
    return 0;
}

int open_port(const char *path, bool report);

}  // namespace

const char *UARTOpenFailure() {
    return g_open_failure.c_str();
}

int OpenUART(const char *path) {
    return open_port(path, true);
}

int TryOpenUART(const char *path) {
    return open_port(path, false);
}

void SetUARTShortReads(bool on) {
    g_short_reads = on;
    if (g_uart_handle != nullptr) {
        platform::serial_set_timeouts(g_uart_handle, on ? UART_SHORT_READ_TIMEOUTS : UART_TIMEOUTS);
    }
}

namespace {

int open_port(const char *path, bool report) {
    // The bring-up opens the port once; a port still open from before is let go first so
    // that its exclusive hold does not refuse the new open.
    CloseUART();
    g_open_failure.clear();
    g_port_name.clear();

    char device_name[UART_DEVICE_NAME_SIZE];
    // A device path (it has a slash) is opened as it is; a port name gets the prefix.
    const char *prefix = std::strchr(path, '/') != nullptr ? "" : platform::serial_device_prefix();
    const int length = std::snprintf(device_name, sizeof device_name, "%s%s", prefix, path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof device_name) {
        g_open_failure = "The port name is too long to name a port.";
        if (report) {
            out_printf("%s:open %s failed.\n", "OpenUART", printable(path).c_str());
        }
        return 0;
    }
    g_uart_handle = platform::serial_open(device_name);
    // Which device was tried, when it is not the one the port's name seemed to promise.
    const std::string note = platform::serial_open_note();
    if (!note.empty() && platform::stderr_is_terminal()) {
        platform::stderr_erase_shown_line();
        const std::string line = "corvell: warning: " + printable(note) + "\n";
        platform::stderr_write(line.data(), line.size());
    }
    if (g_uart_handle == nullptr) {
        g_open_failure = printable(platform::serial_open_failure());
        if (report) {
            out_printf("%s:open %s failed.\n", "OpenUART", printable(path).c_str());
        }
        return failed();
    }
    g_port_name = printable(path);
    // Not a failure, but a program that reads the port too would take the board's bytes.
    const std::string sharing = platform::serial_sharing_warning(g_uart_handle);
    if (!sharing.empty()) {
        std::fprintf(stderr, "corvell: warning: %s\n", printable(sharing).c_str());
    }
    // A port that refuses one of these settings still counts as opened.
    platform::serial_set_queue_sizes(g_uart_handle, UART_QUEUE_SIZE, UART_QUEUE_SIZE);
    platform::serial_set_timeouts(g_uart_handle,
                                  g_short_reads ? UART_SHORT_READ_TIMEOUTS : UART_TIMEOUTS);
    platform::serial_set_line(g_uart_handle, 115200, 8, platform::SerialParity::none, 1);
    platform::serial_purge(g_uart_handle,
                           platform::SERIAL_PURGE_TXABORT | platform::SERIAL_PURGE_RXABORT |
                               platform::SERIAL_PURGE_TXCLEAR | platform::SERIAL_PURGE_RXCLEAR);
    return 1;
}

}  // namespace

int WriteUART(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    uint32_t moved = 0;
    const bool ok = platform::serial_write(g_uart_handle, buffer, length, &moved);
    if (written != nullptr) {
        *written = moved;
    }
    return ok ? 1 : failed();
}

int ReadUART(uint32_t length, uint8_t *buffer, uint32_t *received) {
    uint32_t got = 0;
    const bool ok = platform::serial_read(g_uart_handle, buffer, length, &got);
    if (received != nullptr) {
        *received = got;
    }
    return ok ? 1 : failed();
}

uint32_t UARTWriteLimitMs(uint32_t length) {
    return UART_TIMEOUTS.write_total_per_byte * length + UART_TIMEOUTS.write_total_constant;
}

int ReadUARTAnswer(uint32_t length, uint8_t *buffer) {
    // With short reads on, the caller waits for a board and counts that wait down itself.
    if (!progress::shown() || g_short_reads || g_uart_handle == nullptr || length == 0) {
        return ReadUART(length, buffer);
    }
    // Waits for the first byte in steps, counting the read's own limit down; the read
    // itself then gets only what is left of that limit.
    const uint64_t start = platform::now_ms();
    const uint64_t deadline = start +
                              static_cast<uint64_t>(UART_TIMEOUTS.read_total_per_byte) * length +
                              UART_TIMEOUTS.read_total_constant;
    for (;;) {
        const uint64_t now = platform::now_ms();
        if (now >= deadline) {
            return 1;  // nothing came: a read that ran into its limit
        }
        if (now - start >= ANSWER_QUIET_MS) {
            progress::answer_countdown(deadline);
        }
        const uint64_t left = deadline - now;
        const uint32_t step = left < ANSWER_STEP_MS ? static_cast<uint32_t>(left) : ANSWER_STEP_MS;
        if (platform::serial_wait_input_or_key(g_uart_handle, platform::NO_WAIT_HANDLE, step) ==
            platform::SerialWake::input) {
            break;
        }
    }
    const uint64_t now = platform::now_ms();
    platform::SerialTimeouts rest = UART_TIMEOUTS;
    rest.read_total_per_byte = 0;
    // At least 1 ms: a limit of 0 would be none.
    rest.read_total_constant = deadline > now ? static_cast<uint32_t>(deadline - now) : 1;
    platform::serial_set_timeouts(g_uart_handle, rest);
    const int result = ReadUART(length, buffer);
    platform::serial_set_timeouts(g_uart_handle, UART_TIMEOUTS);
    return result;
}

int UARTFailureCode() {
    return g_failure_code;
}

int UARTLineGone() {
    return g_uart_handle != nullptr && platform::serial_line_gone(g_uart_handle) ? 1 : 0;
}

int WaitUARTLineGone(uint32_t timeout_ms) {
    if (g_uart_handle == nullptr) {
        platform::sleep_ms(timeout_ms);
        return 0;
    }
    return platform::serial_wait_gone(g_uart_handle, timeout_ms) ? 1 : 0;
}

const char *UARTPortName() {
    return g_port_name.c_str();
}

void CloseUART() {
    if (g_uart_handle != nullptr) {
        platform::serial_close(g_uart_handle);
        g_uart_handle = nullptr;
    }
}
