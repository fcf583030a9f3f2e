// The routed link: write, read and close go to the serial, HID or USB bulk link, chosen at
// every call from g_target_type and g_use_usb.
#pragma once

#include <cstdint>

int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written);
int ReadDevice(uint8_t *buffer, uint32_t length);
void CloseDevice();

// The time limit of one USB bulk write of `length` bytes: 50 ms, and 2 ms more for every
// whole KiB, so that the write fits a full-speed bus with a wide margin.
int32_t usb_write_timeout_ms(uint32_t length);
