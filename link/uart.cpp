#include "link/uart.h"

#include <cstdio>
#include <cstring>

#include "utility.h"

platform::SerialHandle g_uart_handle = nullptr;

namespace {

constexpr size_t UART_DEVICE_NAME_SIZE = 128;
constexpr uint32_t UART_QUEUE_SIZE = 4096;

constexpr platform::SerialTimeouts UART_TIMEOUTS = {
    1000,  // read interval, once the first byte has come
    500,   // read total, per byte asked for
    5000,  // read total, constant part
    500,   // write total, per byte
    2000,  // write total, constant part
};

}  // namespace

int OpenUART(const char *path) {
    // The bring-up opens the port once; a port still open from before is let go first so
    // that its exclusive hold does not refuse the new open.
    CloseUART();

    char device_name[UART_DEVICE_NAME_SIZE];
    // A device path (it has a slash) is opened as it is; a port name gets the prefix.
    const char *prefix = std::strchr(path, '/') != nullptr ? "" : platform::serial_device_prefix();
    const int length = std::snprintf(device_name, sizeof device_name, "%s%s", prefix, path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof device_name) {
        out_printf("%s:open %s failed.\n", "OpenUART", path);
        return 0;
    }
    g_uart_handle = platform::serial_open(device_name);
    if (g_uart_handle == nullptr) {
        out_printf("%s:open %s failed.\n", "OpenUART", path);
        return 0;
    }
    // A port that refuses one of these settings still counts as opened.
    platform::serial_set_queue_sizes(g_uart_handle, UART_QUEUE_SIZE, UART_QUEUE_SIZE);
    platform::serial_set_timeouts(g_uart_handle, UART_TIMEOUTS);
    platform::serial_set_line(g_uart_handle, 115200, 8, platform::SerialParity::none, 1);
    platform::serial_purge(g_uart_handle,
                           platform::SERIAL_PURGE_TXABORT | platform::SERIAL_PURGE_RXABORT |
                               platform::SERIAL_PURGE_TXCLEAR | platform::SERIAL_PURGE_RXCLEAR);
    return 1;
}

int WriteUART(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    uint32_t moved = 0;
    const bool ok = platform::serial_write(g_uart_handle, buffer, length, &moved);
    if (written != nullptr) {
        *written = moved;
    }
    return ok ? 1 : 0;
}

int ReadUART(uint32_t length, uint8_t *buffer, uint32_t *received) {
    uint32_t got = 0;
    const bool ok = platform::serial_read(g_uart_handle, buffer, length, &got);
    if (received != nullptr) {
        *received = got;
    }
    return ok ? 1 : 0;
}

void CloseUART() {
    if (g_uart_handle != nullptr) {
        platform::serial_close(g_uart_handle);
        g_uart_handle = nullptr;
    }
}
