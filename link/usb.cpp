#include "link/usb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/output.h"
#include "common/progress.h"
#include "link/board_claim.h"
#include "link/device.h"
#include "link/round_trip.h"
#include "link/usb_access.h"
#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/terminal.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"

int32_t g_usb_device_index = 0;
int32_t g_usb_attach_wait = 0;
int32_t g_usb_transfer_timeout = 0;
USB_ATTACH_CONTEXT g_usb_attach_ctx = {0, 0, {nullptr}, nullptr, 0, 0};
platform::UsbKitDriverHandle g_usb_driver = nullptr;
int g_usb_opened = 0;
namespace {

// The USB bulk link's state between its open and its close, and across runs in one process.
struct UsbState {
    // A transfer of the open link found the device gone.
    std::atomic<bool> no_device{false};
    // The IN pipe halted again right after its halt was cleared: the console's link is lost.
    std::atomic<bool> in_stalled{false};
    // The system's code of the last failed transfer, for USBFailureCode().
    int failure_code = 0;
    // The last long write: the kit's result, the bytes the device took, its time limit.
    uint32_t write_result = 0;
    uint32_t write_moved = 0;
    uint32_t write_limit_ms = 0;
    std::string open_failure;
    const char *open_failure_steps = "";
    // The console's read, pending across passes (ReadUSBOrKey), and whether the last ended.
    platform::UsbKitPendingTransfer *console_read = nullptr;
    bool console_read_ended = false;
    // The IN pipe's halt was cleared and the read started again, nothing come since.
    bool in_halt_cleared = false;
    // The console's buffers: one packet of the IN pipe as it came, the characters of its
    // whole words, and the bytes of a word that a read brought only in part.
    std::vector<uint8_t> console_packet;
    std::vector<uint8_t> console_characters;
    uint32_t word_filled = 0;
    uint8_t word_character = 0;
};
UsbState g_usb;

// How to bind WinUSB, for the person at the terminal.
constexpr char kBindingSteps[] =
    "To bind WinUSB (administrator rights needed): open Device Manager, open the board's "
    "device, then Update driver > Browse my computer for drivers > Let me pick from a list of "
    "available drivers > \"Universal Serial Bus devices\" > \"WinUsb Device\", and confirm.\n";

// What a look at the bus says about the device the attach wait did not get; `steps` what
// to do about it in more words, or empty.
std::string absence_text(const USB_ID &id, int32_t wait_s, const char **steps) {
    *steps = "";
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", id.vendor_id, id.product_id);
    const platform::UsbKitMatch match = {id.vendor_id, id.product_id, 0, 0, 0, 0, 0};
    switch (platform::UsbKitProbe(&match, 0)) {
        case platform::USB_KIT_NO_ACCESS:
            return std::string("USB device ") + ids +
                   " is present, but this user may not open it: " +
                   usb_access_advice(id, installed_udev_rule_files());
        case platform::USB_KIT_CLAIMED:
            return std::string("USB device ") + ids +
                   " is present, but another program has claimed it: end that program and try "
                   "again.";
        case platform::USB_KIT_PRESENT:
            return std::string("USB device ") + ids +
                   " is present but could not be set up: plug the board in again.";
        default:
            break;
    }
    std::string other;
    if (platform::UsbKitOtherDriver(&match, &other)) {
        *steps = kBindingSteps;
        const std::string has = other.empty() ? "no driver" : "the driver \"" + other + "\"";
        return std::string("USB device ") + ids + " is present, but the system gave it " + has +
               ", not WinUSB: bind WinUSB to it (README-windows.txt, \"Binding WinUSB\") and try "
               "again.";
    }
    return std::string("No USB device ") + ids + " appeared within " + std::to_string(wait_s) +
           " s.";
}

}  // namespace
const uint32_t g_usb_write_pipe = 0x01;
const uint32_t g_usb_read_pipe = 0x82;

namespace {

constexpr int32_t DEFAULT_ATTACH_WAIT_S = 30;
constexpr int32_t DEFAULT_TRANSFER_TIMEOUT_MS = 30000;
// The attach wait is taken in steps of this, so the seconds left can be shown.
constexpr uint32_t ATTACH_WAIT_STEP_MS = 1000;
// ... or of this, when a board this user may not open ends it.
constexpr uint32_t REFUSAL_LOOK_MS = 50;
constexpr uint32_t REFUSAL_SETTLE_MS = 200;

// Waits for the attach handler's signal up to `wait_ms`, showing the seconds left. Unless
// `wait_out_refusal`, a board that is there but that this user may not open ends the wait
// at once: waiting would not change that.
platform::WaitResult wait_for_attach(uint32_t wait_ms, bool wait_out_refusal) {
    const uint64_t deadline = platform::now_ms() + wait_ms;
    platform::WaitResult result = platform::WaitResult::timed_out;
    for (uint64_t now = platform::now_ms(); now < deadline; now = platform::now_ms()) {
        progress::countdown("Waiting for the USB board", deadline);
        const uint64_t left = deadline - now;
        const uint32_t step = wait_out_refusal ? ATTACH_WAIT_STEP_MS : REFUSAL_LOOK_MS;
        result = platform::event_wait(g_usb_attach_ctx.attach_event,
                                      left < step ? static_cast<uint32_t>(left) : step);
        if (result != platform::WaitResult::timed_out) {
            break;
        }
        // A board another run holds came: the open waits for its lock, not for the kit.
        if (std::string busy; busy_board_skipped(&busy)) {
            break;
        }
        if (!wait_out_refusal && platform::UsbKitAccessRefused(g_usb_driver)) {
            // Another board that this user may open can still be on its way through the
            // kit's queue: a moment for it.
            result = platform::event_wait(g_usb_attach_ctx.attach_event, REFUSAL_SETTLE_MS);
            break;
        }
    }
    progress::wait_over();
    return result;
}

// Whether the device's active setting has `pipe`; says so when it has not.
bool pipe_exists(platform::UsbKitDeviceHandle device, uint32_t pipe) {
    platform::UsbKitDeviceInfo *info = nullptr;
    if (device == nullptr || platform::UsbKitGetDeviceInfo(device, &info) != platform::USB_KIT_OK) {
        return false;
    }
    bool found = false;
    const platform::UsbKitAlternateSetting &setting = info->active;
    for (uint32_t i = 0; i < setting.num_endpoints && i < platform::USB_KIT_MAX_PIPES; ++i) {
        if (setting.pipes[i].pipe_number == pipe) {
            found = true;
            break;
        }
    }
    platform::UsbKitPutDeviceInfo(info);
    if (!found) {
        out_printf("The pipe number 0x%x does not exist, please try again.\n", pipe);
    }
    return found;
}

// The device held now, when it has `pipe`; nullptr (said so, and no failure code of the
// system's, since none of its calls failed) when it has not.
platform::UsbKitDeviceHandle device_with_pipe(uint32_t pipe) {
    platform::UsbKitDeviceHandle device = g_usb_attach_ctx.device.load();
    if (!pipe_exists(device, pipe)) {
        g_usb.failure_code = 0;
        return nullptr;
    }
    return device;
}

// 1 for a transfer the kit completed; else 0, with the device's departure and the system's
// failure code kept for the link's loss and failure reports.
int transfer_outcome(uint32_t result) {
    if (result == platform::USB_KIT_NO_DEVICE) {
        g_usb.no_device.store(true);
    }
    if (result != platform::USB_KIT_OK) {
        g_usb.failure_code = platform::usb_kit_last_error();
        return 0;
    }
    return 1;
}

// A transfer's limit: `timeout_ms`, or the default when it is 0 or less.
uint32_t transfer_timeout(int32_t timeout_ms) {
    return timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : DEFAULT_TRANSFER_TIMEOUT_MS;
}

}  // namespace

void SetUSBDeviceIndex(int32_t index) {
    g_usb_device_index = index;
}

void SetUSBTimeouts(int32_t attach_wait_seconds, int32_t transfer_timeout_ms) {
    g_usb_attach_wait = attach_wait_seconds;
    g_usb_transfer_timeout = transfer_timeout_ms;
}

int OpenUSB(bool wait_out_refusal) {
    g_usb_attach_ctx.interface_number = 0;
    g_usb_attach_ctx.alternate_setting = 0;
    g_usb_attach_ctx.device.store(nullptr);
    g_usb_attach_ctx.set_interface_result = 0;
    g_usb_attach_ctx.set_interface_ms = 0;
    g_usb.no_device.store(false);
    g_usb.in_stalled.store(false);
    g_usb.in_halt_cleared = false;
    g_usb.open_failure.clear();
    g_usb.open_failure_steps = "";
    clear_busy_skip();

    if (g_usb_device_index < 0 || g_usb_device_index >= USB_ID_TABLE_ROWS) {
        g_usb.open_failure = "No USB device is known for this target.";
        return 0;
    }
    // The table's row as in force (the identifier overrides change the kelb and kela rows).
    const USB_ID id = usb_id_row(g_usb_device_index);

    // The event exists before the kit starts, so an attach reported at once is not lost.
    g_usb_attach_ctx.attach_event = platform::event_create();
    if (g_usb_attach_ctx.attach_event == nullptr) {
        return 0;
    }
    const platform::UsbKitMatch match = {id.vendor_id, id.product_id, 0, 0, 0, 0, 0};
    const platform::UsbKitEventTable events = {USBAttachCallback, USBDetachCallback, nullptr,
                                               &g_usb_attach_ctx};
    bool kit_started = false;
    const int32_t wait_s = g_usb_attach_wait > 0 ? g_usb_attach_wait : DEFAULT_ATTACH_WAIT_S;
    if (platform::UsbKitInit(&g_usb_driver, &match, 1, &events, platform::USB_KIT_ACKNOWLEDGE) ==
        platform::USB_KIT_OK) {
        kit_started = true;
        const platform::WaitResult wait =
            wait_for_attach(static_cast<uint32_t>(wait_s) * 1000u, wait_out_refusal);
        if (wait == platform::WaitResult::signalled && g_usb_attach_ctx.set_interface_result == 0) {
            g_usb_opened = 1;
            return 1;
        }
    }
    // Notifications end before the event is closed, so no handler signals a closed event.
    if (kit_started) {
        platform::UsbKitUninit(g_usb_driver);
        g_usb_driver = nullptr;
        g_usb_attach_ctx.device.store(nullptr);
    }
    platform::event_close(g_usb_attach_ctx.attach_event);
    g_usb_attach_ctx.attach_event = nullptr;
    if (!kit_started && platform::usb_kit_init_failure()[0] != '\0') {
        g_usb.open_failure = std::string("The USB library could not be started: ") +
                             platform::usb_kit_init_failure() + ".";
        return 0;
    }
    if (busy_board_skipped(&g_usb.open_failure)) {
        return 0;
    }
    // The kit has let go: the look at the bus cannot be disturbed by its own claim.
    g_usb.open_failure = absence_text(id, wait_s, &g_usb.open_failure_steps);
    return 0;
}

const char *USBOpenFailure() {
    return g_usb.open_failure.c_str();
}

const char *USBOpenFailureSteps() {
    return g_usb.open_failure_steps;
}

int USBAttachCallback(platform::UsbKitDeviceHandle device,
                      const platform::UsbKitDeviceInfo *description, void *context) {
    auto *ctx = static_cast<USB_ATTACH_CONTEXT *>(context);
    if (description->active.interface_number != ctx->interface_number) {
        return 0;
    }
    if (ctx->device.load() != nullptr) {
        return 0;
    }
    ctx->device.store(device);
    const uint64_t asked = platform::now_ms();
    ctx->set_interface_result = static_cast<int32_t>(
        platform::UsbKitSetInterface(device, ctx->interface_number, ctx->alternate_setting));
    ctx->set_interface_ms = static_cast<uint32_t>(platform::now_ms() - asked);
    int answer = 1;
    if (ctx->set_interface_result != 0) {
        ctx->device.store(nullptr);
        answer = 0;
    }
    // Signalled in both cases: a refused interface ends OpenUSB's wait at once.
    platform::event_signal(ctx->attach_event);
    return answer;
}

void USBDetachCallback(platform::UsbKitDeviceHandle, void *context) {
    static_cast<USB_ATTACH_CONTEXT *>(context)->device.store(nullptr);
}

int USBPipeTransfer(USB_DIRECTION direction, uint32_t pipe, uint8_t *buffer, uint32_t length,
                    int32_t timeout_ms) {
    platform::UsbKitDeviceHandle device = device_with_pipe(pipe);
    if (device == nullptr) {
        return 0;
    }
    uint32_t moved = 0;
    return transfer_outcome(platform::UsbKitTransfer(
        device, pipe, direction == USB_READ ? platform::USB_KIT_READ : platform::USB_KIT_WRITE, 0,
        buffer, length, &moved, nullptr, transfer_timeout(timeout_ms)));
}

int WriteUSB(uint32_t length, const uint8_t *buffer, int32_t timeout_ms) {
    // The kit takes one buffer type for both directions; a write does not change it.
    return USBPipeTransfer(USB_WRITE, g_usb_write_pipe, const_cast<uint8_t *>(buffer), length,
                           timeout_ms);
}

int WriteUSBPieces(uint32_t length, const uint8_t *buffer, uint32_t piece, uint32_t depth,
                   int32_t timeout_ms) {
    g_usb.write_result = platform::USB_KIT_OK;
    g_usb.write_moved = 0;
    platform::UsbKitDeviceHandle device = device_with_pipe(g_usb_write_pipe);
    if (device == nullptr) {
        return 0;
    }
    uint32_t moved = 0;
    g_usb.write_limit_ms = transfer_timeout(timeout_ms);
    g_usb.write_result = platform::UsbKitWritePieces(
        device, g_usb_write_pipe, buffer, length, piece, depth, g_usb.write_limit_ms,
        [](uint32_t done, void *) { progress::download_moved(done); }, nullptr, &moved);
    g_usb.write_moved = moved;
    return transfer_outcome(g_usb.write_result);
}

namespace {

// The largest packet of `pipe` on the device held now; 0 without a device or such a pipe.
uint32_t pipe_packet_size(uint32_t pipe) {
    platform::UsbKitDeviceHandle device = g_usb_attach_ctx.device.load();
    platform::UsbKitDeviceInfo *info = nullptr;
    if (device == nullptr || platform::UsbKitGetDeviceInfo(device, &info) != platform::USB_KIT_OK) {
        return 0;
    }
    uint32_t size = 0;
    const platform::UsbKitAlternateSetting &setting = info->active;
    for (uint32_t i = 0; i < setting.num_endpoints && i < platform::USB_KIT_MAX_PIPES; ++i) {
        if (setting.pipes[i].pipe_number == pipe) {
            size = setting.pipes[i].max_packet_size;
        }
    }
    platform::UsbKitPutDeviceInfo(info);
    return size;
}

}  // namespace

uint32_t USBWritePacketSize() {
    return pipe_packet_size(g_usb_write_pipe);
}

int ReadUSB(uint32_t length, uint8_t *buffer, int32_t timeout_ms) {
    return USBPipeTransfer(USB_READ, g_usb_read_pipe, buffer, length, timeout_ms);
}

uint32_t USBReadPacketSize() {
    return pipe_packet_size(g_usb_read_pipe);
}

namespace {

// Takes the ended console read's result; a halt of the IN pipe is cleared and the read
// started again, once: a pipe that halts again before it brought anything counts as lost.
// 1, 0 or 2 as ReadUSBOrKey.
int console_read_ended(uint32_t *moved) {
    const uint32_t result = platform::UsbKitTransferResult(g_usb.console_read, moved);
    if (result == platform::USB_KIT_OK) {
        g_usb.in_halt_cleared = g_usb.in_halt_cleared && *moved == 0;
        return 1;
    }
    if (result == platform::USB_KIT_NO_DEVICE) {
        g_usb.no_device.store(true);
    }
    if (result == platform::USB_KIT_STALL && !g_usb.in_halt_cleared) {
        g_usb.in_halt_cleared = true;
        platform::UsbKitDeviceHandle device = g_usb_attach_ctx.device.load();
        if (platform::UsbKitClearHalt(device, g_usb_read_pipe) == platform::USB_KIT_OK &&
            platform::UsbKitRestartTransfer(g_usb.console_read) == platform::USB_KIT_OK) {
            return 2;
        }
    }
    if (result == platform::USB_KIT_STALL) {
        g_usb.in_stalled.store(true);
    }
    g_usb.failure_code = platform::usb_kit_last_error();
    CancelReadUSB();
    return 0;
}

}  // namespace

int ReadUSBOrKey(uint8_t *buffer, uint32_t length, uint32_t *moved, platform::WaitHandle key,
                 uint32_t timeout_ms) {
    *moved = 0;
    if (g_usb.console_read == nullptr) {
        platform::UsbKitDeviceHandle device = g_usb_attach_ctx.device.load();
        if (!pipe_exists(device, g_usb_read_pipe)) {
            return 0;
        }
        const uint32_t started = platform::UsbKitStartTransfer(
            device, g_usb_read_pipe, platform::USB_KIT_READ, buffer, length, &g_usb.console_read);
        if (started != platform::USB_KIT_OK) {
            g_usb.console_read = nullptr;
            if (started == platform::USB_KIT_NO_DEVICE) {
                g_usb.no_device.store(true);
            }
            return 0;
        }
    } else if (g_usb.console_read_ended) {
        // The record of the read before is started again: one transfer for the whole console.
        g_usb.console_read_ended = false;
        const uint32_t restarted = platform::UsbKitRestartTransfer(g_usb.console_read);
        if (restarted != platform::USB_KIT_OK) {
            if (restarted == platform::USB_KIT_NO_DEVICE) {
                g_usb.no_device.store(true);
            }
            CancelReadUSB();
            return 0;
        }
    }
    if (platform::UsbKitWaitTransferOr(g_usb.console_read, key, timeout_ms) !=
        platform::UsbKitWake::done) {
        return 2;
    }
    const int ended = console_read_ended(moved);
    g_usb.console_read_ended = ended == 1;
    return ended;
}

void CancelReadUSB() {
    if (g_usb.console_read != nullptr) {
        uint32_t moved = 0;
        platform::UsbKitEndTransfer(g_usb.console_read, &moved);
        g_usb.console_read = nullptr;
    }
    g_usb.console_read_ended = false;
}

int USBFailureCode() {
    return g_usb.failure_code;
}

int USBDeviceGone() {
    return g_usb_opened == 1 && (g_usb_attach_ctx.device.load() == nullptr ||
                                 g_usb.no_device.load() || g_usb.in_stalled.load())
               ? 1
               : 0;
}

int USBInPipeStalled() {
    return g_usb_opened == 1 && g_usb.in_stalled.load() &&
                   g_usb_attach_ctx.device.load() != nullptr && !g_usb.no_device.load()
               ? 1
               : 0;
}

void CloseUSB() {
    CancelReadUSB();
    if (g_usb_opened != 1) {
        return;
    }
    platform::UsbKitUninit(g_usb_driver);
    g_usb_driver = nullptr;
    // The kit has let go of the device: no transfer may reach it any more.
    g_usb_attach_ctx.device.store(nullptr);
    platform::event_close(g_usb_attach_ctx.attach_event);
    g_usb_attach_ctx.attach_event = nullptr;
    g_usb_opened = 0;
}

namespace {

// A command's write.
constexpr int32_t USB_WRITE_TIMEOUT_MS = 50;
// A full-speed bus carries about 1 KiB per millisecond; twice that time leaves a wide
// margin, so that a whole image fits its write's limit on any port.
constexpr int32_t USB_WRITE_MS_PER_KIB = 2;
// A write longer than one high-speed packet is an image, not a command: it is given at
// least a second. Its limit is there to notice a board that has stopped reading, and a few
// tens of milliseconds fail a good download on a busy host or behind a slow device side.
constexpr uint32_t USB_COMMAND_MAX = 512;
constexpr int32_t USB_IMAGE_WRITE_MIN_MS = 1000;

}  // namespace

int32_t usb_write_timeout_ms(uint32_t length) {
    const int32_t limit =
        USB_WRITE_TIMEOUT_MS + static_cast<int32_t>(length / 1024u) * USB_WRITE_MS_PER_KIB;
    return over_round_trip(length > USB_COMMAND_MAX ? std::max(limit, USB_IMAGE_WRITE_MIN_MS)
                                                    : limit);
}

void ResetUSBState() {
    CloseUSB();
    g_usb_device_index = 0;
    g_usb_attach_wait = 0;
    g_usb_transfer_timeout = 0;
    g_usb.no_device = false;
    g_usb.in_stalled = false;
    g_usb.failure_code = 0;
    g_usb.open_failure.clear();
    g_usb.open_failure_steps = "";
    g_usb.console_read_ended = false;
    g_usb.in_halt_cleared = false;
    g_usb.console_packet.clear();
    g_usb.console_characters.clear();
    g_usb.word_filled = 0;
    g_usb.word_character = 0;
}

namespace {

constexpr int32_t USB_ATTACH_WAIT_S = 30;
constexpr int32_t USB_TRANSFER_TIMEOUT_MS = 50;
constexpr int32_t USB_WORD_TIMEOUT_MS = 50;
constexpr int32_t USB_KEY_TIMEOUT_MS = 50;
constexpr int HANDSHAKE_READS = 50;
constexpr uint32_t USB_READ_PIECE = 1024;
// A USB bulk word: the character, then three zero bytes.
constexpr uint32_t USB_WORD = 4;
// The console's characters of one read: at most one a word of its packet.
constexpr size_t CONSOLE_CHARACTERS_SIZE = 8192;

// Long writes go out as pieces that are whole multiples of the endpoint's packet size, so
// the packets on the wire are those of one transfer of the whole: full packets, then the
// one short packet.
constexpr uint32_t USB_WRITE_PIECE = 65536;
// Pieces queued at once (1 MiB): while the device takes one, the next ones wait on the bus,
// so the bus never stands idle between pieces, even where handing a piece to the system
// costs about as long as the bus takes to carry it (an emulated bus). The system's own
// limit for all programs' queued transfers together is 16 MiB by default.
constexpr uint32_t USB_WRITE_QUEUE = 16;

// Why a write failed, after how far it got: a board that stopped taking data, one that
// refused it (its endpoint halted), one that left the bus. The count is of the whole pieces
// the device confirmed (up to 64 KiB each): the board may have had more. A write that never
// began (no device held, no such pipe) has said so already.
void print_write_failure(uint32_t length) {
    const uint32_t moved = g_usb.write_moved;
    const uint32_t limit = g_usb.write_limit_ms;
    switch (g_usb.write_result) {
        case platform::USB_KIT_TIMEOUT:
            out_printf(
                "The USB board confirmed %u of %u bytes, then no more within the write's "
                "limit of %u.%u s: reset it into serial download mode and run again.\n",
                moved, length, limit / 1000, limit % 1000 / 100);
            break;
        case platform::USB_KIT_STALL:
            out_printf(
                "The USB board confirmed %u of %u bytes, then refused the rest (its endpoint "
                "stalled): reset it into serial download mode and run again.\n",
                moved, length);
            break;
        case platform::USB_KIT_NO_DEVICE:
            out_printf(
                "The USB board confirmed %u of %u bytes, then left the bus: check its cable "
                "and power, put it in serial download mode and run again.\n",
                moved, length);
            break;
        case platform::USB_KIT_OK:
            break;
        default:
            out_printf("The USB board confirmed %u of %u bytes, then the write failed: %s.\n",
                       moved, length, platform::error_text(g_usb.failure_code).c_str());
            break;
    }
}

int write_usb_bulk(const uint8_t *buffer, uint32_t length, uint32_t *written) {
    const uint32_t packet = USBWritePacketSize();
    uint32_t piece_size = length;
    if (packet > 0 && length > USB_WRITE_PIECE) {
        piece_size = USB_WRITE_PIECE >= packet ? USB_WRITE_PIECE / packet * packet : packet;
    }
    // The limit is the whole write's, however many pieces it takes.
    if (WriteUSBPieces(length, buffer, piece_size, USB_WRITE_QUEUE, usb_write_timeout_ms(length)) ==
        0) {
        *written = g_usb.write_moved;
        // The image's download says how far it got; a command's failure is the ROM
        // exchange's to report, with the system's code.
        if (length > USB_COMMAND_MAX) {
            print_write_failure(length);
        }
        return 0;
    }
    *written = length;
    return 1;
}

int read_usb_bulk(uint8_t *buffer, uint32_t length) {
    int result = 0;
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t piece = length - offset < USB_READ_PIECE ? length - offset : USB_READ_PIECE;
        if (ReadUSB(piece, buffer + offset, g_usb_transfer_timeout) == 0) {
            return 0;
        }
        offset += piece;
        result = 1;
    }
    return result;
}

// Why OpenUSB failed, on standard output; the steps that go with it, if any, on standard
// error at a terminal. After a line that asks to make sure the board is connected, a board
// that is on the bus after all is said to be.
void print_usb_open_failure(bool after_make_sure) {
    const char *why = USBOpenFailure();
    const bool present = std::strncmp(why, "USB device ", 11) == 0;
    out_printf("%s%s\n", after_make_sure && present ? CONNECTED_AFTER_ALL : "", why);
    const std::string steps = USBOpenFailureSteps();
    if (!steps.empty() && platform::stderr_is_terminal()) {
        platform::stderr_write(steps.data(), steps.size());
    }
}

// The attach wait's seconds: -wait-board's time left, else the usual wait.
int32_t attach_wait_s(const LinkRequest &request) {
    if (request.wait_board_s == 0) {
        return USB_ATTACH_WAIT_S;
    }
    if (!board_waited_for(request)) {
        return static_cast<int32_t>(request.wait_board_s);
    }
    const uint64_t now = platform::now_ms();
    const uint64_t left = request.board_deadline_ms > now ? request.board_deadline_ms - now : 0;
    return static_cast<int32_t>(std::max<uint64_t>(1, (left + 999) / 1000));
}

// Opens the board this run holds, or the first that comes when none is present yet (its
// lock taken as soon as it is there). False with the busy board's line in `busy` when
// another run holds it; false with `busy` empty when the open failed otherwise.
bool open_held_board(const LinkRequest &request, std::string *busy) {
    busy->clear();
    const USB_ID id = usb_id_row(g_usb_device_index);
    if (claim_usb_board(&id, 1, busy) == BoardClaim::busy) {
        return false;
    }
    // The attach wait is the wait for the board: -wait-board sets its length.
    SetUSBTimeouts(attach_wait_s(request), USB_TRANSFER_TIMEOUT_MS);
    if (OpenUSB() != 1) {
        busy_board_skipped(busy);
        return false;
    }
    if (claim_usb_board(&id, 1, busy) == BoardClaim::busy) {
        CloseUSB();  // another run took it first: it is theirs
        return false;
    }
    return true;
}

// The board is held: its bus's round trip, which the transfer reads' limit grows by as
// every other limit of the link does.
void note_round_trip(const LinkRequest &request) {
    const USB_ID id = usb_id_row(g_usb_device_index);
    round_trip_opened(request, platform::usb_board_place(id.vendor_id, id.product_id),
                      g_usb_attach_ctx.set_interface_ms);
    g_usb_transfer_timeout = over_round_trip(USB_TRANSFER_TIMEOUT_MS);
}

// Which of several boards was opened, for the person at the terminal (where the status
// line is shown, so not with -no-status): its bus path (as -list and -usb-path name it),
// when the kit can tell.
void print_opened_bus_path() {
    if (!progress::shown()) {
        return;
    }
    platform::UsbKitDeviceHandle device = g_usb_attach_ctx.device.load();
    platform::UsbKitDeviceInfo *info = nullptr;
    if (device == nullptr || platform::UsbKitGetDeviceInfo(device, &info) != platform::USB_KIT_OK) {
        return;
    }
    if (info->bus_path[0] != '\0') {
        platform::stderr_erase_shown_line();
        const std::string line =
            std::string("corvell: opened the USB board at bus path ") + info->bus_path + ".\n";
        platform::stderr_write(line.data(), line.size());
    }
    platform::UsbKitPutDeviceInfo(info);
}

bool open_usb_bulk(const LinkRequest &request) {
    SetUSBDeviceIndex(target_profile(g_target_type)->usb_id_row);
    std::string busy;
    bool opened = open_held_board(request, &busy);
    while (!opened && !busy.empty() && board_waited_for(request) && board_time_left(request)) {
        pause_for_board(request, "Waiting for the USB board another run holds");
        opened = open_held_board(request, &busy);
    }
    if (!opened) {
        out_printf(
            "OpenUSB() failed! Please make sure board connected and in serial download mode.\n");
        if (!busy.empty()) {
            out_printf("%s\n", busy.c_str());
        } else {
            print_usb_open_failure(true);
        }
        print_bus_path_note(request);
        return false;
    }
    note_round_trip(request);
    out_printf("OpenUSB() OK!\n");
    print_opened_bus_path();
    return true;
}

// The started image comes back within the usual attach wait, -wait-board or not, and
// answers the handshake word with the same word. An image started before this run
// (-console) is opened the same way, within -wait-board when given.
bool reconnect_usb_bulk(const LinkRequest &request) {
    SetUSBTimeouts(request.attach && request.wait_board_s != 0
                       ? static_cast<int32_t>(request.wait_board_s)
                       : USB_ATTACH_WAIT_S,
                   USB_TRANSFER_TIMEOUT_MS);
    if (request.attach) {
        SetUSBDeviceIndex(target_profile(g_target_type)->usb_id_row);
    }
    if (OpenUSB(true) != 1) {
        if (request.attach) {
            out_printf("Open the %s device failed.\n", request.target);
        } else {
            out_printf("Re-open the %s device failed.\n", request.target);
        }
        print_usb_open_failure(false);
        print_usbip_board_reason(false);
        if (request.attach) {
            print_bus_path_note(request);
        }
        return false;
    }
    note_round_trip(request);
    if (request.attach) {
        out_printf("Open the %s device.\n", request.target);
    } else {
        out_printf("Re-open the %s device.\n", request.target);
    }
    out_step_begins();
    uint8_t msg[4];
    put_le32(msg, g_usb_ids.handshake);
    WriteUSB(sizeof msg, msg, over_round_trip(USB_WORD_TIMEOUT_MS));
    std::memset(msg, 0, sizeof msg);
    // A word that came but was not the handshake's: the image answers, with another word.
    bool other_word = false;
    uint32_t other = 0;
    for (int i = 0; i < HANDSHAKE_READS; ++i) {
        show_link_status("Waiting for the started image's handshake: read %d of %d", i + 1,
                         HANDSHAKE_READS);
        std::memset(msg, 0, sizeof msg);
        const int got = read_usb_bulk(msg, sizeof msg);
        if (get_le32(msg) == g_usb_ids.handshake) {
            return true;
        }
        if (got != 0) {
            other_word = true;
            other = get_le32(msg);
        }
    }
    out_printf("USB: Handshake with board timeout.\n");
    if (other_word) {
        out_printf(
            "The started image sent 0x%08x but not the handshake word 0x%08x: its word may "
            "differ (a handshake line in an identifier file sets it, see corvell --help), or it "
            "is not the stress-test image for %s; reset the board and run again.\n",
            other, g_usb_ids.handshake, request.target);
    } else {
        out_printf(
            "The started image came back on the bus but never answered the handshake word "
            "0x%08x in %d reads: it may not be the stress-test image for %s (-image), or not "
            "have started; reset the board into serial download mode and run again.\n",
            g_usb_ids.handshake, HANDSHAKE_READS, request.target);
    }
    return false;
}

void close_usb_bulk() {
    CloseUSB();
}

void print_usb_loss(const char *start, const char *end) {
    if (USBInPipeStalled() == 1) {
        out_printf_mirrored(
            "%sLost the link: the USB device's IN endpoint stalled and stays stalled.%s\n", start,
            end);
    } else {
        out_printf_mirrored("%sLost the link: the USB device has gone from the bus.%s\n", start,
                            end);
    }
}

// One packet of the IN pipe, at least a word: a board that sends many words at once has
// them brought by one read.
void usb_console_begin() {
    const uint32_t packet = USBReadPacketSize();
    g_usb.console_packet.assign(packet > USB_WORD ? packet : USB_WORD, 0);
    g_usb.console_characters.assign(CONSOLE_CHARACTERS_SIZE, 0);
    g_usb.word_filled = 0;
    g_usb.word_character = 0;
}

// One USB bulk read: every whole word is one character, its first byte; a word the read
// brought only in part is finished by the next read.
ConsoleRead usb_console_read(platform::WaitHandle keys, uint32_t wait_ms) {
    ConsoleRead pass;
    uint32_t moved = 0;
    const int result =
        ReadUSBOrKey(g_usb.console_packet.data(),
                     static_cast<uint32_t>(g_usb.console_packet.size()), &moved, keys, wait_ms);
    if (result != 1) {
        pass.key = result == 2;
        pass.failed = result == 0;
        return pass;
    }
    size_t shown = 0;
    for (uint32_t i = 0; i < moved; ++i) {
        if (g_usb.word_filled == 0) {
            g_usb.word_character = g_usb.console_packet[i];
        }
        if (++g_usb.word_filled == USB_WORD) {
            g_usb.console_characters[shown++] = g_usb.word_character;
            g_usb.word_filled = 0;
        }
    }
    pass.received = moved > 0;
    pass.data = g_usb.console_characters.data();
    pass.length = shown;
    return pass;
}

// The key byte followed by three zero bytes.
void usb_console_key(uint8_t c) {
    uint8_t msg[USB_WORD] = {c, 0, 0, 0};
    WriteUSB(sizeof msg, msg, over_round_trip(USB_KEY_TIMEOUT_MS));
}

void usb_drain_at_esc(ConsoleShow show, void *context);

}  // namespace

const LinkOps USB_BULK_LINK = {
    .open = open_usb_bulk,
    .write = write_usb_bulk,
    .read = read_usb_bulk,
    .close = close_usb_bulk,
    .gone = USBDeviceGone,
    .failure_code = USBFailureCode,
    .print_loss = print_usb_loss,
    .console_begin = usb_console_begin,
    .console_read = usb_console_read,
    .console_key = usb_console_key,
    .drain_at_esc = usb_drain_at_esc,
    .console_end = CancelReadUSB,
    .leaves_bus_at_start = true,
    .reconnect = reconnect_usb_bulk,
    .older_schedule = true,
    .select_report = nullptr,
    .dcd_usb_valid = true,
    // The attach wait is the wait for the board: the query is asked once.
    .query_retry_begin = nullptr,
    .query_retry_ready = nullptr,
    .query_retry_end = nullptr,
    // The board's leaving the bus at the start is intended: not watched.
    .watch_line = nullptr,
    .reset = ResetUSBState,
};

namespace {

void usb_drain_at_esc(ConsoleShow show, void *context) {
    drain_by_quiet_reads(USB_BULK_LINK, show, context);
}

}  // namespace
