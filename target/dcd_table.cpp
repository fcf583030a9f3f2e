#include "target/dcd_table.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/output.h"
#include "target/target_profile.h"

namespace {

// The last range takes in KELB_FILLER_ADDRESS and KELB_USB_FLAG_ADDRESS, so a script address there
// passes the check too.
constexpr std::array<ADDR_RANGE, 7> k_kelb_ranges = {{
    {0x53FD4000, 0x53FD7FFF},
    {0x63FDA000, 0x63FDAFFF},
    {0x53FA8000, 0x53FABFFF},
    {0x63FD9000, 0x63FD9FFF},
    {0x53F80000, 0x53F93FFF},
    {0x53FDC000, 0x53FE7FFF},
    {0xF801DC00, 0xF801DFFF},
}};

constexpr std::array<ADDR_RANGE, 6> k_kela_ranges = {{
    {0x73FD4000, 0x73FD7FFF},
    {0x83FDA000, 0x83FDAFFF},
    {0x73FA8000, 0x73FABFFF},
    {0x83FD9000, 0x83FD9FFF},
    {0x73F84000, 0x73F93FFF},
    {0x1FFFDC00, 0x1FFFEFFF},
}};

// The four variants have separate tables that start out equal.
constexpr std::array<ADDR_RANGE, 6> k_kelv_ranges = {{
    {0x020E0000, 0x020E3FFF},
    {0x020C4000, 0x020C7FFF},
    {0x021B0000, 0x021B7FFF},
    {0x00917000, 0x00937FF0},
    {0x08000000, 0x0FFEFFFF},
    {0x10000000, 0xFFFFFFFF},
}};
const std::array<ADDR_RANGE, 6> k_kelv1_ranges = k_kelv_ranges;
const std::array<ADDR_RANGE, 6> k_kelv2_ranges = k_kelv_ranges;
const std::array<ADDR_RANGE, 6> k_kelv3_ranges = k_kelv_ranges;
const std::array<ADDR_RANGE, 6> k_kelv4_ranges = k_kelv_ranges;

template <size_t N>
constexpr ADDR_RANGE_TABLE table_of(const std::array<ADDR_RANGE, N> &ranges) {
    // Only a pointer into `ranges` is kept, so the array must live as long as the table, as the
    // static ones above do.
    return {static_cast<uint32_t>(N), ranges.data()};
}

// In table order 0xF801DC00 is stored as F8 01 DC 00, while set_triple() stores 0x1FFFDC00 as 00
// DC FF 1F.
void set_pair(DCD_PAIR &pair, uint32_t address, uint32_t value) {
    put_be32(pair.address, address);
    put_be32(pair.value, value);
}

void set_triple(DCD_TRIPLE &triple, uint32_t address, uint32_t value) {
    put_le32(triple.width, 4);
    put_le32(triple.address, address);
    put_le32(triple.value, value);
}

}  // namespace

const ADDR_RANGE_TABLE g_kelb_range_table = table_of(k_kelb_ranges);
const ADDR_RANGE_TABLE g_kela_range_table = table_of(k_kela_ranges);
const ADDR_RANGE_TABLE g_kelv1_range_table = table_of(k_kelv1_ranges);
const ADDR_RANGE_TABLE g_kelv2_range_table = table_of(k_kelv2_ranges);
const ADDR_RANGE_TABLE g_kelv3_range_table = table_of(k_kelv3_ranges);
const ADDR_RANGE_TABLE g_kelv4_range_table = table_of(k_kelv4_ranges);

DCD_PAIR g_kelb_dcd_table[KELB_DCD_ENTRIES];
DCD_TRIPLE g_kela_dcd_table[KELA_DCD_ENTRIES];

int addr_in_ranges(uint32_t address, uint32_t range_count, const ADDR_RANGE *ranges) {
    for (uint32_t i = 0; i < range_count; ++i) {
        // Both ends count as inside. With a `range_count` of 0 the loop never runs, so no address
        // is accepted.
        if (ranges[i].start <= address && address <= ranges[i].end) {
            return 0;
        }
    }
    return -1;
}

int check_dcd_addresses(const DCD_NODE *dcd_nodes, uint32_t node_count, uint32_t range_count,
                        const ADDR_RANGE *ranges) {
    for (uint32_t i = 0; i < node_count; ++i) {
        if (addr_in_ranges(dcd_nodes[i].address, range_count, ranges) != 0) {
            out_printf("dcd address 0x%08x out of valid range.\n", dcd_nodes[i].address);
            return -1;
        }
    }
    return 0;
}

int reset_dcd_tables() {
    // Both tables are reset whatever g_target_type is, so this can run before the kind is chosen.
    for (DCD_PAIR &pair : g_kelb_dcd_table) {
        set_pair(pair, KELB_FILLER_ADDRESS, DCD_FILLER_VALUE);
    }
    for (DCD_TRIPLE &triple : g_kela_dcd_table) {
        set_triple(triple, KELA_FILLER_ADDRESS, DCD_FILLER_VALUE);
    }
    return 0;
}

void fill_dcd_table(const DCD_NODE *dcd_nodes, uint32_t node_count, bool usb_valid_flag) {
    if (g_target_type == TARGET_KELB) {
        // The bound keeps nodes off the flag's slot: 192 nodes fill slots 0 to 191, slot 192 is
        // for the flag, and 193 to 199 keep their filler.
        for (uint32_t i = 0; i < node_count && i < KELB_USB_FLAG_SLOT; ++i) {
            set_pair(g_kelb_dcd_table[i], dcd_nodes[i].address, dcd_nodes[i].value);
        }
        if (usb_valid_flag) {
            set_pair(g_kelb_dcd_table[KELB_USB_FLAG_SLOT], KELB_USB_FLAG_ADDRESS,
                     DCD_USB_FLAG_VALUE);
            out_printf("USB valid flag for kelb set.\n");
        }
    } else if (g_target_type == TARGET_KELA) {
        // As for kelb, with nodes in slots 0 to 127, the flag in 128 and filler left in 129 to
        // 135.
        for (uint32_t i = 0; i < node_count && i < KELA_USB_FLAG_SLOT; ++i) {
            set_triple(g_kela_dcd_table[i], dcd_nodes[i].address, dcd_nodes[i].value);
        }
        if (usb_valid_flag) {
            set_triple(g_kela_dcd_table[KELA_USB_FLAG_SLOT], KELA_USB_FLAG_ADDRESS,
                       DCD_USB_FLAG_VALUE);
        }
    }
}

size_t dcd_area_end() {
    if (g_target_type == TARGET_KELB) {
        // One past the last byte: 52 + 200 * 8 = 1652 for kelb, and 36 + 136 * 12 = 1668 for kela.
        return KELB_DCD_OFFSET + sizeof(g_kelb_dcd_table);
    }
    if (g_target_type == TARGET_KELA) {
        return KELA_DCD_OFFSET + sizeof(g_kela_dcd_table);
    }
    return 0;
}

int patch_image_dcd(uint8_t *image, size_t image_size) {
    const size_t end = dcd_area_end();
    if (end == 0) {
        return 0;
    }
    if (image == nullptr || image_size < end) {
        out_printf("The image is %zu byte%s long, but its DCD area ends at byte %zu.\n", image_size,
                   image_size == 1 ? "" : "s", end);
        return -1;
    }
    if (g_target_type == TARGET_KELB) {
        std::memcpy(image + KELB_DCD_OFFSET, g_kelb_dcd_table, sizeof(g_kelb_dcd_table));
    } else {
        std::memcpy(image + KELA_DCD_OFFSET, g_kela_dcd_table, sizeof(g_kela_dcd_table));
    }
    return 0;
}
