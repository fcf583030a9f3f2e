// The routed link: write, read and close go to the serial, HID or USB bulk link, chosen at
// every call from g_target_type and g_use_usb by link_in_use(). Everything here runs on the
// calling thread and is safe on a closed link: a write or read then fails as below, a close
// does nothing.
#pragma once

#include <cstdint>

enum class LinkKind { serial, usb_bulk, hid };

// The link the run uses: for the older pair the USB bulk link when g_use_usb is 1, else the
// serial port; for every other kind the HID link. Worked out afresh at every call, so a
// change of the kind after the HID open counts at once. The only place that decides it.
LinkKind link_in_use();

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

// The time limit of one USB bulk write of `length` bytes, all its pieces together: 50 ms,
// and 2 ms more for every whole KiB, so that the write fits a full-speed bus with a wide
// margin; at least 1 s for a write longer than 512 bytes (an image, not a command).
int32_t usb_write_timeout_ms(uint32_t length);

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
