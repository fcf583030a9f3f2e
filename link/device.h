// The routed link: write, read and close go to the serial, HID or USB bulk link, chosen at
// every call from g_target_type and g_use_usb.
#pragma once

#include <cstdint>

enum class LinkKind { serial, usb_bulk, hid };

// The link the run uses: for the older pair the USB bulk link when g_use_usb is 1, else the
// serial port; for every other kind the HID link. Worked out afresh at every call, so a
// change of the kind after the HID open counts at once. The only place that decides it.
LinkKind link_in_use();

int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written);
int ReadDevice(uint8_t *buffer, uint32_t length);
void CloseDevice();
