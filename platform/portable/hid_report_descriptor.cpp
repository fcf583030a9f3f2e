// Report-descriptor parsing: see the header.
#include "platform/portable/hid_report_descriptor.h"

#include <vector>

namespace platform::hid_descriptor {

ReportLengths parse(const uint8_t *data, size_t length) {
    struct Globals {
        uint32_t report_size = 0;
        uint32_t report_count = 0;
        uint8_t report_id = 0;
    };
    ReportLengths result;
    Globals globals;
    std::vector<Globals> stack;
    std::map<uint8_t, uint32_t> input_bits;
    std::map<uint8_t, uint32_t> output_bits;

    size_t at = 0;
    while (at < length) {
        const uint8_t prefix = data[at];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (at + 2 >= length) {
                return result;
            }
            at += 3 + data[at + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (at + 1 + size > length) {
            return result;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            value |= static_cast<uint32_t>(data[at + 1 + i]) << (8 * i);
        }
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == 0) {  // main
            const uint32_t bits = globals.report_size * globals.report_count;
            if (tag == 0x8) {
                input_bits[globals.report_id] += bits;
            } else if (tag == 0x9) {
                output_bits[globals.report_id] += bits;
            }
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x7:
                    globals.report_size = value;
                    break;
                case 0x8:
                    globals.report_id = static_cast<uint8_t>(value);
                    result.uses_report_ids = true;
                    break;
                case 0x9:
                    globals.report_count = value;
                    break;
                case 0xA:
                    stack.push_back(globals);
                    break;
                case 0xB:
                    if (!stack.empty()) {
                        globals = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        }
        at += 1 + size;
    }
    auto longest = [](const std::map<uint8_t, uint32_t> &bits) -> uint16_t {
        uint32_t best = 0;
        for (const auto &entry : bits) {
            best = entry.second > best ? entry.second : best;
        }
        return best == 0 ? 0 : static_cast<uint16_t>((best + 7) / 8 + 1);
    };
    result.input = longest(input_bits);
    result.output = longest(output_bits);
    for (const auto &entry : output_bits) {
        result.output_bytes[entry.first] = (entry.second + 7) / 8;
    }
    result.valid = true;
    return result;
}

}  // namespace platform::hid_descriptor
