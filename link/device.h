// The routed link: write, read and close go to the serial, HID or USB bulk link, chosen at
// every call from g_target_type and g_use_usb.
#pragma once

#include <cstdint>

int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written);
int ReadDevice(uint8_t *buffer, uint32_t length);
void CloseDevice();

// 1 once the link in use has gone for good: the serial line hung up or failing, the USB
// bulk or HID device gone from the bus; 0 while it is there and when it is closed.
int LinkGone();
// When the link in use has gone: prints the line that says so, the first time only (on a
// line of its own: a line feed first unless `at_line_start`), and returns 1. Else 0.
// Closing the link starts afresh.
int ReportLinkLoss(bool at_line_start);
