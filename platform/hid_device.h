// The HID device facility: enumeration of present HID interfaces, their vendor and
// product identifiers and report lengths, and report transfers that are started, waited
// for with a limit, and cancelled. The HID link works only through these calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wait.h"

namespace platform {

struct HidDeviceSet;
struct HidDevice;
struct HidEvent;
using HidHandle = HidDevice *;

// The present HID interfaces, walked by index from 0.
HidDeviceSet *hid_get_device_set();
// Copies the path of interface `index` into `path` (NUL-terminated, at most `capacity`
// bytes with the NUL): found; none_left when there is no such interface; unusable when its
// path cannot be had (or does not fit), so that the walk goes on with the next index.
enum class HidPath { found, none_left, unusable };
HidPath hid_get_interface_path(HidDeviceSet *set, size_t index, char *path, size_t capacity);
void hid_destroy_device_set(HidDeviceSet *set);

// Opens an interface by path. `asynchronous` asks for a handle that can start transfers
// (hid_start_write / hid_start_read); otherwise the handle is only for the queries below.
// nullptr on failure.
HidHandle hid_open(const char *path, bool asynchronous);
void hid_close(HidHandle device);

struct HidAttributes {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t version;
};
bool hid_get_attributes(HidHandle device, HidAttributes *attributes);

// Report lengths as the interface reports them, each counting the report identifier byte.
struct HidCaps {
    uint16_t input_report_byte_length;
    uint16_t output_report_byte_length;
};
// Reads the parsed report descriptor's capabilities. false when the descriptor cannot be
// had.
bool hid_get_caps(HidHandle device, HidCaps *caps);

// Manual-reset events that a completed transfer signals.
HidEvent *hid_create_event();
void hid_reset_event(HidEvent *event);
void hid_close_event(HidEvent *event);

// Start one whole-report transfer that signals `event` when it completes. The report
// buffer must stay valid until the transfer completed or was cancelled.
bool hid_start_write(HidHandle device, const uint8_t *report, size_t length, HidEvent *event);
bool hid_start_read(HidHandle device, uint8_t *report, size_t length, HidEvent *event);

enum class HidWait { signalled, timed_out, failed, other };
HidWait hid_wait_event(HidEvent *event, uint32_t timeout_ms);

// As hid_wait_event, but also ends with HidWait::other as soon as `other` (the console
// keyboard's handle, or NO_WAIT_HANDLE) is ready; the transfer then stays pending, to be
// waited for again or cancelled. `timeout_ms` may be WAIT_FOREVER. A transfer that was
// cancelled meanwhile (hid_cancel_io) ends the wait as failed: it will bring nothing.
HidWait hid_wait_event_or(HidEvent *event, WaitHandle other, uint32_t timeout_ms);

// Cancels every transfer pending on `device`; on return none is in flight.
void hid_cancel_io(HidHandle device);

// The system's code of the last HID transfer of this thread that could not be started, failed
// or ran out of time (the system's timeout code then), for the reason after a failure
// message; 0 before any failed. A transfer that succeeds leaves it as it was.
int hid_last_error();

// True once a transfer found the device gone from the bus: it does not come back under
// this handle.
bool hid_device_gone(HidHandle device);

// What a look at the bus finds for a HID device `vendor_id`:`product_id` (when a search
// did not find it usable): absent; present but its user may not open it; present but its
// HID interface claimed by another program; present and usable as far as the look tells
// (or not yet configured: the system is still setting it up).
enum class HidPresence { absent, no_access, claimed, present };
HidPresence hid_probe(uint16_t vendor_id, uint16_t product_id);

// Why the system's USB library, through which HID devices are reached, could not be
// started, in the library's own words; empty when it started or is not needed.
const char *hid_library_failure();

}  // namespace platform
