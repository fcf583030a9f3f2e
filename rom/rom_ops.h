// The exchanges with the boot ROM in serial download mode: security-mode query, register
// writes, file download, start, memory read. Each sends one command packet (rom/rom_cmd.h)
// over the link in use (link/device.h) and reads the ROM's 4-byte answer words; they never
// open or close a link. The older pair (serial or USB bulk) and the later family (HID: the
// command under HID_REPORT_COMMAND, data under HID_REPORT_DATA) answer differently, as
// below. A "mode word" is TAV_PRODUCT_ACK or TAV_DEVELOP_ACK. An answer that does not come
// reads as 0 and matches no word.
//
// Each returns 1 for success and 0 for failure. A failure prints its own line on standard
// output, after the link's own line where the write failed ("Write COM failed." over
// serial, "Write to HidKELV failed." over HID, none over USB bulk); the caller prints one
// more of its own.
#pragma once

#include <cstdint>

#include "common/shared_types.h"
#include "rom/rom_cmd.h"

// The security mode. Sends ROM_CMD_TAV_STATUS (older pair) or ROM_CMD_ERROR_STATUS (later
// family) and expects a mode word; the later family sends one more word after it, read and
// not looked at. 1 with PRODUCT or DEVELOP in *tav_type. 0 after "rom_check_tav: writing
// cmd to device failed and error code is N" (the failure's code) or "rom_check_tav:
// reading TAV ack failed 0x%08x" (the word that came), then why: nothing came within the
// read's limit, or a word no boot ROM sends (the board's echo of the query among them), so
// the board is not in download mode; *tav_type is then left as it was.
int rom_check_tav(TAV_TYPE *tav_type);

// What a security query that brought no mode met: the link's failure code when the query
// could not be written, else the word that came in place of a mode: whether any of it came
// at all, how long the query waited, and whether it was the query's own first word echoed.
struct TavFailure {
    bool write_failed;
    int error;
    uint32_t ack;
    bool silent = false;
    uint64_t waited_ms = 0;
    bool echo = false;
};
// rom_check_tav's exchange without its lines and without the wait's report, for a caller
// that asks again while it waits for a board to come up: 1 with the mode in *tav_type, 0
// with what went wrong in *why (nothing printed but the link's own line of a failed write).
int rom_ask_tav(TAV_TYPE *tav_type, TavFailure *why);
// The lines rom_check_tav prints for `why`.
void rom_report_tav_failure(const TavFailure &why);

// One 32-bit register write (ROM_CMD_WRITE_REG, 32-bit format). Expects a mode word, then
// WRITE_REG_ACK. 0 after "rom_write: writing to device failed", "rom_write: reading TAV
// ack failed 0x%08x" or "rom_write: reading CMD ack failed 0x%08x".
int rom_write(uint32_t address, uint32_t value);

// rom_write for each of the `count` nodes in order, stopping at the first that fails: 0
// after its line and "ROM Write failed, addr: 0x%08x" with that node's address. 1 once all
// went (also for a count of 0).
int rom_write_dcd(const DCD_NODE *nodes, int count);

// Downloads `size` bytes of `data` to `address` (ROM_CMD_WRITE_FILE with `file_type`),
// the download's progress reported (common/progress.h). Older pair: expects a mode word
// before the data and nothing after it. Later family: nothing before, a mode word and
// COMPLETE_ACK after. 0 after "rom_write_image: writing cmd to device failed",
// "rom_write_image: reading TAV ack failed 0x%08x", "rom_write_image: sending file
// failed" or, for the later family's last word, "rom_write: reading CMD ack failed 0x%08x".
int rom_write_image(const uint8_t *data, uint32_t size, uint32_t address, uint8_t file_type);

// Starts the image. Older pair: sends ROM_CMD_ERROR_STATUS and expects COMPLETE_ACK, which
// comes once the board has taken the whole image; later family: sends ROM_CMD_JUMP to
// KELV_LOAD_ADDRESS and expects a mode word. 0 after "rom_exec: writing cmd to device
// failed", "rom_exec: reading ERROR ack failed 0x%08x" (older pair) or "rom_jump: reading
// TAV ack failed 0x%08x" (later family).
int rom_exec();

// Reads `count` bytes of memory at `address` into `buffer` (ROM_CMD_READ_REG, 32-bit
// format). Expects a mode word, then the bytes themselves. 0 after "rom_write: writing to
// device failed" or "rom_read: reading TAV ack failed: 0x%08x"; otherwise the result of the
// data's read (ReadDevice), which prints nothing of its own.
int rom_read(uint32_t address, uint8_t *buffer, uint32_t count);
