// The routed link: write, read and close go to the serial, HID or USB bulk link, chosen at
// every call from g_target_type and g_use_usb by link_in_use(). What differs between the
// links is one table per link (LinkOps, each defined in its link's unit), which the
// bring-up, the console and the ROM operations ask through link_ops() instead of naming a
// link. Everything here runs on the calling thread and is safe on a closed link: a write or
// read then fails as below, a close does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wait.h"

enum class LinkKind { serial, usb_bulk, hid };

// The link the run uses: for the older pair the USB bulk link when g_use_usb is 1, else the
// serial port; for every other kind the HID link. Worked out afresh at every call, so a
// change of the kind after the HID open counts at once. The only place that decides it.
LinkKind link_in_use();

// What the command line gave for reaching the board.
struct LinkRequest {
    const char *target = nullptr;    // the -t value, as the reopen's lines name it
    const char *com_port = nullptr;  // -com: a port number or a device path
    const char *com_name = nullptr;  // -com as written ("COM05", "com5:"), for messages
    const char *usb_path = nullptr;  // -usb-path, named after a failed open
    const char *variant = nullptr;   // -variant: the only kelv variant looked for ("kelv2")
    uint32_t wait_board_s = 0;       // -wait-board; 0: none
    // -link-delay: the round trip of the board's bus in ms, which every USB time limit
    // grows by (link/round_trip.h); -1: not given.
    int32_t link_delay_ms = -1;
    // When that wait ends (platform::now_ms); 0: one try.
    uint64_t board_deadline_ms = 0;
    // -console: the board runs its image already, and the link's reconnect (for a link
    // whose board leaves the bus at the start) is the run's first reach of it.
    bool attach = false;
};

// -wait-board: the pause between two tries at the board (its port, its device, its answer).
constexpr uint32_t BOARD_RETRY_PAUSE_MS = 200;

// Whether the request waits for the board (-wait-board), and whether that wait has time left.
bool board_waited_for(const LinkRequest &request);
bool board_time_left(const LinkRequest &request);
// Between two tries at the board: the seconds left of its wait reported as `what`, then
// the pause.
void pause_for_board(const LinkRequest &request, const char *what);

// Begins the reason after a failed open's "Please make sure board connected ..." when the
// board is on the bus after all (present, but this user may not open it, or claimed).
constexpr char CONNECTED_AFTER_ALL[] = "The board is connected after all: ";

// After a failed USB open with -usb-path: only that path was looked at.
void print_bus_path_note(const LinkRequest &request);

// A step of a long wait of the link's own (a reconnect's tries), shown to a person as it is
// (common/progress.h); progress::wait_over() ends it.
void show_link_status(const char *format, ...) __attribute__((format(printf, 1, 2)));

// One console read's outcome: the board's characters, decoded (`data` valid until the next
// read), and why the wait ended.
struct ConsoleRead {
    bool key = false;       // the keyboard's handle woke the wait: a key may wait
    bool failed = false;    // the read failed: the link may have gone
    bool received = false;  // the board's bytes came
    const uint8_t *data = nullptr;
    size_t length = 0;
};
// The console's sink for characters read at ESC; false: read no more.
using ConsoleShow = bool (*)(void *context, const uint8_t *data, size_t length);

// Everything that differs between the links, one table each, defined in the link's own
// unit. A null operation is one the link does not have.
struct LinkOps {
    // Opens the link the request names; false after the failure's lines.
    bool (*open)(const LinkRequest &request);
    int (*write)(const uint8_t *buffer, uint32_t length, uint32_t *written);
    int (*read)(uint8_t *buffer, uint32_t length);
    void (*close)();
    int (*gone)();
    int (*failure_code)();
    // The lost-link line, between `start` and `end`.
    void (*print_loss)(const char *start, const char *end);

    // The console: its buffers made ready for the link as it is open now, one read waiting
    // together with the keyboard's handle (`keys`) up to `wait_ms`, a key's write, what is
    // shown at ESC of what the board had sent by then, and the end of a read left pending.
    void (*console_begin)();
    ConsoleRead (*console_read)(platform::WaitHandle keys, uint32_t wait_ms);
    void (*console_key)(uint8_t c);
    void (*drain_at_esc)(ConsoleShow show, void *context);
    void (*console_end)();

    // The board leaves the bus when the image starts, and the link is reached again and the
    // image greeted with `reconnect` (false after the failure's lines); with the request's
    // `attach` it reaches an image that was started before this run.
    bool leaves_bus_at_start;
    bool (*reconnect)(const LinkRequest &request);
    // The older pair's answer schedule (rather than the later family's).
    bool older_schedule;
    // Selects the report identifier of the writes that follow; null: the link has none.
    void (*select_report)(uint8_t id);
    // The flag of the DCD table that says the image came over USB.
    bool dcd_usb_valid;
    // With -wait-board the security query is asked again over this link: begin and end of
    // that wait, and before each try the link made ready (reopened when its line went,
    // what came meanwhile dropped): false when it cannot be asked now. Null: one try.
    void (*query_retry_begin)();
    bool (*query_retry_ready)();
    void (*query_retry_end)();
    // The waits after the start watch the line for a loss: waits up to `ms`, 1 when it
    // went. Null: a plain sleep.
    int (*watch_line)(uint32_t ms);
    // Closes the link and forgets everything its unit kept: a fresh state, as at the start.
    void (*reset)();
};

// The table of the link in use, and that of `kind`.
const LinkOps &link_ops();
const LinkOps &link_table(LinkKind kind);

// Closes every link and forgets all the links kept: a fresh state, as at the start (the
// routing, g_target_type and g_use_usb, is left as it is). The held board is let go.
void ResetLinkState();

// Lets go of the USB board the run held from its first open (link/board_claim.h), at the
// run's end: another run may take it now.
void ReleaseHeldBoard();

// The drain at ESC of a link whose reads bring what the board sent: reads until one brings
// nothing within a quiet time, all of them within a limit, so that ESC still ends the
// console at once for a person.
void drain_by_quiet_reads(const LinkOps &ops, ConsoleShow show, void *context);

// Sends `length` bytes. 1 when they went: over HID every report went (*written = length);
// over USB bulk every piece went within usb_write_timeout_ms(length) for the whole write
// (*written = length); over serial every byte went, in pieces that each kept moving within the
// port's limit (a slow line that moves completes). 0 on failure, after "Write to HidKELV
// failed." (HID) or "Write COM failed." and a line with how many bytes the port took before it
// failed or stopped taking them (serial, *written set to that); USB bulk prints nothing of its
// own (only the transfer's message for a pipe the device lacks) and leaves *written as it was.
int WriteDevice(const uint8_t *buffer, uint32_t length, uint32_t *written);

// Receives into `buffer`, printing nothing of its own. HID: one input report's payload, at
// most `length` bytes, within 1000 ms. USB bulk: pieces of at most 1024 bytes, each within
// g_usb_transfer_timeout, ending at the first piece that fails (0, the earlier pieces kept).
// Serial: 1 unless the port reports an error; the read ends when all came, after 1000 ms of
// silence once a byte came, or at its total limit, and bytes that did not come leave
// `buffer` as it was; a wait for the first byte is counted down (ReadUARTAnswer). 0 for a `length`
// of 0 on serial and USB bulk.
int ReadDevice(uint8_t *buffer, uint32_t length);

// The system's code of the last failed transfer of the link in use, as that link keeps it
// (UARTFailureCode, USBFailureCode, HIDFailureCode), for the reason after a failed write.
int LinkFailureCode();

// Closes the link in use, and only that one, through its unit's close.
void CloseDevice();

// Closes every link, whichever is in use (a close does nothing on a link that is not
// open): for the way out of a run that ends from deep inside, and for tests.
void CloseAllLinks();

// 1 once the link in use has gone for good: the serial line hung up or failing, the USB
// bulk or HID device gone from the bus, the USB bulk IN pipe stalled again right after its
// halt was cleared; 0 while it is there and when it is closed.
int LinkGone();
// When the link in use has gone: prints the line that says so, the first time only (on a
// line of its own: a line feed first unless `at_line_start`), and returns 1. Else 0.
// Closing the link starts afresh.
int ReportLinkLoss(bool at_line_start);
// Whether a lost link ends the run at once (a run that no person ends with ESC): its line
// then says only that the link was lost, not to press ESC. Off until set.
void SetLinkLossEndsRun(bool ends);
bool LinkLossEndsRun();
