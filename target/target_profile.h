// The target kinds and everything that differs from one kind to the next: links, USB
// identification, script node limit, valid address ranges, stress-test image and load
// address. One table of records holds the per-kind values; the simulator uses the same
// definitions so that both ends agree on identifiers and greeting words.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "target/dcd_table.h"

enum TARGET_TYPE : int32_t {
    TARGET_KELB = 0,
    TARGET_KELA = 1,
    TARGET_KELV = 2,
    TARGET_KELV1 = 3,
    TARGET_KELV2 = 4,
    TARGET_KELV3 = 5,
    TARGET_KELV4 = 6,
};

// The value of g_target_type before the target option is applied.
constexpr TARGET_TYPE TARGET_NONE = static_cast<TARGET_TYPE>(-1);

extern TARGET_TYPE g_target_type;

// True for the older pair (kelb, kela): serial or USB bulk, nodes in the image's DCD table.
inline bool is_older_target(TARGET_TYPE kind) {
    return kind == TARGET_KELB || kind == TARGET_KELA;
}

// True for the four later-family variants: HID, nodes written as registers.
inline bool is_later_variant(TARGET_TYPE kind) {
    return kind >= TARGET_KELV1 && kind <= TARGET_KELV4;
}

// USB identification. The boot ROMs of the boards answer to these values.
constexpr uint16_t ROM_USB_VENDOR_ID = 0xC0E1;
constexpr uint16_t HID_PRODUCT_ID_KELV1 = 0x0141;
constexpr uint16_t HID_PRODUCT_ID_KELV2 = 0x0142;
constexpr uint16_t HID_PRODUCT_ID_KELV3 = 0x0143;
constexpr uint16_t HID_PRODUCT_ID_KELV4 = 0x0144;

struct USB_ID {
    uint16_t vendor_id;
    uint16_t product_id;
};
constexpr int USB_ID_TABLE_ROWS = 14;
// Rows 0 to 11 name the maker's other boards; only rows 12 (kela) and 13 (kelb) are used.
extern const USB_ID USB_ID_TABLE[USB_ID_TABLE_ROWS];
constexpr int USB_ID_ROW_KELA = 12;
constexpr int USB_ID_ROW_KELB = 13;

// Greeting of the started stress-test image after the reconnect: the word goes out over
// USB bulk (little-endian) and comes back; the byte goes out as a HID data report.
constexpr uint32_t USB_HANDSHAKE_WORD = 0x5AA5C33C;
constexpr uint8_t HID_START_BYTE = 0xA5;

// The later family's load address, also the address of its jump command.
constexpr uint32_t KELV_LOAD_ADDRESS = 0x00917000;

struct TARGET_PROFILE {
    TARGET_TYPE kind;
    // The kind's name wherever a person reads or writes it: the "-t" value of kelb, kela
    // and kelv; the variants' names (kelv1 ..) in -list, the identifier overrides and the
    // simulator. The only place the names are spelled.
    const char *option_name;
    uint32_t node_limit;             // largest number of setmem lines, 0 for TARGET_KELV
    const ADDR_RANGE_TABLE *ranges;  // valid addresses, null for TARGET_KELV
    const char *image_file;          // stress-test image in the current directory
    uint32_t load_address;           // where the image is downloaded
    int usb_id_row;                  // USB_ID_TABLE row (older pair), else -1
    uint16_t hid_product_id;         // HID product identifier (variants), else 0
    const char *opened_message;      // printed when the variant's HID open succeeds
};

// The profile of `kind`, or null for a value that is no kind.
const TARGET_PROFILE *target_profile(TARGET_TYPE kind);

// Every kind's profile, in the order of TARGET_TYPE.
std::span<const TARGET_PROFILE> target_profiles();

// The kind whose option_name is `name`, variants included, or TARGET_NONE.
TARGET_TYPE target_kind_named(const char *name);
// The kind "-t" takes by the name `name` (kelb, kela, kelv; the variants are found by the
// bring-up, not named), or TARGET_NONE.
TARGET_TYPE target_kind_of_option(const char *name);
// The names "-t" takes, in table order, joined by `separator` ("kelb/kela/kelv").
std::string target_option_names(const char *separator);

// The later-family variants in the order in which they are tried.
constexpr TARGET_TYPE KELV_VARIANTS[4] = {TARGET_KELV1, TARGET_KELV2, TARGET_KELV3, TARGET_KELV4};
