#include "link/uart.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/output.h"
#include "common/printable.h"
#include "common/progress.h"
#include "common/text_buffers.h"
#include "link/device.h"
#include "platform/clock.h"
#include "platform/system_error.h"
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
// An answer that has not come within this time is counted down on the status line; a
// board that answers at once shows nothing.
constexpr uint64_t ANSWER_QUIET_MS = 250;
constexpr uint32_t ANSWER_STEP_MS = 250;

// The serial link's state between its open and its close, and across runs in one process.
struct UartState {
    // Reads end soon while a caller waits for a board (SetUARTShortReads).
    bool short_reads = false;
    // Why the last OpenUART failed, for the line after the bring-up's own.
    std::string open_failure;
    std::string port_name;
    // The system's code of the last failed open or transfer, for UARTFailureCode().
    int failure_code = 0;
    // The port the security query's retries open again when its line went.
    std::string retry_port;
    // The console's reads.
    std::vector<uint8_t> console_buffer;
    // The warnings of an open said so far: -wait-board opens the port again and again, and
    // each is said once in the run.
    std::vector<std::string> warnings_said;
};
UartState g_uart;

// Whether `warning` is new in this run (and from now on not).
bool first_time(const std::string &warning) {
    for (const std::string &said : g_uart.warnings_said) {
        if (said == warning) {
            return false;
        }
    }
    g_uart.warnings_said.push_back(warning);
    return true;
}

// Keeps the serial facility's code of the call that just failed; 0 for the caller.
int failed() {
    g_uart.failure_code = platform::serial_last_error();
    return 0;
}

int open_port(const char *path, bool report);

}  // namespace

const char *UARTOpenFailure() {
    return g_uart.open_failure.c_str();
}

int OpenUART(const char *path) {
    return open_port(path, true);
}

int TryOpenUART(const char *path) {
    return open_port(path, false);
}

void SetUARTShortReads(bool on) {
    g_uart.short_reads = on;
    if (g_uart_handle != nullptr) {
        platform::serial_set_timeouts(g_uart_handle, on ? UART_SHORT_READ_TIMEOUTS : UART_TIMEOUTS);
    }
}

namespace {

int open_port(const char *path, bool report) {
    // The bring-up opens the port once; a port still open from before is let go first so
    // that its exclusive hold does not refuse the new open.
    CloseUART();
    g_uart.open_failure.clear();
    g_uart.port_name.clear();

    char device_name[UART_DEVICE_NAME_SIZE];
    // A device path (it has a slash) is opened as it is; a port name gets the prefix.
    const char *prefix = std::strchr(path, '/') != nullptr ? "" : platform::serial_device_prefix();
    const int length = std::snprintf(device_name, sizeof device_name, "%s%s", prefix, path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof device_name) {
        g_uart.open_failure = "The port name is too long to name a port.";
        if (report) {
            out_printf("%s:open %s failed.\n", "OpenUART", printable(path).c_str());
        }
        return 0;
    }
    g_uart_handle = platform::serial_open(device_name);
    // Which device was tried, when it is not the one the port's name seemed to promise.
    const std::string note = platform::serial_open_note();
    if (!note.empty() && platform::stderr_is_terminal() && first_time(note)) {
        platform::stderr_erase_shown_line();
        const std::string line = "corvell: warning: " + printable(note) + "\n";
        platform::stderr_write(line.data(), line.size());
    }
    if (g_uart_handle == nullptr) {
        g_uart.open_failure = printable(platform::serial_open_failure());
        if (report) {
            out_printf("%s:open %s failed.\n", "OpenUART", printable(path).c_str());
        }
        return failed();
    }
    g_uart.port_name = printable(path);
    // Not a failure, but a program that reads the port too would take the board's bytes.
    const std::string sharing = platform::serial_sharing_warning(g_uart_handle);
    if (!sharing.empty() && first_time(sharing)) {
        std::fprintf(stderr, "corvell: warning: %s\n", printable(sharing).c_str());
    }
    // A port that refuses one of these settings still counts as opened.
    platform::serial_set_queue_sizes(g_uart_handle, UART_QUEUE_SIZE, UART_QUEUE_SIZE);
    platform::serial_set_timeouts(g_uart_handle,
                                  g_uart.short_reads ? UART_SHORT_READ_TIMEOUTS : UART_TIMEOUTS);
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
    if (!progress::shown() || g_uart.short_reads || g_uart_handle == nullptr || length == 0) {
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
    return g_uart.failure_code;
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
    return g_uart.port_name.c_str();
}

void CloseUART() {
    if (g_uart_handle != nullptr) {
        platform::serial_close(g_uart_handle);
        g_uart_handle = nullptr;
    }
}

void ResetUARTState() {
    CloseUART();
    g_uart = UartState{};
}

namespace {

// Long writes (the image) go out in pieces so that the download's progress can be shown.
// A serial line carries a byte stream, so any piece size leaves the wire as it was.
constexpr uint32_t SERIAL_WRITE_PIECE = 1024;

// The line's own pace: 10 bit times a byte at 115200 baud.
constexpr uint64_t SERIAL_LINE_BYTES_PER_S = 115200 / 10;

// The console's read buffer.
constexpr size_t CONSOLE_BUFFER_SIZE = 8192;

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

int read_serial(uint8_t *buffer, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    return ReadUARTAnswer(length, buffer);
}

// Opens the port -com names: a value with a slash is the port's device path, named as it
// is; a number names COMn. With -wait-board the port is tried until it is there (a board's
// own USB serial port appears with its power) or the time is up; the last try is an
// ordinary one.
bool open_serial(const LinkRequest &request) {
    char str_buf_com_num[STR_BUF_256];
    const bool device_path = std::strchr(request.com_port, '/') != nullptr;
    // A port name too long for the name buffer cannot name a port.
    const int length =
        format_str256(str_buf_com_num, "%s%s", device_path ? "" : "COM", request.com_port);
    const bool fits = length >= 0 && static_cast<size_t>(length) < sizeof str_buf_com_num;
    if (fits && board_waited_for(request)) {
        while (TryOpenUART(str_buf_com_num) == 0 && board_time_left(request)) {
            pause_for_board(request, "Waiting for the board's serial port");
        }
        progress::wait_over();
    }
    if (!fits || (g_uart_handle == nullptr && OpenUART(str_buf_com_num) == 0)) {
        // A port given by a name (COM05, com5:) or a path is named as written.
        const char *written = request.com_name != nullptr ? request.com_name : request.com_port;
        const bool number = std::strspn(written, "0123456789") == std::strlen(written);
        if (device_path || !number) {
            out_printf("Open %s failed!\n", printable(written).c_str());
        } else {
            out_printf("Open com%s failed!\n", printable(request.com_port).c_str());
        }
        const char *reason =
            fits ? UARTOpenFailure()
                 : (device_path ? "The device path is too long." : "The port number is too long.");
        if (reason[0] != '\0') {
            out_printf("%s\n", reason);
        }
        return false;
    }
    out_printf("Open %s OK.\n", printable(str_buf_com_num).c_str());
    return true;
}

void close_serial() {
    CloseUART();
}

void print_serial_loss(const char *start, const char *end) {
    out_printf_mirrored("%sLost the link: serial port %s hung up or failed.%s\n", start,
                        UARTPortName(), end);
}

void serial_console_begin() {
    g_uart.console_buffer.assign(CONSOLE_BUFFER_SIZE, 0);
}

// One wait for the port or a key, and one read of what the port holds; the wait itself
// tells a line that hung up.
ConsoleRead serial_console_pass(platform::WaitHandle keys, uint32_t wait_ms) {
    ConsoleRead pass;
    if (g_uart_handle == nullptr) {
        pass.failed = true;
        return pass;
    }
    std::vector<uint8_t> &buffer = g_uart.console_buffer;
    const platform::SerialConsoleRead got = platform::serial_console_read(
        g_uart_handle, keys, wait_ms, buffer.data(), static_cast<uint32_t>(buffer.size()));
    pass.key = got.key;
    pass.failed = got.gone;
    pass.received = got.received > 0;
    pass.data = buffer.data();
    pass.length = got.received;
    return pass;
}

void serial_console_key(uint8_t c) {
    uint32_t bytesWritten = 0;
    if (g_uart_handle != nullptr) {
        WriteUART(&c, 1, &bytesWritten);
    }
}

// What waits in the port's input queue when ESC came (no more, so that a board that keeps
// talking cannot hold the console).
void serial_drain_at_esc(ConsoleShow show, void *context) {
    uint32_t flags = 0;
    uint32_t waiting = 0;
    if (g_uart_handle == nullptr ||
        !platform::serial_clear_errors(g_uart_handle, &flags, &waiting)) {
        return;
    }
    std::vector<uint8_t> &buffer = g_uart.console_buffer;
    // The queue, and a byte the port's own wait may have taken from it already.
    uint32_t left = waiting + 1;
    bool more = true;
    while (left > 0 && more) {
        const uint32_t room = static_cast<uint32_t>(buffer.size());
        const platform::SerialConsoleRead got = platform::serial_console_read(
            g_uart_handle, platform::NO_WAIT_HANDLE, 0, buffer.data(), left < room ? left : room);
        if (got.received == 0) {
            break;
        }
        left = got.received >= left ? 0 : left - got.received;
        more = show(context, buffer.data(), got.received);
    }
}

void serial_console_end() {}

// The security query asked again while the board comes up: short reads, so that the wait
// counts down, and the port opened again when its line went away.
void serial_query_retry_begin() {
    g_uart.retry_port = UARTPortName();
    SetUARTShortReads(true);
}

bool serial_query_retry_ready() {
    if (g_uart_handle == nullptr || UARTLineGone() == 1) {
        TryOpenUART(g_uart.retry_port.c_str());
    }
    if (g_uart_handle == nullptr || UARTLineGone() != 0) {
        return false;
    }
    // What a board sends while it powers up is no answer.
    platform::serial_purge(g_uart_handle,
                           platform::SERIAL_PURGE_RXABORT | platform::SERIAL_PURGE_RXCLEAR);
    return true;
}

void serial_query_retry_end() {
    SetUARTShortReads(false);
}

}  // namespace

const LinkOps UART_LINK = {
    .open = open_serial,
    .write = write_serial,
    .read = read_serial,
    .close = close_serial,
    .gone = UARTLineGone,
    .failure_code = UARTFailureCode,
    .print_loss = print_serial_loss,
    .console_begin = serial_console_begin,
    .console_read = serial_console_pass,
    .console_key = serial_console_key,
    .drain_at_esc = serial_drain_at_esc,
    .console_end = serial_console_end,
    // The port stays open through the start: the console goes on over it.
    .leaves_bus_at_start = false,
    .reconnect = nullptr,
    .older_schedule = true,
    .select_report = nullptr,
    .dcd_usb_valid = false,
    .query_retry_begin = serial_query_retry_begin,
    .query_retry_ready = serial_query_retry_ready,
    .query_retry_end = serial_query_retry_end,
    .watch_line = WaitUARTLineGone,
    .reset = ResetUARTState,
};
