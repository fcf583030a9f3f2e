// The serial port facility on the Win32 communications API. The port is opened with no
// sharing, which the system turns into exclusive use, and for overlapped transfers, so that
// the console can wait on the port and the keyboard together without waking. Each transfer
// the caller asks for is still one call that returns when it has ended: the driver ends it
// by the COMMTIMEOUTS limits, so running into a limit is success with fewer bytes, as the
// serial link expects.
#include "platform/serial_port.h"

#include <windows.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/windows/handle.h"
#include "platform/windows/net_serial.h"
#include "platform/windows/precise_sleep.h"

namespace platform {

struct SerialPort {
    Handle handle;
    Handle wait_event;        // the console wait's read
    Handle transfer_event;    // the caller's reads and writes, one at a time
    COMMTIMEOUTS timeouts{};  // the limits the caller set, which its transfers run by
    // The console wait's one-byte read. It may stay pending after a key woke the wait; the
    // byte it brings is kept and is the first the next read hands over.
    OVERLAPPED wait_read{};
    bool wait_pending = false;
    uint8_t wait_byte = 0;
    bool byte_held = false;
    DWORD wait_error = ERROR_SUCCESS;  // the wait's read failed: the next call reports it
    bool gone = false;                 // a transfer or status query failed: the line has gone
    std::unique_ptr<net::NetSerialPort> net;  // a port reached over TCP (then no handle)
    SerialTimeouts net_timeouts{};            // the limits of the network port's transfers

    ~SerialPort();
};

namespace {

// GetLastError() of the last failing call of this facility on this thread, for serial_last_error().
thread_local DWORD t_last_error = 0;

bool fail(DWORD error) {
    t_last_error = error;
    SetLastError(error);
    return false;
}

bool fail_last() {
    return fail(GetLastError());
}

// Why the last serial_open of this thread failed, for serial_open_failure().
thread_local std::string t_open_failure;

// The system's own text for an error code, without its line end.
std::string system_text(DWORD error) {
    char buffer[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "error " + std::to_string(error) + ".";
    }
    return text;
}

// The system's text, and what to do for the causes a user meets.
void note_open_failure(const char *device_name, DWORD error) {
    t_open_failure = std::string(device_name) + ": " + system_text(error);
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            t_open_failure +=
                " (no such port: Device Manager lists the ports under \"Ports (COM & LPT)\")";
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            t_open_failure += " (another program has the port open: end it and try again)";
            break;
        default:
            break;
    }
}

// A failing transfer or status query: the line is gone (unplugged adapter, closed device).
bool lost(SerialHandle port) {
    port->gone = true;
    return fail_last();
}

// Takes the wait's read once it has ended: its byte is held, its failure kept for the next
// call. `end_it` cancels a read still pending and waits until the system has let go of it;
// a read ended that way has taken no byte, since bytes move only when a read completes.
void settle_wait_read(SerialHandle port, bool end_it) {
    if (!port->wait_pending) {
        return;
    }
    if (end_it) {
        CancelIoEx(port->handle.get(), &port->wait_read);
    } else if (WaitForSingleObject(port->wait_event.get(), 0) != WAIT_OBJECT_0) {
        return;
    }
    DWORD moved = 0;
    const BOOL ok = GetOverlappedResult(port->handle.get(), &port->wait_read, &moved, TRUE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    port->wait_pending = false;
    if (moved > 0) {
        port->byte_held = true;
    } else if (!ok && error != ERROR_OPERATION_ABORTED) {
        port->wait_error = error;
    }
}

// Starts the wait's read of one byte, with no time limit of its own: it ends when a byte
// comes (or the line fails). The caller's limits are put back at once; the driver took the
// read's limits when it started it.
bool start_wait_read(SerialHandle port) {
    COMMTIMEOUTS unlimited = port->timeouts;
    unlimited.ReadIntervalTimeout = 0;
    unlimited.ReadTotalTimeoutMultiplier = 0;
    unlimited.ReadTotalTimeoutConstant = 0;
    const bool swapped = SetCommTimeouts(port->handle.get(), &unlimited) != 0;
    port->wait_read = OVERLAPPED{};
    port->wait_read.hEvent = port->wait_event.get();
    const BOOL done = ReadFile(port->handle.get(), &port->wait_byte, 1, nullptr, &port->wait_read);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (swapped) {
        SetCommTimeouts(port->handle.get(), &port->timeouts);
    }
    if (!done && error != ERROR_IO_PENDING) {
        port->wait_error = error;
        return false;
    }
    port->wait_pending = true;  // a read that ended at once has set its event
    return true;
}

// Hands over the wait read's failure once, as the failure of the call that meets it.
bool report_wait_error(SerialHandle port) {
    const DWORD error = port->wait_error;
    port->wait_error = ERROR_SUCCESS;
    port->gone = true;
    return fail(error);
}

// How long a transfer of `length` bytes may take by the limits `per_byte` and `constant`;
// INFINITE when neither is set (the driver then waits for the bytes however long).
DWORD transfer_limit_ms(DWORD per_byte, DWORD constant, DWORD length) {
    if (per_byte == 0 && constant == 0) {
        return INFINITE;
    }
    // The driver ends the transfer by these limits itself; the wait gives it time beyond them
    // and cancels only a transfer the driver failed to end.
    constexpr ULONGLONG MARGIN_MS = 2000;
    const ULONGLONG limit = static_cast<ULONGLONG>(per_byte) * length + constant + MARGIN_MS;
    return limit >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit);
}

// One overlapped read or write of the caller, waited out within its limit (the port's
// limits, or `limits` where given: the ones the driver was given for this read).
bool transfer(SerialHandle port, bool read, uint8_t *data, DWORD length, DWORD *moved,
              const COMMTIMEOUTS *limits = nullptr) {
    *moved = 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = port->transfer_event.get();
    HANDLE file = port->handle.get();
    const BOOL done = read ? ReadFile(file, data, length, nullptr, &overlapped)
                           : WriteFile(file, data, length, nullptr, &overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) {
        return lost(port);
    }
    if (!done) {
        const COMMTIMEOUTS &t = limits != nullptr ? *limits : port->timeouts;
        const DWORD limit = read ? transfer_limit_ms(t.ReadTotalTimeoutMultiplier,
                                                     t.ReadTotalTimeoutConstant, length)
                                 : transfer_limit_ms(t.WriteTotalTimeoutMultiplier,
                                                     t.WriteTotalTimeoutConstant, length);
        if (WaitForSingleObject(overlapped.hEvent, limit) != WAIT_OBJECT_0) {
            CancelIoEx(file, &overlapped);
        }
    }
    const BOOL ok = GetOverlappedResult(file, &overlapped, moved, TRUE);
    // A transfer that ran into the driver's limit ends with a status of success that is not
    // plain success (STATUS_TIMEOUT), which some systems (Wine) report as a failure here;
    // one cancelled at the wait's limit ran into it too: both are success with the bytes
    // that moved.
    const bool ended_by_limit =
        static_cast<LONG>(overlapped.Internal) >= 0 || GetLastError() == ERROR_OPERATION_ABORTED;
    return ok || ended_by_limit || lost(port);
}

// The name a port is opened by. The system names its ports COM1, COM2, ...: a number
// written with leading zeros (\\.\COM05) means the port of that number.
std::string port_device_name(const char *device_name) {
    const std::string prefix = "\\\\.\\COM";
    std::string name = device_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return name;
    }
    const size_t first = name.find_first_not_of('0', prefix.size());
    // All zeros: one is kept.
    name.erase(prefix.size(),
               (first == std::string::npos ? name.size() - 1 : first) - prefix.size());
    return name;
}

}  // namespace

SerialPort::~SerialPort() {
    settle_wait_read(this, true);
}

const char *serial_device_prefix() {
    return "\\\\.\\";
}

SerialHandle serial_open(const char *device_name) {
    t_open_failure.clear();
    if (device_name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // "tcp://HOST:PORT" and "rfc2217://HOST:PORT" are ports reached over the network.
    if (net::is_network_name(device_name)) {
        unsigned long error = 0;
        auto net_port = windows::open_net_serial(device_name, &t_open_failure, &error);
        auto *port = net_port != nullptr ? new (std::nothrow) SerialPort : nullptr;
        if (port == nullptr) {
            fail(net_port != nullptr ? ERROR_NOT_ENOUGH_MEMORY : error);
            return nullptr;
        }
        port->net = std::move(net_port);
        return port;
    }
    const std::string name = port_device_name(device_name);
    device_name = name.c_str();
    Handle handle(CreateFileA(device_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle.valid()) {
        const DWORD error = GetLastError();
        note_open_failure(device_name, error);
        fail(error);
        return nullptr;
    }
    // Only a communications device answers GetCommState: a file or pipe of that name is
    // refused as no serial port.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(handle.get()) != FILE_TYPE_CHAR || !GetCommState(handle.get(), &dcb)) {
        const DWORD error = GetLastError() == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : GetLastError();
        t_open_failure = std::string(device_name) + ": not a serial port.";
        fail(error);
        return nullptr;
    }
    Handle wait_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle transfer_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wait_event.valid() || !transfer_event.valid()) {
        const DWORD error = GetLastError();
        t_open_failure = std::string(device_name) + ": " + system_text(error);
        fail(error);
        return nullptr;
    }
    COMMTIMEOUTS timeouts{};
    GetCommTimeouts(handle.get(), &timeouts);
    auto *port = new (std::nothrow) SerialPort;
    if (port == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    port->handle = std::move(handle);
    port->wait_event = std::move(wait_event);
    port->transfer_event = std::move(transfer_event);
    port->timeouts = timeouts;
    return port;
}

std::string serial_open_failure() {
    return t_open_failure;
}

// The port was opened without sharing: no other program can have it open.
std::string serial_sharing_warning(SerialHandle) {
    return "";
}

bool serial_line_gone(SerialHandle port) {
    if (port != nullptr && port->net != nullptr) {
        return port->gone || port->net->line_gone();
    }
    return port != nullptr && port->gone;
}

// A port that goes away is found by the next transfer; the wait is a sleep to its deadline,
// told after.
bool serial_wait_gone(SerialHandle port, uint32_t timeout_ms) {
    if (port != nullptr && port->net != nullptr) {
        return port->net->wait_gone(timeout_ms);
    }
    windows::precise_sleep_ms(timeout_ms);
    return serial_line_gone(port);
}

void serial_close(SerialHandle port) {
    if (port == nullptr) {
        return;
    }
    if (port->net != nullptr) {
        // What is still queued goes out first, within a second.
        port->net->finish(1000);
    }
    delete port;
}

bool serial_set_queue_sizes(SerialHandle port, uint32_t input_bytes, uint32_t output_bytes) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        return true;  // the sockets' buffers are the system's
    }
    return SetupComm(port->handle.get(), input_bytes, output_bytes) || fail_last();
}

bool serial_set_timeouts(SerialHandle port, const SerialTimeouts &timeouts) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        port->net_timeouts = timeouts;
        return true;
    }
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.read_interval;
    t.ReadTotalTimeoutMultiplier = timeouts.read_total_per_byte;
    t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
    t.WriteTotalTimeoutMultiplier = timeouts.write_total_per_byte;
    t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
    if (!SetCommTimeouts(port->handle.get(), &t)) {
        return fail_last();
    }
    port->timeouts = t;
    return true;
}

bool serial_set_line(SerialHandle port, uint32_t baud, uint8_t data_bits, SerialParity parity,
                     uint8_t stop_bits) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        return port->net->set_line(baud, data_bits, parity, stop_bits) ||
               fail(static_cast<DWORD>(port->net->error()));
    }
    if (data_bits < 5 || data_bits > 8 || (stop_bits != 1 && stop_bits != 2)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port->handle.get(), &dcb)) {
        return fail_last();
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = data_bits;
    dcb.Parity = parity == SerialParity::none  ? NOPARITY
                 : parity == SerialParity::odd ? ODDPARITY
                                               : EVENPARITY;
    dcb.fParity = parity == SerialParity::none ? FALSE : TRUE;
    dcb.StopBits = stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw binary: no software flow control, no replaced or dropped bytes, no abort on a
    // line error. Hardware flow control stays as the port had it.
    dcb.fBinary = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDsrSensitivity = FALSE;
    return SetCommState(port->handle.get(), &dcb) || fail_last();
}

bool serial_purge(SerialHandle port, uint32_t flags) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // The facility's flags are the system's PURGE_* values.
    static_assert(SERIAL_PURGE_TXABORT == PURGE_TXABORT && SERIAL_PURGE_RXABORT == PURGE_RXABORT &&
                  SERIAL_PURGE_TXCLEAR == PURGE_TXCLEAR && SERIAL_PURGE_RXCLEAR == PURGE_RXCLEAR);
    // The abort flags end transfers pending in the background; the caller's transfers have
    // ended when their calls return, so none is pending here, and some systems (Wine)
    // discard the queues for them as well, keys not yet sent included: only the clear flags
    // reach the driver. The console wait's read is no transfer of the caller's: it stays,
    // and the byte it brings is kept, unless the input queue is cleared.
    if (port->net != nullptr) {
        return port->net->purge(flags) || fail(static_cast<DWORD>(port->net->error()));
    }
    const DWORD clear = flags & (PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (clear == 0) {
        return true;
    }
    if ((clear & PURGE_RXCLEAR) != 0) {
        settle_wait_read(port, true);
        port->byte_held = false;
    }
    return PurgeComm(port->handle.get(), clear) || fail_last();
}

bool serial_clear_errors(SerialHandle port, uint32_t *error_flags, uint32_t *in_queue) {
    if (error_flags != nullptr) {
        *error_flags = 0;
    }
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        uint32_t count = 0;
        port->net->input_waiting(&count);
        if (in_queue != nullptr) {
            *in_queue = count;
        }
        return true;
    }
    settle_wait_read(port, false);
    if (port->wait_error != ERROR_SUCCESS) {
        return report_wait_error(port);
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->handle.get(), &errors, &status)) {
        return lost(port);
    }
    if (error_flags != nullptr) {
        *error_flags = errors;
    }
    if (in_queue != nullptr) {
        // The byte the console wait's read took counts as waiting: it is the next one read.
        *in_queue = status.cbInQue + (port->byte_held ? 1 : 0);
    }
    return true;
}

bool serial_output_waiting(SerialHandle port, uint32_t *out_queue) {
    *out_queue = 0;
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        *out_queue = port->net->output_waiting();
        return true;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->handle.get(), &errors, &status)) {
        return lost(port);
    }
    *out_queue = status.cbOutQue;
    return true;
}

bool serial_write(SerialHandle port, const uint8_t *data, uint32_t length, uint32_t *written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        return port->net->write(port->net_timeouts, data, length, written) ||
               fail(static_cast<DWORD>(port->net->error()));
    }
    DWORD moved = 0;
    const bool ok = transfer(port, false, const_cast<uint8_t *>(data), length, &moved);
    if (written != nullptr) {
        *written = moved;
    }
    return ok;
}

bool serial_read(SerialHandle port, uint8_t *data, uint32_t length, uint32_t *received) {
    if (received != nullptr) {
        *received = 0;
    }
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (port->net != nullptr) {
        return port->net->read(port->net_timeouts, data, length, received) ||
               fail(static_cast<DWORD>(port->net->error()));
    }
    // No read runs beside the wait's, so the bytes keep their order.
    settle_wait_read(port, true);
    if (port->wait_error != ERROR_SUCCESS) {
        return report_wait_error(port);
    }
    DWORD held = 0;
    if (port->byte_held && length > 0) {
        data[0] = port->wait_byte;
        port->byte_held = false;
        held = 1;
    }
    const DWORD length_left = length - held;
    DWORD moved = 0;
    bool ok = true;
    if (length_left == 0) {
        // All asked for is here.
    } else if (held == 0) {
        ok = transfer(port, true, data, length_left, &moved);
    } else {
        // A byte has come already, so the rest is read as the read's limits go on after a
        // byte: silence for the read interval ends it, within the total limit.
        COMMTIMEOUTS rest = port->timeouts;
        const ULONGLONG total = static_cast<ULONGLONG>(rest.ReadTotalTimeoutMultiplier) * length +
                                rest.ReadTotalTimeoutConstant;
        const DWORD interval = rest.ReadIntervalTimeout;
        if (interval != 0 && interval != MAXDWORD && (total == 0 || total > interval)) {
            rest.ReadTotalTimeoutMultiplier = 0;
            rest.ReadTotalTimeoutConstant = interval;
        }
        const bool swapped = SetCommTimeouts(port->handle.get(), &rest) != 0;
        ok = transfer(port, true, data + held, length_left, &moved,
                      swapped ? &rest : &port->timeouts);
        if (swapped) {
            SetCommTimeouts(port->handle.get(), &port->timeouts);
        }
    }
    if (received != nullptr) {
        *received = held + moved;
    }
    return ok || held > 0;
}

int serial_last_error() {
    return static_cast<int>(t_last_error);
}

// The wait is a pending read of one byte beside the key's handle, so a quiet port costs no
// processor time. A read cut short by a key or the time limit stays pending for the next
// wait; the byte it brings waits for the next read.
SerialWake serial_wait_input_or_key(SerialHandle port, WaitHandle key, uint32_t timeout_ms) {
    if (port != nullptr && port->net != nullptr && !port->gone) {
        return port->net->wait_input_or_key(key, timeout_ms);
    }
    if (port == nullptr || port->gone) {
        return SerialWake::input;  // the port's next call reports its end
    }
    const ULONGLONG start = GetTickCount64();
    bool started = false;
    for (;;) {
        settle_wait_read(port, false);
        DWORD errors = 0;
        COMSTAT status{};
        if (port->byte_held || port->wait_error != ERROR_SUCCESS ||
            !ClearCommError(port->handle.get(), &errors, &status) || status.cbInQue > 0) {
            return SerialWake::input;  // bytes wait, or the port's next call reports its end
        }
        if (!port->wait_pending) {
            // A read of this wait that ended without a byte and without failing: the line's
            // end, or a driver's own limit; the port's next call tells, at the caller's pace.
            if (started || !start_wait_read(port)) {
                return SerialWake::input;
            }
            started = true;
        }
        DWORD wait_ms = INFINITE;
        if (timeout_ms != WAIT_FOREVER) {
            const ULONGLONG waited = GetTickCount64() - start;
            wait_ms = waited >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - waited);
        }
        const HANDLE handles[2] = {port->wait_event.get(), reinterpret_cast<HANDLE>(key)};
        const DWORD count = key == NO_WAIT_HANDLE ? 1 : 2;
        switch (WaitForMultipleObjects(count, handles, FALSE, wait_ms)) {
            case WAIT_OBJECT_0:
                break;  // the read ended: the next round takes it
            case WAIT_OBJECT_0 + 1:
                return SerialWake::key;
            case WAIT_TIMEOUT:
                return SerialWake::timed_out;
            default:
                return SerialWake::input;  // the caller's next look at the port decides
        }
    }
}

// The wait above, then the byte its read brought and what waits in the queue behind it (the
// bytes are there, so the read returns at once), in their order.
SerialConsoleRead serial_console_read(SerialHandle port, WaitHandle key, uint32_t timeout_ms,
                                      uint8_t *buffer, uint32_t capacity) {
    SerialConsoleRead result;
    if (port != nullptr && port->net != nullptr) {
        result = port->net->console_read(key, timeout_ms, buffer, capacity);
        if (result.gone && !port->gone) {
            fail(static_cast<DWORD>(port->net->error()));
            port->gone = true;
        }
        result.gone = result.gone || port->gone;
        return result;
    }
    const SerialWake wake = serial_wait_input_or_key(port, key, timeout_ms);
    result.key = wake == SerialWake::key;
    if (wake != SerialWake::input) {
        return result;
    }
    if (port == nullptr || port->gone) {
        result.gone = true;
        return result;
    }
    // No read runs beside the wait's, so the bytes keep their order.
    settle_wait_read(port, true);
    if (port->wait_error != ERROR_SUCCESS) {
        report_wait_error(port);
        result.gone = true;
        return result;
    }
    DWORD held = 0;
    if (port->byte_held && capacity > 0) {
        buffer[0] = port->wait_byte;
        port->byte_held = false;
        held = 1;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->handle.get(), &errors, &status)) {
        lost(port);
        result.gone = true;
        result.received = held;
        return result;
    }
    const DWORD room = capacity - held;
    const DWORD count = status.cbInQue < room ? status.cbInQue : room;
    DWORD moved = 0;
    if (count > 0 && !transfer(port, true, buffer + held, count, &moved)) {
        result.gone = true;
    }
    result.received = held + moved;
    return result;
}

std::string serial_open_note() {
    return "";
}

}  // namespace platform
