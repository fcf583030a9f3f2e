// The HID link to the later family's boot ROM and, after the start, to the image: framed
// output and input reports with per-report time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hid_device.h"

constexpr uint8_t HID_REPORT_COMMAND = 1;
constexpr uint8_t HID_REPORT_DATA = 2;

constexpr uint32_t HID_WRITE_TIMEOUT_MS = 100;
constexpr uint32_t HID_READ_TIMEOUT_MS = 1000;

extern platform::HidHandle g_hid_handle;
extern platform::HidEvent *g_hid_write_event;
extern platform::HidEvent *g_hid_read_event;
extern platform::HidCaps g_hid_caps;
extern char *g_hid_device_path;
extern uint8_t *g_hid_input_report;
extern uint8_t *g_hid_output_report;

int FindHIDDevice(uint16_t vendor_id, uint16_t product_id);
int OpenHID(uint16_t vendor_id, uint16_t product_id);
// Why no HID device of `product_ids` could be opened: the ids looked for and what is on the
// bus (none such; one this user may not open, with the udev rule to install; one claimed
// by another program).
std::string HIDSearchFailure(uint16_t vendor_id, const uint16_t *product_ids, size_t count);
void SetHIDReportID(uint8_t id);
int WriteHID(const uint8_t *buffer, uint32_t length, uint32_t *written);
int ReadHID(uint8_t *buffer, uint32_t length);
int CloseHID();
// 1 once the open HID device has gone from the bus.
int HIDDeviceGone();
