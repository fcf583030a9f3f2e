/*
 * Keeps the USB identifiers and greeting values in force and lets text entries override the
 * built-in ones. apply_usb_id_text() cuts a text into entries and hands them to
 * apply_usb_id_entry(), which parses one and writes it into the USB_IDS its caller passes.
 * usb_id_of() and usb_id_row() look at g_usb_ids instead, so overrides made in another copy show
 * there only once it is assigned to the global.
 */
#include "target/usb_ids.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

USB_IDS default_usb_ids() {
    USB_IDS ids{};
    ids.kelb = USB_ID_TABLE[USB_ID_ROW_KELB];
    ids.kela = USB_ID_TABLE[USB_ID_ROW_KELA];
    for (int i = 0; i < 4; ++i) {
        // The profile is used without a null check because each of KELV_VARIANTS has a record; a
        // variant added without one would dereference null here.
        ids.kelv[i] = {ROM_USB_VENDOR_ID, target_profile(KELV_VARIANTS[i])->hid_product_id};
    }
    ids.handshake = USB_HANDSHAKE_WORD;
    ids.start_byte = HID_START_BYTE;
    return ids;
}

// Filled during static initialisation, which works because the tables it reads in another source
// file are constant-initialised. Giving them a runtime initialiser would make this depend on
// initialisation order.
USB_IDS g_usb_ids = default_usb_ids();

namespace {

// Where `ids` keeps the identifiers of `kind`; null for a kind without its own (kelv).
USB_ID *usb_id_slot(USB_IDS *ids, TARGET_TYPE kind) {
    switch (kind) {
        case TARGET_KELB:
            return &ids->kelb;
        case TARGET_KELA:
            return &ids->kela;
        default:
            // kelv2 gives 4 - 3 = index 1. This needs the variants' enumerators to be consecutive
            // and in the order of KELV_VARIANTS, by which default_usb_ids() fills the array.
            return is_later_variant(kind) ? &ids->kelv[kind - TARGET_KELV1] : nullptr;
    }
}

// The names an identifier entry takes for a kind: "kelb, kela, kelv1 to kelv4".
std::string kind_names() {
    std::string names;
    for (const TARGET_PROFILE &profile : target_profiles()) {
        if (is_older_target(profile.kind)) {
            names += profile.option_name + std::string(", ");
        }
    }
    return names + target_profile(KELV_VARIANTS[0])->option_name + " to " +
           target_profile(KELV_VARIANTS[std::size(KELV_VARIANTS) - 1])->option_name;
}

}  // namespace

USB_ID usb_id_of(TARGET_TYPE kind) {
    const USB_ID *slot = usb_id_slot(&g_usb_ids, kind);
    // The 0:0 for a kind without a slot cannot be mistaken for an override, since
    // apply_usb_id_entry() refuses zeros.
    return slot != nullptr ? *slot : USB_ID{0, 0};
}

USB_ID usb_id_row(int row) {
    // The older pair's rows come from g_usb_ids so that overrides count. A row outside the table,
    // such as the -1 in the variants' profiles, ends as 0:0.
    if (row == USB_ID_ROW_KELB) {
        return g_usb_ids.kelb;
    }
    if (row == USB_ID_ROW_KELA) {
        return g_usb_ids.kela;
    }
    return row >= 0 && row < USB_ID_TABLE_ROWS ? USB_ID_TABLE[row] : USB_ID{0, 0};
}

namespace {

// "0x" (or "0X") and 1 to 8 hex digits, no more than `max`.
bool hex_value(const std::string &text, uint32_t max, uint32_t *out) {
    // The size test comes first so that indexing is valid; its upper limit of eight digits also
    // means the value fits 32 bits.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' ||
        (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    const char *end = text.data() + text.size();
    const std::from_chars_result parsed = std::from_chars(text.data() + 2, end, *out, 16);
    // from_chars stops at the first character that is no digit without reporting an error, so
    // "0x12g" is caught only by the test on `ptr`. *out may have changed even when the result is
    // false.
    return parsed.ec == std::errc() && parsed.ptr == end && *out <= max;
}

// One half of a vendor:product pair: a hex number as above, or 1 to 4 hex digits without
// the prefix, as -list and lsusb show them ("1234:0056").
bool id_value(const std::string &text, uint32_t *out) {
    // With the prefix, leading zeros are free: 0x00001234 passes. Without it, 01234 is refused for
    // its five characters.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return hex_value(text, 0xFFFF, out);
    }
    if (text.empty() || text.size() > 4) {
        return false;
    }
    const char *end = text.data() + text.size();
    const std::from_chars_result parsed = std::from_chars(text.data(), end, *out, 16);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

std::vector<std::string> words_of(const std::string &entry) {
    std::vector<std::string> words;
    // Without a '#', find() returns npos and the whole entry is kept. Blank or comment-only
    // entries yield no words, which the caller accepts as nothing to do.
    std::istringstream in(entry.substr(0, entry.find('#')));
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

bool apply_usb_id_entry(const std::string &entry, USB_IDS *ids, std::string *error) {
    const std::vector<std::string> words = words_of(entry);
    if (words.empty()) {
        return true;
    }
    const std::string &key = words[0];
    // The pair has to be written without spaces: "kelb 0x1234: 0x0056" makes three words and is
    // refused.
    if (words.size() != 2) {
        *error = "\"" + key + "\" takes one value";
        return false;
    }
    const std::string &value = words[1];
    uint32_t number = 0;
    if (key == "handshake") {
        if (!hex_value(value, 0xFFFFFFFFu, &number)) {
            *error = "the handshake word must be a hex number like 0x5AA5C33C";
            return false;
        }
        ids->handshake = number;
        return true;
    }
    if (key == "start-byte") {
        if (!hex_value(value, 0xFFu, &number)) {
            *error = "the start byte must be a hex number from 0x00 to 0xFF";
            return false;
        }
        ids->start_byte = static_cast<uint8_t>(number);
        return true;
    }
    // Looks up by target_kind_named() because the variants are allowed here. "kelv" is a known
    // kind but has no slot, so it is reported like a misspelt name.
    USB_ID *slot = usb_id_slot(ids, target_kind_named(key.c_str()));
    if (slot == nullptr) {
        *error = "unknown name \"" + key + "\" (" + kind_names() + ", handshake or start-byte)";
        return false;
    }
    const size_t colon = value.find(':');
    uint32_t vendor = 0;
    uint32_t product = 0;
    // The split is at the first colon; a second one lands in the product half and fails there.
    // Both halves are checked before the slot is written, so a refused pair changes nothing.
    if (colon == std::string::npos || !id_value(value.substr(0, colon), &vendor) ||
        !id_value(value.substr(colon + 1), &product) || vendor == 0 || product == 0) {
        *error = "\"" + value + "\" is no vendor:product pair like 0x1234:0x0056";
        return false;
    }
    *slot = {static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)};
    return true;
}

bool apply_usb_id_text(const std::string &text, const std::string &source,
                       bool entries_by_semicolon, USB_IDS *ids, std::string *error) {
    const char separator = entries_by_semicolon ? ';' : '\n';
    size_t number = 0;
    // With "a;b" the pieces start at 0 and 2, then `at` is 4 and the loop ends. After a trailing
    // separator `at` equals the size, giving one last empty entry that is accepted.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(separator, at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string entry = text.substr(at, end - at);
        if (!entry.empty() && entry.back() == '\r') {
            entry.pop_back();
        }
        // Blank and comment entries count too, so the number in a message matches the line in the
        // source text.
        ++number;
        std::string what;
        // Entries ahead of the refused one are already in `ids`; a caller that wants all or
        // nothing has to pass a copy.
        if (!apply_usb_id_entry(entry, ids, &what)) {
            *error = source + (entries_by_semicolon ? " entry " : " line ") +
                     std::to_string(number) + ": " + what;
            return false;
        }
        at = end + 1;
    }
    return true;
}
