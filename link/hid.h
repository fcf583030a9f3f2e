// The HID link to the later family's boot ROM and, after the start, to the image: framed
// output and input reports with per-report time limits. One device at a time, on the
// calling thread (the waits run the platform's event handling there). Nothing prints but a
// refused OpenHID and the operations of the link's table (HID_LINK: its open's and
// reconnect's lines, a failed write's).
// Safe on a closed link: transfers fail (0), except a write of nothing, and the close does
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hid_device.h"
#include "target/target_profile.h"

constexpr uint8_t HID_REPORT_COMMAND = 1;
constexpr uint8_t HID_REPORT_DATA = 2;

constexpr uint32_t HID_WRITE_TIMEOUT_MS = 100;
constexpr uint32_t HID_READ_TIMEOUT_MS = 1000;

// Set while the link is open, null otherwise.
extern platform::HidHandle g_hid_handle;
extern platform::HidEvent *g_hid_write_event;
extern platform::HidEvent *g_hid_read_event;
extern uint8_t *g_hid_input_report;   // one whole input report, identifier byte first
extern uint8_t *g_hid_output_report;  // one whole output report, identifier byte first
// The report lengths and path of the device the last search found; kept after the close
// (the console sizes its buffer from the lengths), replaced by the next search.
extern platform::HidCaps g_hid_caps;
extern char *g_hid_device_path;

// Walks the present HID interfaces for the first whose vendor and product are these and
// whose report lengths can be had, and keeps its lengths and path. 1 when found, 0 (with
// g_hid_device_path null) when not. Prints nothing; opens nothing that stays open.
int FindHIDDevice(uint16_t vendor_id, uint16_t product_id);

// Finds the device and opens it for transfers, with its events and report buffers (the
// output report's identifier byte 0 until SetHIDReportID). Call with the link closed.
// 1 with the link open; 0 with it closed: no such device or reports with no room for
// payload (silently), or the open refused ("Failed to open the device for wr/rd.").
int OpenHID(uint16_t vendor_id, uint16_t product_id);

// Why no HID device of `product_ids` could be opened: the ids looked for and what is on the
// bus (none such; one this user may not open, with the udev rule that gives access or how
// to install one; one claimed by another program).
std::string HIDSearchFailure(uint16_t vendor_id, const uint16_t *product_ids, size_t count);
// The same for devices whose vendors differ (identifier overrides may give each its own).
std::string HIDSearchFailure(const USB_ID *ids, size_t count);

// Whether a device `ids` names is on the bus, neither refused to this user nor claimed by
// another program, and yet was not found usable: one the system is still setting up.
bool HIDDeviceSettling(const USB_ID *ids, size_t count);

// The identifier byte of the writes that follow; nothing when the link is closed.
void SetHIDReportID(uint8_t id);

// Sends `length` bytes as whole output reports of the device's length, the last one zero
// padded, each waited for HID_WRITE_TIMEOUT_MS (and the bus's round trip on a bus that is
// not local, link/round_trip.h) and cancelled when it runs out. 1 when
// every report went (*written = length; a `length` of 0 sends nothing and is 1); 0 at the
// first report that failed or timed out, *written counting the bytes of those before.
// Prints nothing.
int WriteHID(const uint8_t *buffer, uint32_t length, uint32_t *written);

// Waits HID_READ_TIMEOUT_MS (and the bus's round trip) for one input report and copies at most
// `length` bytes of its payload (the identifier byte left out). 1 when it came; 0 when it did not
// (the transfer cancelled) or failed, `buffer` left as it was. Prints nothing.
int ReadHID(uint8_t *buffer, uint32_t length);

// The console's read of one input report, kept pending while keys go out: starts a read
// unless one is pending from before, then waits for it and for `key` (the console
// keyboard's handle) together, up to `timeout_ms` (platform::WAIT_FOREVER: no limit; 0:
// only a look). The read has no time limit of its own: on a quiet board it simply stays
// pending, costing nothing, where a limited read would end empty and be started again.
// 1: a report came, its payload copied as ReadHID does; 0: the read failed or was
// cancelled; 2: the keyboard woke first or the wait ran out, and the read stays pending.
int ReadHIDOrKey(uint8_t *buffer, uint32_t length, platform::WaitHandle key, uint32_t timeout_ms);
// Ends a read ReadHIDOrKey left pending.
void CancelReadHID();

// Cancels what is pending and closes the device, its events and report buffers. Always 1.
int CloseHID();

// The system's code of the last failed WriteHID or ReadHID transfer (platform::hid_last_error()
// when it failed: its start's code, or the wait's, the timeout code for one that ran out of
// time); 0 before any failed, and when the last one found the link closed.
int HIDFailureCode();

// 1 once the open HID device has gone from the bus.
int HIDDeviceGone();

struct LinkOps;
// The HID link's table (link/device.h).
extern const LinkOps HID_LINK;

// Closes the link and forgets everything it kept: a fresh state, as at the start.
void ResetHIDState();
