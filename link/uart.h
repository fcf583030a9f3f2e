// The serial-port link to the older targets' boot ROM and, after the start, to the image.
// One port at a time, on the calling thread; nothing here prints except OpenUART and the
// operations of the link's table (UART_LINK: its open's lines, a failed write's). Safe on a
// closed port: transfers fail (0) and the close does nothing.
#pragma once

#include <cstdint>

#include "platform/serial_port.h"

// Open port, or null.
extern platform::SerialHandle g_uart_handle;

// Closes a port still open, then opens the port named `path` ("COM4") exclusively at 115200
// baud, 8N1, raw, with the link's time limits and both queues purged. 1 with
// g_uart_handle set (a setting the port refuses does not make the open fail); 0 with
// g_uart_handle null after "OpenUART:open <path> failed.", the system's reason, when it gave
// one, kept for UARTFailureCode().
int OpenUART(const char *path);

// OpenUART without its failure line, for a caller that tries again while it waits for the
// port to appear; the reason is kept all the same.
int TryOpenUART(const char *path);

// While a caller waits for a board to come up, reads end after 1 s at most (on the open port
// and on ports opened from now on), so that it can try again soon; false: the link's
// limits again.
void SetUARTShortReads(bool on);

// Why the last OpenUART failed (the device path tried and the cause), or "".
const char *UARTOpenFailure();

// One transfer within the time limits (writes: UARTWriteLimitMs). 1 unless the port
// reports an error (the reason kept for UARTFailureCode()); a write that ran into its limit
// is success with fewer bytes in *written.
int WriteUART(const uint8_t *buffer, uint32_t length, uint32_t *written);

// The limit of one write of `length` bytes: 1 ms per byte (over ten times a byte's time at
// 115200 baud) + 2000 ms.
uint32_t UARTWriteLimitMs(uint32_t length);

// One read: it ends when all bytes came, after 1000 ms of silence once a byte came, or
// after 500 ms per byte + 5000 ms; an end by time is success. `received`, when given, is
// set to the number of bytes that came (the rest of `buffer` is left as it was).
int ReadUART(uint32_t length, uint8_t *buffer, uint32_t *received = nullptr);

// ReadUART for an answer the boot ROM is awaited for, with the same limits: while no byte
// has come, the seconds left of the read's limit are reported (common/progress.h,
// answer_countdown) once a quarter of a second has passed.
int ReadUARTAnswer(uint32_t length, uint8_t *buffer);

// Gives the port (and its exclusive hold) back; g_uart_handle is null afterwards.
void CloseUART();

// The system's code (platform::serial_last_error()) of the last failed OpenUART, WriteUART or
// ReadUART; 0 before any failed.
int UARTFailureCode();

// 1 once the open port's line has gone (hung up, device removed).
int UARTLineGone();
// Waits up to `timeout_ms` for the open port's line to go; bytes the board sends meanwhile
// stay for the next read and do not end the wait. 1 when it went; 0 when the time passed
// or the wait ended early (no port open: a plain sleep).
int WaitUARTLineGone(uint32_t timeout_ms);
// The name the open port was opened by ("COM4"), or "".
const char *UARTPortName();

struct LinkOps;
// The serial link's table (link/device.h).
extern const LinkOps UART_LINK;

// Closes the port and forgets everything the link kept: a fresh state, as at the start.
void ResetUARTState();
