// The DDR script's way through the tool: the parser, the check of every address against
// the kind's ranges, and for the older pair the DCD table filled from the nodes and copied
// into an image.
//
// Input: byte 0 picks the kind (low bits) and the USB link (bit 7), byte 1 the image size
// around the end of the DCD area; the rest is the script.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/byte_order.h"
#include "common/shared_types.h"
#include "fuzz/fuzz_check.h"
#include "target/dcd_table.h"
#include "target/target_profile.h"
#include "utility/utility.h"

namespace {

constexpr TARGET_TYPE KINDS[] = {TARGET_KELB,  TARGET_KELA,  TARGET_KELV1,
                                 TARGET_KELV2, TARGET_KELV3, TARGET_KELV4};
constexpr uint32_t UNTOUCHED = 0xEEEEEEEE;
constexpr uint8_t IMAGE_FILL = 0x5C;

bool in_ranges(uint32_t address, const ADDR_RANGE_TABLE &table) {
    for (uint32_t i = 0; i < table.count; ++i) {
        if (table.ranges[i].start <= address && address <= table.ranges[i].end) {
            return true;
        }
    }
    return false;
}

// The DCD table of the current older kind and where it goes in the image.
struct TableArea {
    const uint8_t *table;
    size_t size;
    size_t offset;
};

TableArea table_area() {
    if (g_target_type == TARGET_KELB) {
        return {reinterpret_cast<const uint8_t *>(g_kelb_dcd_table), sizeof g_kelb_dcd_table,
                KELB_DCD_OFFSET};
    }
    return {reinterpret_cast<const uint8_t *>(g_kela_dcd_table), sizeof g_kela_dcd_table,
            KELA_DCD_OFFSET};
}

// Slot `i` of the current older kind's table holds `address` and `value`.
bool slot_holds(uint32_t i, uint32_t address, uint32_t value) {
    if (g_target_type == TARGET_KELB) {
        const DCD_PAIR &pair = g_kelb_dcd_table[i];
        return get_be32(pair.address) == address && get_be32(pair.value) == value;
    }
    const DCD_TRIPLE &triple = g_kela_dcd_table[i];
    return get_le32(triple.width) == 4 && get_le32(triple.address) == address &&
           get_le32(triple.value) == value;
}

void fill_and_patch(const DCD_NODE *nodes, uint32_t count, uint8_t size_byte) {
    const bool kelb = g_target_type == TARGET_KELB;
    const uint32_t flag_slot = kelb ? KELB_USB_FLAG_SLOT : KELA_USB_FLAG_SLOT;
    const uint32_t entries = kelb ? KELB_DCD_ENTRIES : KELA_DCD_ENTRIES;
    FUZZ_CHECK(count <= flag_slot);

    FUZZ_CHECK(reset_dcd_tables() == 0);
    fill_dcd_table(nodes, count, g_use_usb != 0);
    for (uint32_t i = 0; i < entries; ++i) {
        if (i < count) {
            FUZZ_CHECK(slot_holds(i, nodes[i].address, nodes[i].value));
        } else if (i == flag_slot && g_use_usb) {
            FUZZ_CHECK(slot_holds(i, kelb ? KELB_USB_FLAG_ADDRESS : KELA_USB_FLAG_ADDRESS,
                                  DCD_USB_FLAG_VALUE));
        } else {
            FUZZ_CHECK(
                slot_holds(i, kelb ? KELB_FILLER_ADDRESS : KELA_FILLER_ADDRESS, DCD_FILLER_VALUE));
        }
    }

    // An image from 32 bytes short of the area's end to 31 bytes past it, in a block of
    // exactly its size so that a write past its end shows.
    const TableArea area = table_area();
    const size_t end = dcd_area_end();
    FUZZ_CHECK(end == area.offset + area.size);
    const size_t size = end - 32 + (size_byte & 63);
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    std::memset(image.get(), IMAGE_FILL, size);
    const int patched = patch_image_dcd(image.get(), size);
    FUZZ_CHECK(patched == (size < end ? -1 : 0));
    for (size_t i = 0; i < size; ++i) {
        const bool in_area = patched == 0 && i >= area.offset && i < end;
        FUZZ_CHECK(image[i] == (in_area ? area.table[i - area.offset] : IMAGE_FILL));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzing::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    g_target_type = KINDS[(data[0] & 0x7F) % (sizeof KINDS / sizeof KINDS[0])];
    g_use_usb = (data[0] & 0x80) != 0 || !is_older_target(g_target_type) ? 1 : 0;
    const uint8_t size_byte = data[1];
    // The script in a block of its own size, read as the tool reads a file.
    std::vector<char> script(data + 2, data + size);
    FILE *file =
        script.empty() ? std::fopen("/dev/null", "r") : fmemopen(script.data(), script.size(), "r");
    FUZZ_CHECK(file != nullptr);

    const TARGET_PROFILE *profile = target_profile(g_target_type);
    FUZZ_CHECK(profile != nullptr && profile->ranges != nullptr);
    const uint32_t limit = profile->node_limit;
    // One spare node past the limit, which the parser must leave alone.
    std::vector<DCD_NODE> nodes(limit + 1, DCD_NODE{UNTOUCHED, UNTOUCHED});
    uint32_t count = limit;
    const int parsed = parse_ddr_script(file, nodes.data(), &count);
    std::fclose(file);
    FUZZ_CHECK(parsed == 0 || parsed == -1);
    FUZZ_CHECK(nodes[limit].address == UNTOUCHED && nodes[limit].value == UNTOUCHED);
    if (parsed != 0) {
        FUZZ_CHECK(count == limit);
        return 0;
    }
    FUZZ_CHECK(count <= limit);

    bool all_in_ranges = true;
    for (uint32_t i = 0; i < count; ++i) {
        all_in_ranges = all_in_ranges && in_ranges(nodes[i].address, *profile->ranges);
    }
    const int checked =
        check_dcd_addresses(nodes.data(), count, profile->ranges->count, profile->ranges->ranges);
    FUZZ_CHECK(checked == (all_in_ranges ? 0 : -1));
    if (checked == 0 && is_older_target(g_target_type)) {
        fill_and_patch(nodes.data(), count, size_byte);
    }
    return 0;
}
