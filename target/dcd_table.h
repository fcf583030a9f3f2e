// Valid address ranges per target kind, the older pair's DCD tables (the register writes
// the boot ROM performs before it runs the image) and the copy of a table into the
// stress-test image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/shared_types.h"

struct ADDR_RANGE {
    uint32_t start;  // inclusive
    uint32_t end;    // inclusive
};

struct ADDR_RANGE_TABLE {
    uint32_t count;
    const ADDR_RANGE *ranges;
};

extern const ADDR_RANGE_TABLE g_kelb_range_table;
extern const ADDR_RANGE_TABLE g_kela_range_table;
extern const ADDR_RANGE_TABLE g_kelv1_range_table;
extern const ADDR_RANGE_TABLE g_kelv2_range_table;
extern const ADDR_RANGE_TABLE g_kelv3_range_table;
extern const ADDR_RANGE_TABLE g_kelv4_range_table;

// kelb entry: address then value, each big-endian, exactly as in the image.
struct DCD_PAIR {
    uint8_t address[4];
    uint8_t value[4];
};

// kela entry: width (always 4), address, value, each little-endian, exactly as in the image.
struct DCD_TRIPLE {
    uint8_t width[4];
    uint8_t address[4];
    uint8_t value[4];
};

static_assert(sizeof(DCD_PAIR) == 8 && sizeof(DCD_TRIPLE) == 12, "packed DCD entries");

constexpr uint32_t KELB_DCD_ENTRIES = 200;
constexpr uint32_t KELA_DCD_ENTRIES = 136;
constexpr uint32_t KELB_USB_FLAG_SLOT = 192;
constexpr uint32_t KELA_USB_FLAG_SLOT = 128;
constexpr size_t KELB_DCD_OFFSET = 52;  // bytes 52..1651 of the kelb image
constexpr size_t KELA_DCD_OFFSET = 36;  // bytes 36..1667 of the kela image

constexpr uint32_t DCD_FILLER_VALUE = 0xDEADC0DE;
constexpr uint32_t DCD_USB_FLAG_VALUE = 0x55AA55AA;
constexpr uint32_t KELB_FILLER_ADDRESS = 0xF801DC00;
constexpr uint32_t KELB_USB_FLAG_ADDRESS = 0xF801DC10;
constexpr uint32_t KELA_FILLER_ADDRESS = 0x1FFFDC00;
constexpr uint32_t KELA_USB_FLAG_ADDRESS = 0x1FFFDC10;

extern DCD_PAIR g_kelb_dcd_table[KELB_DCD_ENTRIES];
extern DCD_TRIPLE g_kela_dcd_table[KELA_DCD_ENTRIES];

// 0 when start <= address <= end for one of the ranges, else -1.
int addr_in_ranges(uint32_t address, uint32_t range_count, const ADDR_RANGE *ranges);

// 0 when every node's address lies in a range; at the first that does not, prints its
// line and returns -1.
int check_dcd_addresses(const DCD_NODE *dcd_nodes, uint32_t node_count, uint32_t range_count,
                        const ADDR_RANGE *ranges);

// Sets every entry of both tables to its filler. Returns 0.
int reset_dcd_tables();

// Writes node i into slot i of the current older kind's table, then the USB valid flag
// when `usb_valid_flag` (the bring-up passes whether the USB bulk link is in use).
// `node_count` is within the kind's node limit.
void fill_dcd_table(const DCD_NODE *dcd_nodes, uint32_t node_count, bool usb_valid_flag);

// End of the current older kind's DCD area in its image (0 for other kinds).
size_t dcd_area_end();

// Copies the current older kind's table over the image's DCD area. An image that ends
// before the area is refused with a message and left untouched: returns -1, else 0.
int patch_image_dcd(uint8_t *image, size_t image_size);
