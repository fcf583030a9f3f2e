// The serial-port link to the older targets' boot ROM and, after the start, to the image.
#pragma once

#include <cstdint>

#include "platform/serial_port.h"

// Open port, or null.
extern platform::SerialHandle g_uart_handle;

// Opens and configures the port named `path` ("COM4"); 1 on success, 0 after its message.
int OpenUART(const char *path);
// Why the last OpenUART failed (the device path tried and the cause), or "".
const char *UARTOpenFailure();
int WriteUART(const uint8_t *buffer, uint32_t length, uint32_t *written);
// `received`, when given, is set to the number of bytes that came (the rest of `buffer` is
// left as it was).
int ReadUART(uint32_t length, uint8_t *buffer, uint32_t *received = nullptr);
void CloseUART();
// 1 once the open port's line has gone (hung up, device removed).
int UARTLineGone();
// The name the open port was opened by ("COM4"), or "".
const char *UARTPortName();
