// A long HID write as output reports several in flight, over any HID facility's report
// transfers: each report has its own buffer and event, the oldest is the one waited for,
// and the next report starts as soon as a slot is free. A device's output reports travel
// in the order they were started (an interrupt OUT pipe, or endpoint 0's queue of
// SET_REPORT requests), so the reports completed are those before the first that was not.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/hid_device.h"

namespace platform {

namespace {

struct Slot {
    std::vector<uint8_t> report;
    HidEvent *event = nullptr;
    size_t payload = 0;  // payload bytes of the report in it
};

}  // namespace

HidWait hid_write_reports(HidHandle device, const HidReportWrite &w, size_t *written) {
    *written = 0;
    if (w.report_length < 2) {
        return HidWait::failed;
    }
    const size_t payload = w.report_length - 1;
    const size_t reports = (w.length + payload - 1) / payload;
    const size_t depth =
        std::clamp<size_t>(hid_write_depth(device), 1, std::max<size_t>(reports, 1));
    std::vector<Slot> slots(depth);
    HidWait result = HidWait::signalled;
    for (Slot &slot : slots) {
        slot.report.assign(w.report_length, 0);
        slot.event = hid_create_event();
        if (slot.event == nullptr) {
            result = HidWait::failed;
        }
    }
    std::deque<size_t> queued;  // oldest first
    std::vector<size_t> free_slots;
    for (size_t s = depth; s-- > 0;) {
        free_slots.push_back(s);
    }
    size_t next = 0;
    bool start_failed = false;

    const auto fill = [&] {
        while (result == HidWait::signalled && !start_failed && !free_slots.empty() &&
               next < w.length) {
            Slot &slot = slots[free_slots.back()];
            const size_t piece = std::min(payload, w.length - next);
            slot.report[0] = w.report_id;
            std::memcpy(slot.report.data() + 1, w.payload + next, piece);
            std::memset(slot.report.data() + 1 + piece, 0, payload - piece);
            slot.payload = piece;
            hid_reset_event(slot.event);
            if (!hid_start_write(device, slot.report.data(), slot.report.size(), slot.event)) {
                // The reports already queued still end as they will, before this one's
                // failure is the write's.
                start_failed = true;
                return;
            }
            queued.push_back(free_slots.back());
            free_slots.pop_back();
            next += piece;
        }
    };

    fill();
    while (!queued.empty()) {
        Slot &oldest = slots[queued.front()];
        result = hid_wait_event(oldest.event, w.timeout_ms);
        if (result != HidWait::signalled) {
            // It and the reports after it are cancelled: none of them counts, and
            // none is still in flight when its event is closed.
            hid_cancel_io(device);
            break;
        }
        *written += oldest.payload;
        if (w.progress != nullptr) {
            w.progress(*written, w.context);
        }
        free_slots.push_back(queued.front());
        queued.pop_front();
        fill();
    }
    if (result == HidWait::signalled && start_failed) {
        result = HidWait::failed;
    }
    for (Slot &slot : slots) {
        if (slot.event != nullptr) {
            hid_close_event(slot.event);
        }
    }
    return result;
}

}  // namespace platform
