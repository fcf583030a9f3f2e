// One board, one run: before a USB board (bulk or HID) is opened, the run takes the lock
// named for the board's bus path (platform/board_lock.h), and from then on the bus path
// check (platform/usb_bus_path.h) lets the USB kit and the HID search see only that board,
// the started image coming back at the same path included. A board another run holds is
// skipped before anything opens it, and named with its holder.
#pragma once

#include <cstddef>
#include <string>

#include "target/usb_ids.h"

enum class BoardClaim {
    held,  // this run holds a board now: only it is considered
    busy,  // every board present with these identifiers is held by another run
    none,  // none is present (or none could be locked): the open looks as before
};

// Takes the lock of the first board present with one of `ids` that -usb-path allows and no
// other run holds. busy: `busy_line` says which board is held and by whom.
BoardClaim claim_usb_board(const USB_ID *ids, size_t count, std::string *busy_line);

// The line for a board the bus path check skipped since the last clear_busy_skip because
// another run holds it; false when it skipped none.
bool busy_board_skipped(std::string *busy_line);
void clear_busy_skip();

// Lets go of the board at the run's end.
void release_usb_board();
