/*
 * Holds the record of each target kind and the lookups over them. The lookups walk k_profiles from
 * the start, by kind or by name, and report a miss as null or TARGET_NONE. Those behind the "-t"
 * option also leave out the later variants, so the names accepted and the names listed come from
 * the same table. Results point into static constants, so callers free nothing.
 */
#include "target/target_profile.h"

#include <cstring>

TARGET_TYPE g_target_type = TARGET_NONE;

// Position matters: USB_ID_ROW_KELA and USB_ID_ROW_KELB index this array, so a row inserted ahead
// of them would shift both.
const USB_ID USB_ID_TABLE[USB_ID_TABLE_ROWS] = {
    {ROM_USB_VENDOR_ID, 0x0100}, {ROM_USB_VENDOR_ID, 0x0101}, {ROM_USB_VENDOR_ID, 0x0102},
    {ROM_USB_VENDOR_ID, 0x0103}, {ROM_USB_VENDOR_ID, 0x0104}, {ROM_USB_VENDOR_ID, 0x0105},
    {ROM_USB_VENDOR_ID, 0x0106}, {ROM_USB_VENDOR_ID, 0x0107}, {ROM_USB_VENDOR_ID, 0x0108},
    {ROM_USB_VENDOR_ID, 0x0109}, {ROM_USB_VENDOR_ID, 0x010A}, {ROM_USB_VENDOR_ID, 0x010B},
    {ROM_USB_VENDOR_ID, 0x0112},  // row 12: kela
    {ROM_USB_VENDOR_ID, 0x0113},  // row 13: kelb
};

namespace {

// Kept in TARGET_TYPE order because target_profiles() promises it; target_profile() itself
// compares `kind`.
const TARGET_PROFILE k_profiles[] = {
    {TARGET_KELB, "kelb", 192, &g_kelb_range_table, "boot--info-test-kelb.bin", 0xF8006000,
     USB_ID_ROW_KELB, 0, nullptr},
    {TARGET_KELA, "kela", 128, &g_kela_range_table, "boot--info-test-kela.bin", 0x1FFE6000,
     USB_ID_ROW_KELA, 0, nullptr},
    {TARGET_KELV, "kelv", 0, nullptr, nullptr, 0, -1, 0, nullptr},
    {TARGET_KELV1, "kelv1", 512, &g_kelv1_range_table, "boot--info-test-kelv1.bin",
     KELV_LOAD_ADDRESS, -1, HID_PRODUCT_ID_KELV1, "KELV1 opened.\n"},
    {TARGET_KELV2, "kelv2", 512, &g_kelv2_range_table, "boot--info-test-kelv2.bin",
     KELV_LOAD_ADDRESS, -1, HID_PRODUCT_ID_KELV2, "KELV2 opened.\n"},
    {TARGET_KELV3, "kelv3", 512, &g_kelv3_range_table, "boot--info-test-kelv3.bin",
     KELV_LOAD_ADDRESS, -1, HID_PRODUCT_ID_KELV3, "KELV3 opened.\n"},
    {TARGET_KELV4, "kelv4", 512, &g_kelv4_range_table, "boot--info-test-kelv4.bin",
     KELV_LOAD_ADDRESS, -1, HID_PRODUCT_ID_KELV4, "KELV4 opened.\n"},
};

}  // namespace

const TARGET_PROFILE *target_profile(TARGET_TYPE kind) {
    for (const TARGET_PROFILE &profile : k_profiles) {
        if (profile.kind == kind) {
            return &profile;
        }
    }
    return nullptr;
}

std::span<const TARGET_PROFILE> target_profiles() {
    return k_profiles;
}

TARGET_TYPE target_kind_named(const char *name) {
    for (const TARGET_PROFILE &profile : k_profiles) {
        // The match is exact and case-sensitive, and `name` must not be null.
        if (std::strcmp(profile.option_name, name) == 0) {
            return profile.kind;
        }
    }
    return TARGET_NONE;
}

TARGET_TYPE target_kind_of_option(const char *name) {
    const TARGET_TYPE kind = target_kind_named(name);
    // "kelv2" is found but turned into TARGET_NONE. A miss is already TARGET_NONE, which lies
    // outside the variants, and passes through.
    return is_later_variant(kind) ? TARGET_NONE : kind;
}

std::string target_option_names(const char *separator) {
    std::string names;
    for (const TARGET_PROFILE &profile : k_profiles) {
        if (!is_later_variant(profile.kind)) {
            names += (names.empty() ? "" : separator) + std::string(profile.option_name);
        }
    }
    return names;
}
