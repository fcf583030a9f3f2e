#include "link/hid.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "common/output.h"
#include "common/progress.h"
#include "link/board_claim.h"
#include "link/device.h"
#include "link/round_trip.h"
#include "link/usb_access.h"
#include "platform/clock.h"
#include "target/usb_ids.h"

platform::HidHandle g_hid_handle = nullptr;
platform::HidEvent *g_hid_write_event = nullptr;
platform::HidEvent *g_hid_read_event = nullptr;
platform::HidCaps g_hid_caps = {};
char *g_hid_device_path = nullptr;
uint8_t *g_hid_input_report = nullptr;
// Allocated last in OpenHID, so a non-null pointer here also means the handle, both events and the
// input buffer are there.
uint8_t *g_hid_output_report = nullptr;

namespace {

constexpr size_t HID_PATH_CAPACITY = 512;

// The HID link's state between its open and its close, and across runs in one process.
struct HidState {
    // The console's read in flight.
    bool console_read_pending = false;
    // The system's code of the last failed transfer, for HIDFailureCode().
    int failure_code = 0;
    // The console's buffer of one report's payload, and the payload's length.
    std::vector<uint8_t> console_report;
    uint32_t console_payload = 0;
    // What opening the device for transfers took: the first exchanges with the board (the
    // system's driver let go of its interface, the report descriptor read), round trips
    // on a remote bus.
    uint32_t open_ms = 0;
};
HidState g_hid;

// Ends a transfer that did not come through: one that ran out of time is cancelled, and
// the system's code of the failure is kept (that of the start when it could not start).
int transfer_failed(platform::HidWait wait, int start_error) {
    if (wait == platform::HidWait::timed_out) {
        platform::hid_cancel_io(g_hid_handle);
    }
    g_hid.failure_code = start_error != 0 ? start_error : platform::hid_last_error();
    return 0;
}

// The code a transfer's start failed with, or 0 when it started.
int start_error(bool started) {
    // Has to be evaluated right after the start, before another platform call can change the last
    // error.
    return started ? 0 : platform::hid_last_error();
}

void release_path() {
    delete[] g_hid_device_path;
    g_hid_device_path = nullptr;
}

// Also serves a half-finished open: delete[] on a null pointer does nothing.
void release_buffers() {
    delete[] g_hid_input_report;
    g_hid_input_report = nullptr;
    delete[] g_hid_output_report;
    g_hid_output_report = nullptr;
}

void close_handle_and_events() {
    // The handle goes before the events, so that no pending transfer still refers to an event when
    // it is closed.
    if (g_hid_handle != nullptr) {
        platform::hid_close(g_hid_handle);
        g_hid_handle = nullptr;
    }
    if (g_hid_write_event != nullptr) {
        platform::hid_close_event(g_hid_write_event);
        g_hid_write_event = nullptr;
    }
    if (g_hid_read_event != nullptr) {
        platform::hid_close_event(g_hid_read_event);
        g_hid_read_event = nullptr;
    }
}

}  // namespace

int FindHIDDevice(uint16_t vendor_id, uint16_t product_id) {
    // Dropped before anything can fail, so that a failed search cannot leave an earlier device's
    // path behind. The lengths in g_hid_caps are not cleared and keep their earlier values.
    release_path();
    int result = 0;
    platform::HidDeviceSet *set = platform::hid_get_device_set();
    if (set == nullptr) {
        return 0;
    }
    char path[HID_PATH_CAPACITY];
    for (size_t index = 0;; ++index) {
        const platform::HidPath found =
            platform::hid_get_interface_path(set, index, path, sizeof path);
        if (found == platform::HidPath::none_left) {
            break;
        }
        // An interface whose path cannot be had is passed over; only none_left ends the walk
        // without a match.
        if (found != platform::HidPath::found) {
            continue;
        }
        // Interfaces that refuse this probe open are skipped.
        platform::HidHandle probe = platform::hid_open(path, false);
        if (probe == nullptr) {
            continue;
        }
        platform::HidAttributes attributes{};
        if (!platform::hid_get_attributes(probe, &attributes) ||
            attributes.vendor_id != vendor_id || attributes.product_id != product_id) {
            platform::hid_close(probe);
            continue;
        }
        platform::HidCaps caps{};
        if (!platform::hid_get_caps(probe, &caps)) {
            platform::hid_close(probe);
            continue;
        }
        g_hid_caps = caps;
        platform::hid_close(probe);
        const size_t length = std::strlen(path) + 1;
        g_hid_device_path = new (std::nothrow) char[length];
        if (g_hid_device_path != nullptr) {
            std::memcpy(g_hid_device_path, path, length);
            result = 1;
        }
        // The first match ends the walk even if its path could not be copied, so a second board
        // with the same ids is not tried.
        break;
    }
    platform::hid_destroy_device_set(set);
    return result;
}

int OpenHID(uint16_t vendor_id, uint16_t product_id) {
    if (FindHIDDevice(vendor_id, product_id) == 0) {
        return 0;
    }
    // Reports need the identifier byte and at least one payload byte.
    if (g_hid_caps.input_report_byte_length < 2 || g_hid_caps.output_report_byte_length < 2) {
        return 0;
    }
    const uint64_t asked = platform::now_ms();
    g_hid_handle = platform::hid_open(g_hid_device_path, true);
    g_hid.open_ms = static_cast<uint32_t>(platform::now_ms() - asked);
    if (g_hid_handle == nullptr) {
        out_printf("Failed to open the device for wr/rd.\n");
        return 0;
    }
    g_hid_write_event = platform::hid_create_event();
    if (g_hid_write_event != nullptr) {
        g_hid_read_event = platform::hid_create_event();
    }
    if (g_hid_read_event != nullptr) {
        g_hid_input_report = new (std::nothrow) uint8_t[g_hid_caps.input_report_byte_length]();
    }
    if (g_hid_input_report != nullptr) {
        g_hid_output_report = new (std::nothrow) uint8_t[g_hid_caps.output_report_byte_length]();
    }
    if (g_hid_output_report == nullptr) {
        close_handle_and_events();
        release_buffers();
        return 0;
    }
    return 1;
}

std::string HIDSearchFailure(uint16_t vendor_id, const uint16_t *product_ids, size_t count) {
    std::vector<USB_ID> ids;
    for (size_t i = 0; i < count; ++i) {
        ids.push_back({vendor_id, product_ids[i]});
    }
    return HIDSearchFailure(ids.data(), ids.size());
}

std::string HIDSearchFailure(const USB_ID *wanted, size_t count) {
    if (const char *failure = platform::hid_library_failure(); failure[0] != '\0') {
        return std::string("The USB library could not be started: ") + failure + ".";
    }
    std::string looked_for;
    for (size_t i = 0; i < count; ++i) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", wanted[i].vendor_id, wanted[i].product_id);
        const platform::HidPresence found =
            platform::hid_probe(wanted[i].vendor_id, wanted[i].product_id);
        // The first id found on the bus decides the message; the ids after it are not probed.
        switch (found) {
            case platform::HidPresence::no_access:
                return std::string("HID device ") + ids +
                       " is present, but this user may not open it: " +
                       usb_access_advice(wanted[i], installed_udev_rule_files());
            case platform::HidPresence::claimed:
                return std::string("HID device ") + ids +
                       " is present, but another program has claimed it: end that program and "
                       "try again.";
            case platform::HidPresence::present:
                return std::string("HID device ") + ids +
                       " is present but could not be opened for reports: plug the board in "
                       "again.";
            case platform::HidPresence::absent:
                break;
        }
        // Reached only for an absent id. Three ids are joined as "a, b or c", two as "a or b".
        looked_for += (i == 0 ? "" : (i + 1 == count ? " or " : ", ")) + std::string(ids);
    }
    return "No HID device " + looked_for + " is present.";
}

bool HIDDeviceSettling(const USB_ID *ids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The probe alone does not tell a settling device from a usable one, so the answer is
        // meaningful only after a search has failed.
        if (platform::hid_probe(ids[i].vendor_id, ids[i].product_id) ==
            platform::HidPresence::present) {
            return true;
        }
    }
    return false;
}

void SetHIDReportID(uint8_t id) {
    // The byte persists across writes, because WriteHID refills the report from byte 1 on.
    if (g_hid_output_report != nullptr) {
        g_hid_output_report[0] = id;
    }
}

int WriteHID(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    *written = 0;
    if (length == 0) {
        return 1;
    }
    if (g_hid_output_report == nullptr) {
        g_hid.failure_code = 0;  // the link is closed: no call of the system failed
        return 0;
    }
    const uint32_t report_length = g_hid_caps.output_report_byte_length;
    const uint32_t payload = report_length - 1;
    if (length > payload) {
        // The image: its reports several in flight, so that a bus's round trip is not paid
        // once for each.
        const platform::HidReportWrite write = {
            .payload = buffer,
            .length = length,
            .report_id = g_hid_output_report[0],
            .report_length = report_length,
            .timeout_ms = over_round_trip(HID_WRITE_TIMEOUT_MS),
            .progress = [](size_t moved,
                           void *) { progress::download_moved(static_cast<uint32_t>(moved)); },
            .context = nullptr,
        };
        size_t moved = 0;
        const platform::HidWait wait = platform::hid_write_reports(g_hid_handle, write, &moved);
        *written = static_cast<uint32_t>(moved);
        if (wait != platform::HidWait::signalled) {
            g_hid.failure_code = platform::hid_last_error();  // the queue was cancelled
            return 0;
        }
        return 1;
    }
    while (length - *written > 0) {
        const uint32_t remaining = length - *written;
        const uint32_t piece = remaining < payload ? remaining : payload;
        std::memset(g_hid_output_report + 1, 0, payload);
        std::memcpy(g_hid_output_report + 1, buffer + *written, piece);
        platform::hid_reset_event(g_hid_write_event);
        const int not_started = start_error(platform::hid_start_write(
            g_hid_handle, g_hid_output_report, report_length, g_hid_write_event));
        const platform::HidWait wait =
            platform::hid_wait_event(g_hid_write_event, over_round_trip(HID_WRITE_TIMEOUT_MS));
        if (wait != platform::HidWait::signalled) {
            return transfer_failed(wait, not_started);
        }
        *written += piece;
        progress::download_moved(*written);
    }
    return 1;
}

int ReadHID(uint8_t *buffer, uint32_t length) {
    if (g_hid_input_report == nullptr) {
        g_hid.failure_code = 0;  // the link is closed: no call of the system failed
        return 0;
    }
    const uint32_t report_length = g_hid_caps.input_report_byte_length;
    const uint32_t count = length < report_length - 1 ? length : report_length - 1;
    std::memset(g_hid_input_report + 1, 0, count);
    platform::hid_reset_event(g_hid_read_event);
    const int not_started = start_error(platform::hid_start_read(g_hid_handle, g_hid_input_report,
                                                                 report_length, g_hid_read_event));
    const platform::HidWait wait =
        platform::hid_wait_event(g_hid_read_event, over_round_trip(HID_READ_TIMEOUT_MS));
    if (wait != platform::HidWait::signalled) {
        return transfer_failed(wait, not_started);
    }
    std::memcpy(buffer, g_hid_input_report + 1, count);
    return 1;
}

int ReadHIDOrKey(uint8_t *buffer, uint32_t length, platform::WaitHandle key, uint32_t timeout_ms) {
    if (g_hid_input_report == nullptr) {
        return 0;
    }
    const uint32_t report_length = g_hid_caps.input_report_byte_length;
    const uint32_t count = length < report_length - 1 ? length : report_length - 1;
    if (!g_hid.console_read_pending) {
        std::memset(g_hid_input_report + 1, 0, count);
        platform::hid_reset_event(g_hid_read_event);
        if (!platform::hid_start_read(g_hid_handle, g_hid_input_report, report_length,
                                      g_hid_read_event)) {
            return 0;
        }
        g_hid.console_read_pending = true;
    }
    const platform::HidWait wait = platform::hid_wait_event_or(g_hid_read_event, key, timeout_ms);
    if (wait == platform::HidWait::other || wait == platform::HidWait::timed_out) {
        return 2;
    }
    g_hid.console_read_pending = false;
    if (wait == platform::HidWait::signalled) {
        std::memcpy(buffer, g_hid_input_report + 1, count);
        return 1;
    }
    return 0;
}

void CancelReadHID() {
    if (g_hid.console_read_pending) {
        platform::hid_cancel_io(g_hid_handle);
        g_hid.console_read_pending = false;
    }
}

int HIDFailureCode() {
    return g_hid.failure_code;
}

int HIDDeviceGone() {
    return g_hid_handle != nullptr && platform::hid_device_gone(g_hid_handle) ? 1 : 0;
}

int CloseHID() {
    g_hid.console_read_pending = false;
    close_handle_and_events();
    release_buffers();
    return 1;
}

void ResetHIDState() {
    CloseHID();
    g_hid = HidState{};
}

namespace {

constexpr uint32_t HID_REOPEN_PAUSE_MS = 100;
constexpr int HID_REOPEN_TRIES = 500;
// A variant on the bus that cannot be opened yet is given this long to become usable: a
// board plugged in a moment ago is still being configured and bound by the system.
constexpr uint32_t HID_SETTLE_MS = 5000;
// The console's buffer: room for one whole report's payload, however long the device's
// reports are.
constexpr size_t CONSOLE_REPORT_MIN = 256;

// The variants are looked for once, or with -wait-board until one is there; a variant that
// is on the bus but not usable yet is given a moment to settle. The one that opens is the
// run's kind from now on.
bool open_hid(const LinkRequest &request) {
    // With -variant, only that one.
    TARGET_TYPE variants[std::size(KELV_VARIANTS)];
    USB_ID ids[std::size(KELV_VARIANTS)];
    size_t count = 0;
    for (const TARGET_TYPE kind : KELV_VARIANTS) {
        if (request.variant == nullptr || target_kind_named(request.variant) == kind) {
            variants[count] = kind;
            ids[count++] = usb_id_of(kind);
        }
    }
    const uint64_t settle_end = platform::now_ms() + HID_SETTLE_MS;
    std::string busy;
    for (;;) {
        busy.clear();
        clear_busy_skip();
        // The board is locked before the search opens it; one another run holds is skipped.
        const bool held_elsewhere = claim_usb_board(ids, count, &busy) == BoardClaim::busy;
        for (size_t i = 0; i < count && !held_elsewhere; ++i) {
            const TARGET_TYPE variant = variants[i];
            const TARGET_PROFILE *profile = target_profile(variant);
            if (OpenHID(ids[i].vendor_id, ids[i].product_id) != 1) {
                continue;
            }
            // A board that came after the look at the bus is locked now, unless another run
            // was first.
            if (claim_usb_board(&ids[i], 1, &busy) == BoardClaim::busy) {
                CloseHID();
                break;
            }
            progress::wait_over();
            round_trip_opened(request,
                              platform::usb_board_place(ids[i].vendor_id, ids[i].product_id),
                              g_hid.open_ms);
            g_target_type = variant;
            out_printf("%s", profile->opened_message);
            return true;
        }
        if (busy.empty()) {
            busy_board_skipped(&busy);
        }
        if (!busy.empty() && board_waited_for(request) && board_time_left(request)) {
            pause_for_board(request, "Waiting for the KELV board another run holds");
        } else if (!busy.empty()) {
            break;
        } else if (board_waited_for(request) && board_time_left(request)) {
            pause_for_board(request, "Waiting for the KELV board");
        } else if (platform::now_ms() < settle_end && HIDDeviceSettling(ids, count)) {
            platform::sleep_ms(BOARD_RETRY_PAUSE_MS);
        } else {
            break;
        }
    }
    progress::wait_over();
    // clang-format off
    out_printf("Open KELV device failed! Please make sure board connected and in serial download mode.\n");
    // clang-format on
    if (busy.empty()) {
        // A board on the bus after all (one this user may not open, one claimed) is said to be.
        const std::string why = HIDSearchFailure(ids, count);
        out_printf("%s%s\n", why.rfind("HID device ", 0) == 0 ? CONNECTED_AFTER_ALL : "",
                   why.c_str());
    } else {
        out_printf("%s\n", busy.c_str());
    }
    if (request.variant != nullptr) {
        out_printf("Only the %s variant was looked for (-variant).\n", request.variant);
    }
    print_bus_path_note(request);
    return false;
}

// The started image is greeted with the start byte in a data report.
void greet_started_image() {
    SetHIDReportID(HID_REPORT_DATA);
    const uint8_t c = g_usb_ids.start_byte;
    uint32_t bytesWritten = 0;
    WriteHID(&c, 1, &bytesWritten);
}

// The started image comes back as the variant that answered, and is greeted. An image
// started before this run (-console) is looked for as the boot ROM is, among the variants.
bool reconnect_hid(const LinkRequest &request) {
    if (request.attach) {
        if (!open_hid(request)) {
            return false;
        }
        greet_started_image();
        return true;
    }
    const USB_ID id = usb_id_of(g_target_type);
    bool opened = false;
    const uint64_t last_try =
        platform::now_ms() + static_cast<uint64_t>(HID_REOPEN_TRIES) * HID_REOPEN_PAUSE_MS;
    for (int i = 0; i < HID_REOPEN_TRIES && !opened; ++i) {
        // The pause ends on its deadline: showing the try is part of it, not added to it.
        const uint64_t now = platform::now_ms();
        const uint64_t pause_end = now + HID_REOPEN_PAUSE_MS;
        show_link_status(
            "Reopening the KELV device: try %d of %d, %llu s left", i + 1, HID_REOPEN_TRIES,
            static_cast<unsigned long long>(last_try > now ? (last_try - now + 999) / 1000 : 0));
        for (uint64_t at = platform::now_ms(); at < pause_end; at = platform::now_ms()) {
            platform::sleep_ms(static_cast<uint32_t>(pause_end - at));
        }
        opened = OpenHID(id.vendor_id, id.product_id) != 0;
    }
    progress::wait_over();
    if (!opened) {
        out_printf("Failed to reopen the KELV device.\n");
        out_printf("%s\n", HIDSearchFailure(&id, 1).c_str());
        print_usbip_board_reason(false);
        return false;
    }
    round_trip_opened(request, platform::usb_board_place(id.vendor_id, id.product_id),
                      g_hid.open_ms);
    out_printf("Re-open KELV device.\n");
    greet_started_image();
    return true;
}

int write_hid(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    if (WriteHID(buffer, length, written) == 0) {
        out_printf("Write to HidKELV failed.\n");
        return 0;
    }
    return 1;
}

void close_hid() {
    CloseHID();
}

void print_hid_loss(const char *start, const char *end) {
    out_printf_mirrored("%sLost the link: the HID device has gone from the bus.%s\n", start, end);
}

// The payload length of the open device's input reports.
void hid_console_begin() {
    g_hid.console_payload = g_hid_caps.input_report_byte_length > 0
                                ? static_cast<uint32_t>(g_hid_caps.input_report_byte_length) - 1
                                : 0;
    g_hid.console_report.assign(
        g_hid.console_payload > CONSOLE_REPORT_MIN ? g_hid.console_payload : CONSOLE_REPORT_MIN, 0);
}

// One input report: its payload's text ends at its first zero byte.
ConsoleRead hid_console_read(platform::WaitHandle keys, uint32_t wait_ms) {
    ConsoleRead pass;
    uint8_t *payload = g_hid.console_report.data();
    const int result = ReadHIDOrKey(payload, g_hid.console_payload, keys, wait_ms);
    if (result != 1) {
        pass.key = result == 2;
        pass.failed = result == 0;
        return pass;
    }
    size_t shown = 0;
    while (shown < g_hid.console_payload && payload[shown] != 0) {
        ++shown;
    }
    pass.received = true;
    pass.data = payload;
    pass.length = shown;
    return pass;
}

void hid_console_key(uint8_t c) {
    uint32_t bytesWritten = 0;
    WriteHID(&c, 1, &bytesWritten);
}

void hid_drain_at_esc(ConsoleShow show, void *context);

}  // namespace

const LinkOps HID_LINK = {
    .open = open_hid,
    .write = write_hid,
    .read = ReadHID,
    .close = close_hid,
    .gone = HIDDeviceGone,
    .failure_code = HIDFailureCode,
    .print_loss = print_hid_loss,
    .console_begin = hid_console_begin,
    .console_read = hid_console_read,
    .console_key = hid_console_key,
    .drain_at_esc = hid_drain_at_esc,
    .console_end = CancelReadHID,
    .leaves_bus_at_start = true,
    .reconnect = reconnect_hid,
    .older_schedule = false,
    .select_report = SetHIDReportID,
    // No DCD table: the later family takes the nodes as register writes.
    .dcd_usb_valid = false,
    // The open waits for the board: the query is asked once.
    .query_retry_begin = nullptr,
    .query_retry_ready = nullptr,
    .query_retry_end = nullptr,
    // The board's leaving the bus at the start is intended: not watched.
    .watch_line = nullptr,
    .reset = ResetHIDState,
};

namespace {

void hid_drain_at_esc(ConsoleShow show, void *context) {
    drain_by_quiet_reads(HID_LINK, show, context);
}

}  // namespace
