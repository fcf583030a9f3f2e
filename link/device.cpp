/*
 * Sends each operation on the board to the table of the link that the target kind and the USB flag
 * select at that moment. Which link was opened is not remembered here, so a link has to be closed
 * while those two still select it, or through CloseAllLinks. The state kept is whether a loss was
 * already printed and whether a loss ends the run. ReportLinkLoss asks the link whether it has
 * gone, prints once, and is armed again by a close.
 */
#include "link/device.h"

#include <cstdarg>
#include <cstdio>

#include "common/output.h"
#include "common/progress.h"
#include "common/shared_types.h"
#include "link/board_claim.h"
#include "link/hid.h"
#include "link/round_trip.h"
#include "link/uart.h"
#include "link/usb.h"
#include "platform/clock.h"
#include "target/target_profile.h"

namespace {

// At ESC, what the board sent before it is still shown: the reads go on until none brings
// anything within the quiet time, and all of them within the limit.
constexpr uint32_t ESC_QUIET_MS = 100;
constexpr uint32_t ESC_DRAIN_LIMIT_MS = 800;

// The dispatch's state for the link now open.
struct DeviceState {
    // The lost-link line has been printed.
    bool loss_reported = false;
    // A lost link ends the run at once (SetLinkLossEndsRun).
    bool loss_ends_run = false;
};
DeviceState g_device;

// Every link's table, by its kind.
const LinkOps *const LINK_TABLES[] = {&UART_LINK, &USB_BULK_LINK, &HID_LINK};

}  // namespace

LinkKind link_in_use() {
    if (!is_older_target(g_target_type)) {
        return LinkKind::hid;
    }
    return g_use_usb == 1 ? LinkKind::usb_bulk : LinkKind::serial;
}

// The kind is the index, so LINK_TABLES must keep the order of the LinkKind values: serial 0,
// usb_bulk 1, hid 2.
const LinkOps &link_table(LinkKind kind) {
    return *LINK_TABLES[static_cast<size_t>(kind)];
}

const LinkOps &link_ops() {
    return link_table(link_in_use());
}

bool board_waited_for(const LinkRequest &request) {
    return request.board_deadline_ms != 0;
}

// Without a wait the deadline is 0, which no clock value is below, so the answer is false and the
// first try is the last.
bool board_time_left(const LinkRequest &request) {
    return platform::now_ms() < request.board_deadline_ms;
}

void pause_for_board(const LinkRequest &request, const char *what) {
    progress::countdown(what, request.board_deadline_ms);
    platform::sleep_ms(BOARD_RETRY_PAUSE_MS);
}

void print_bus_path_note(const LinkRequest &request) {
    if (request.usb_path != nullptr) {
        out_printf("Only the USB device at bus path %s was considered (see corvell -list).\n",
                   request.usb_path);
    }
}

void show_link_status(const char *format, ...) {
    if (!progress::shown()) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    progress::note(text);
}

void drain_by_quiet_reads(const LinkOps &ops, ConsoleShow show, void *context) {
    const uint64_t end = platform::now_ms() + ESC_DRAIN_LIMIT_MS;
    for (uint64_t now = platform::now_ms(); now < end; now = platform::now_ms()) {
        // Each read gets the quiet time or what is left of the limit, whichever is less: 750 ms
        // in, 50 ms are left and the read waits up to 50, not 100.
        const uint64_t left = end - now;
        const ConsoleRead pass =
            ops.console_read(platform::NO_WAIT_HANDLE,
                             left < ESC_QUIET_MS ? static_cast<uint32_t>(left) : ESC_QUIET_MS);
        // Shown before `received` is tested, so the sink is also called for the pass that ends the
        // drain, even when it brought nothing.
        const bool more = show(context, pass.data, pass.length);
        if (!pass.received || !more) {
            break;
        }
    }
}

int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    return link_ops().write(buffer, length, written);
}

int ReadDevice(uint8_t *buffer, uint32_t length) {
    return link_ops().read(buffer, length);
}

int LinkFailureCode() {
    return link_ops().failure_code();
}

int LinkGone() {
    return link_ops().gone();
}

int ReportLinkLoss(bool at_line_start) {
    if (LinkGone() == 0) {
        return 0;
    }
    if (!g_device.loss_reported) {
        g_device.loss_reported = true;
        link_ops().print_loss(at_line_start ? "" : "\n",
                              g_device.loss_ends_run ? "" : " Press ESC to end.");
        if (link_in_use() != LinkKind::serial) {
            print_usbip_board_reason(true);
        }
    }
    return 1;
}

void SetLinkLossEndsRun(bool ends) {
    g_device.loss_ends_run = ends;
}

bool LinkLossEndsRun() {
    return g_device.loss_ends_run;
}

void CloseDevice() {
    // The next link opened can report its own loss. loss_ends_run stays as set, since only
    // ResetLinkState puts it back.
    g_device.loss_reported = false;
    link_ops().close();
}

void CloseAllLinks() {
    g_device.loss_reported = false;
    for (const LinkOps *ops : LINK_TABLES) {
        ops->close();
    }
}

void ResetLinkState() {
    for (const LinkOps *ops : LINK_TABLES) {
        ops->reset();
    }
    ResetRoundTripState();
    g_device = DeviceState{};
    // Comes after every link's reset, so that the lock is not given up while a link of this run
    // may still have the board open.
    release_usb_board();
}

void ReleaseHeldBoard() {
    release_usb_board();
}
