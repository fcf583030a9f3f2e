// The USB identifiers and greeting values in force: the target profiles' values, changed
// without a rebuild by override entries read from the system's and then the user's
// identifier file (their places are the platform's), then the environment variable
// CORVELL_IDS (entries separated by ';'), later ones winning. One entry a line:
//     kelb 0x1234:0x0056      kela, kelv1 .. kelv4 likewise (vendor:product; 1234:0056
//                             too)
//     handshake 0x5AA5C33C    start-byte 0xA5        # starts a comment
#pragma once

#include <cstdint>
#include <string>

#include "target/target_profile.h"

struct USB_IDS {
    USB_ID kelb;
    USB_ID kela;
    USB_ID kelv[4];  // kelv1 .. kelv4
    uint32_t handshake;
    uint8_t start_byte;
};

// The values of target/target_profile.h.
USB_IDS default_usb_ids();

// The values in force; the defaults until load_usb_id_overrides (app/usb_id_files.h)
// changes them.
extern USB_IDS g_usb_ids;

// The identifiers of `kind` in force (kelb, kela or a kelv variant).
USB_ID usb_id_of(TARGET_TYPE kind);
// Row `row` of USB_ID_TABLE with the kelb and kela rows as in force.
USB_ID usb_id_row(int row);

// Applies one entry (blank and comment-only entries change nothing). false with what is
// wrong in `error`.
bool apply_usb_id_entry(const std::string &entry, USB_IDS *ids, std::string *error);

// Applies every line of `text` from `source`; false with "SOURCE line N: what is wrong"
// (or "SOURCE entry N: ..." when `entries_by_semicolon`) in `error`.
bool apply_usb_id_text(const std::string &text, const std::string &source,
                       bool entries_by_semicolon, USB_IDS *ids, std::string *error);
