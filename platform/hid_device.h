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

// How many output reports hid_write_reports keeps in flight at once on `device`: several
// where the system carries queued reports in order (a bus's round trip is then paid once
// for many reports, not once for each), 1 where they go one at a time.
size_t hid_write_depth(HidHandle device);

// A long write: `length` payload bytes as consecutive output reports of `report_length`
// bytes (identifier byte included), each `report_id` followed by its payload, the last
// one padded with zeros.
struct HidReportWrite {
    const uint8_t *payload;
    size_t length;
    uint8_t report_id;
    size_t report_length;  // at least 2
    // The wait for each report, from when the report before it completed (or it started,
    // for the first): the whole write stays within one limit per report, as one at a time.
    uint32_t timeout_ms;
    // Told the payload bytes of the reports completed so far, in order (may be null).
    void (*progress)(size_t written, void *context);
    void *context;
};
// Sends `write` with up to hid_write_depth(device) reports in flight, in order. The first
// report that could not start, failed or ran out of time ends it: it and the reports
// queued after it are cancelled (none is in flight on return), none is started any more,
// and hid_last_error() tells that failure. `written`: the payload bytes of the reports
// completed, in order.
// signalled when all completed; else timed_out or failed.
HidWait hid_write_reports(HidHandle device, const HidReportWrite &write, size_t *written);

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
