// The round trip of the bus the USB board is on, which every USB time limit of the bulk and
// HID links grows by (the command and key writes, the transfer reads, the report writes and
// reads, the handshake's): -link-delay's value on any bus (for a remote transport the
// system does not show); else, on a bus a network carries (USB/IP: the bus's host
// controller is vhci_hcd), the time of the first exchange with the board, measured at each
// open; else 0, and the limits are exactly the local ones.
#pragma once

#include <cstdint>

#include "platform/usb_bus_place.h"

struct LinkRequest;

// At each open of a USB link, once the board is held at `place`
// (platform::usb_board_place): keeps the place and the round trip, `first_exchange_ms`
// being what the open's first exchanges with the board took (a control transfer; over HID,
// the system's driver let go and the report descriptor read).
void round_trip_opened(const LinkRequest &request, const platform::UsbBusPlace &place,
                       uint32_t first_exchange_ms);

// The round trip in force (0 on a local bus without -link-delay), and `limit_ms` grown by it.
uint32_t link_round_trip_ms();
uint32_t over_round_trip(uint32_t limit_ms);
int32_t over_round_trip(int32_t limit_ms);

// Where the board was at the last open.
const platform::UsbBusPlace &board_place();

// After the lines of a board lost over USB/IP (it did not come back after the start, or
// went in the console): where it was and what the board's machine and this one must do,
// a line handed to the failure mirror at once when `mirrored`. Nothing for a board on
// another bus.
void print_usbip_board_reason(bool mirrored);

// Forgets the round trip and the place: a fresh state, as at the start.
void ResetRoundTripState();
