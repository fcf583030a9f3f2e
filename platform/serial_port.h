// The serial port facility: open by name exclusively, line settings, the five time
// limits, purges, the count of bytes waiting in the input queue, blocking transfers.
// The serial link and the console bridge work only through these calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wait.h"

namespace platform {

struct SerialPort;
using SerialHandle = SerialPort *;

// Prefix put before a port name to make the device name ("\\.\" where the system has
// one, empty elsewhere).
const char *serial_device_prefix();

// Opens the device named `device_name` (a port name such as "COM4", or a device path when
// it holds a slash, or a serial server's port: "tcp://HOST:PORT" raw, "rfc2217://HOST:PORT"
// telnet with RFC 2217) for reading and writing, exclusively, and only
// if it exists. nullptr on failure with the reason kept for serial_last_error().
// The port is locked against other programs that lock serial ports, as terminal
// programs do.
SerialHandle serial_open(const char *device_name);

// Why the last serial_open of this thread failed, as one line for a person: the device
// path that was tried and the cause (no such device; permission denied, with the group to
// join when the device's group may read and write it and is not root's, else its owner,
// group and mode and the udev rule that would open it; busy, naming the program that holds the port
// where it can be found; not a terminal). Empty after a successful open.
std::string serial_open_failure();

// A note on the last serial_open of this thread, for a warning whether it opened or not:
// the port name was looked up in CORVELL_PORT_DIR's folder, which has no such entry, and
// the system's port of that number was tried ("CORVELL_PORT_DIR's folder /x has no entry
// COM7; trying /dev/ttyS6."). Empty otherwise.
std::string serial_open_note();

// A warning line when other programs have the open port's device open as well (they could
// take bytes meant for the board), naming them; empty when none does, and always for a
// pseudo-terminal, whose other side holds it open by its nature.
std::string serial_sharing_warning(SerialHandle port);

// True once the line has gone: hung up, or the device removed, so that every transfer
// can only fail from now on.
bool serial_line_gone(SerialHandle port);
// Waits up to `timeout_ms` for the line to go as serial_line_gone tells it; bytes that
// arrive meanwhile do not end the wait. True when it went; false when the time passed
// (or the wait was interrupted early, with the line still there).
bool serial_wait_gone(SerialHandle port, uint32_t timeout_ms);

void serial_close(SerialHandle port);

// Recommended sizes of the driver's queues.
bool serial_set_queue_sizes(SerialHandle port, uint32_t input_bytes, uint32_t output_bytes);

// Time limits in milliseconds. A read ends when all bytes came, after `read_interval`
// of silence once a byte came, or after read_total_per_byte * n + read_total_constant;
// a write gives up after write_total_per_byte * n + write_total_constant. Running into a
// limit is no error: the transfer ends with fewer bytes.
struct SerialTimeouts {
    uint32_t read_interval;
    uint32_t read_total_per_byte;
    uint32_t read_total_constant;
    uint32_t write_total_per_byte;
    uint32_t write_total_constant;
};
bool serial_set_timeouts(SerialHandle port, const SerialTimeouts &timeouts);

enum class SerialParity { none, odd, even };

// Changes baud rate, data bits, parity and stop bits; every other line setting stays as
// the port had it. The line is always raw binary (no translation of any byte).
bool serial_set_line(SerialHandle port, uint32_t baud, uint8_t data_bits, SerialParity parity,
                     uint8_t stop_bits);

// Purge flags, combinable.
enum : uint32_t {
    SERIAL_PURGE_TXABORT = 0x0001,  // end a pending write
    SERIAL_PURGE_RXABORT = 0x0002,  // end a pending read
    SERIAL_PURGE_TXCLEAR = 0x0004,  // discard the output queue
    SERIAL_PURGE_RXCLEAR = 0x0008,  // discard the input queue
};
bool serial_purge(SerialHandle port, uint32_t flags);

// Clears the port's error state and reports how many received bytes wait.
bool serial_clear_errors(SerialHandle port, uint32_t *error_flags, uint32_t *in_queue);

// How many written bytes still wait in the port's output queue, not yet sent on the line,
// as the device tells it (0 where it cannot tell, as on a pseudo-terminal). For a network
// port, whose sockets hide the real queue: the bytes the far line cannot have carried yet
// at the rate set.
bool serial_output_waiting(SerialHandle port, uint32_t *out_queue);

// One blocking transfer within the time limits; false only on a platform error.
bool serial_write(SerialHandle port, const uint8_t *data, uint32_t length, uint32_t *written);
bool serial_read(SerialHandle port, uint8_t *data, uint32_t length, uint32_t *received);

// The system's code (errno, GetLastError) of the last failed call of this facility on this
// thread: an open, a setting, a purge or a transfer. Only these calls set it, so it still
// holds after other calls of the thread failed or succeeded; 0 before any failed.
int serial_last_error();

// The console's wait: until received bytes wait (or the port hung up or failed: the next
// call tells), `key` (the console keyboard's handle, or NO_WAIT_HANDLE) is ready, or
// `timeout_ms` passed (WAIT_FOREVER: no limit).
enum class SerialWake { input, key, timed_out };
SerialWake serial_wait_input_or_key(SerialHandle port, WaitHandle key, uint32_t timeout_ms);

// The console's pass on the port: one wait for received bytes, `key` (the console
// keyboard's handle, or NO_WAIT_HANDLE) or `timeout_ms` (WAIT_FOREVER: no limit), and one
// read of at most `capacity` bytes of what waits. The line's end is told by the wait
// itself and kept: serial_line_gone answers from it afterwards without asking the port.
struct SerialConsoleRead {
    uint32_t received = 0;  // bytes put into the buffer
    bool key = false;       // the key handle is ready
    bool gone = false;      // the line has hung up or failed: nothing more will come
};
SerialConsoleRead serial_console_read(SerialHandle port, WaitHandle key, uint32_t timeout_ms,
                                      uint8_t *buffer, uint32_t capacity);

}  // namespace platform
