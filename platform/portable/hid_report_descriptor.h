// Report lengths from a HID report descriptor, as the Windows HID stack reports them: for
// input and for output reports, one byte of report identifier plus the largest report of
// that kind (0 when there is none). Only the items that decide sizes are followed: Input
// and Output main items, the global Report Size, Report Count and Report ID, and Push/Pop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace platform::hid_descriptor {

struct ReportLengths {
    uint16_t input = 0;
    uint16_t output = 0;
    bool uses_report_ids = false;
    // Size in bytes of each output report by identifier (identifier byte not counted).
    std::map<uint8_t, uint32_t> output_bytes;
    // False for a descriptor that ends inside an item or has a report longer than a
    // length can say (65534 bytes and its identifier).
    bool valid = false;
};

ReportLengths parse(const uint8_t *data, size_t length);

}  // namespace platform::hid_descriptor
