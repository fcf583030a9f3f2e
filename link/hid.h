// The HID link to the later family's boot ROM and, after the start, to the image: framed
// output and input reports with per-report time limits.
#pragma once

#include <cstdint>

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
void SetHIDReportID(uint8_t id);
int WriteHID(const uint8_t *buffer, uint32_t length, uint32_t *written);
int ReadHID(uint8_t *buffer, uint32_t length);
// The console's read of one input report, kept pending while keys go out: starts a read
// unless one is pending from before, then waits for it and for `key` (the console
// keyboard's handle) together; `look_only` waits no time at all. The read has no time
// limit of its own: on a quiet board it simply stays pending, costing nothing, where a
// limited read would end empty and be started again. 1: a report came, its payload copied
// as ReadHID does; 0: the read failed or was cancelled; 2: the keyboard woke first, or
// `look_only` found nothing yet, and the read stays pending.
int ReadHIDOrKey(uint8_t *buffer, uint32_t length, platform::WaitHandle key, bool look_only);
// Ends a read ReadHIDOrKey left pending.
void CancelReadHID();
int CloseHID();
