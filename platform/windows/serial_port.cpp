// The serial port facility on the Win32 communications API. The port is opened with no
// sharing, which the system turns into exclusive use; transfers are plain blocking
// ReadFile/WriteFile calls that the driver ends by the COMMTIMEOUTS limits, so running
// into a limit is success with fewer bytes, as the serial link expects.
#include "platform/serial_port.h"

#include <windows.h>

#include <new>
#include <string>
#include <utility>

#include "platform/windows/handle.h"

namespace platform {

struct SerialPort {
    Handle handle;
    bool gone = false;  // a transfer or status query failed: the line has gone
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

}  // namespace

const char *serial_device_prefix() {
    return "\\\\.\\";
}

SerialHandle serial_open(const char *device_name) {
    t_open_failure.clear();
    if (device_name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Handle handle(CreateFileA(device_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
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
    auto *port = new (std::nothrow) SerialPort;
    if (port == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    port->handle = std::move(handle);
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
    return port != nullptr && port->gone;
}

// A port that goes away is found by the next transfer; the wait is a sleep, told after.
bool serial_wait_gone(SerialHandle port, uint32_t timeout_ms) {
    Sleep(timeout_ms);
    return serial_line_gone(port);
}

void serial_close(SerialHandle port) {
    if (port == nullptr) {
        return;
    }
    delete port;
}

bool serial_set_queue_sizes(SerialHandle port, uint32_t input_bytes, uint32_t output_bytes) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    return SetupComm(port->handle.get(), input_bytes, output_bytes) || fail_last();
}

bool serial_set_timeouts(SerialHandle port, const SerialTimeouts &timeouts) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.read_interval;
    t.ReadTotalTimeoutMultiplier = timeouts.read_total_per_byte;
    t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
    t.WriteTotalTimeoutMultiplier = timeouts.write_total_per_byte;
    t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
    return SetCommTimeouts(port->handle.get(), &t) || fail_last();
}

bool serial_set_line(SerialHandle port, uint32_t baud, uint8_t data_bits, SerialParity parity,
                     uint8_t stop_bits) {
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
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
    // The abort flags end transfers pending in the background; the port's transfers are
    // blocking calls on the caller's thread, so none can be pending here, and some systems
    // (Wine) discard the queues for them as well, keys not yet sent included: only the
    // clear flags reach the driver.
    const DWORD clear = flags & (PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (clear == 0) {
        return true;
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
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->handle.get(), &errors, &status)) {
        return lost(port);
    }
    if (error_flags != nullptr) {
        *error_flags = errors;
    }
    if (in_queue != nullptr) {
        *in_queue = status.cbInQue;
    }
    return true;
}

bool serial_output_waiting(SerialHandle port, uint32_t *out_queue) {
    *out_queue = 0;
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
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
    DWORD moved = 0;
    const BOOL ok = WriteFile(port->handle.get(), data, length, &moved, nullptr);
    if (written != nullptr) {
        *written = moved;
    }
    return ok || lost(port);
}

bool serial_read(SerialHandle port, uint8_t *data, uint32_t length, uint32_t *received) {
    if (received != nullptr) {
        *received = 0;
    }
    if (port == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    DWORD moved = 0;
    const BOOL ok = ReadFile(port->handle.get(), data, length, &moved, nullptr);
    if (received != nullptr) {
        *received = moved;
    }
    return ok || lost(port);
}

int serial_last_error() {
    return static_cast<int>(t_last_error);
}

// The port is opened for blocking transfers, so the wait looks at the input queue in short
// slices and waits on the key's handle in between.
SerialWake serial_wait_input_or_key(SerialHandle port, WaitHandle key, uint32_t timeout_ms) {
    constexpr DWORD SLICE_MS = 5;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (port == nullptr || port->gone ||
            !ClearCommError(port->handle.get(), &errors, &status) || status.cbInQue > 0) {
            return SerialWake::input;  // bytes wait, or the port's next call reports its end
        }
        DWORD slice = SLICE_MS;
        if (timeout_ms != WAIT_FOREVER) {
            const ULONGLONG waited = GetTickCount64() - start;
            if (waited >= timeout_ms) {
                return SerialWake::timed_out;
            }
            const ULONGLONG left = timeout_ms - waited;
            slice = left < slice ? static_cast<DWORD>(left) : slice;
        }
        if (key == NO_WAIT_HANDLE) {
            Sleep(slice);
        } else if (WaitForSingleObject(reinterpret_cast<HANDLE>(key), slice) == WAIT_OBJECT_0) {
            return SerialWake::key;
        }
    }
}

std::string serial_open_note() {
    return "";
}

}  // namespace platform
