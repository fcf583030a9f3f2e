// Report-descriptor parsing: see the header.
#include "platform/portable/hid_report_descriptor.h"

#include <vector>

namespace platform::hid_descriptor {

namespace {

// The longest report a length can describe: 65535 bytes with its identifier byte. Sums are
// held at one past it, so that no run of items wraps them round to a small size.
constexpr uint64_t MAX_REPORT_BITS = 65534ull * 8;

// The stored sum never exceeds 524273 and a product of two 32-bit values leaves more room than
// that below 2^64, so the addition cannot wrap before it is compared.
void add_bits(std::map<uint8_t, uint64_t> &reports, uint8_t id, uint64_t bits) {
    uint64_t &sum = reports[id];
    sum = sum + bits > MAX_REPORT_BITS ? MAX_REPORT_BITS + 1 : sum + bits;
}

}  // namespace

// Walks the items once, adding up bits per report identifier, and turns the sums into bytes at the
// end. An early return leaves `valid` false and the lengths 0, though `uses_report_ids` may
// already be set.
ReportLengths parse(const uint8_t *data, size_t length) {
    struct Globals {
        uint32_t report_size = 0;
        uint32_t report_count = 0;
        uint8_t report_id = 0;
    };
    ReportLengths result;
    Globals globals;
    std::vector<Globals> stack;
    std::map<uint8_t, uint64_t> input_bits;
    std::map<uint8_t, uint64_t> output_bits;

    size_t at = 0;
    while (at < length) {
        const uint8_t prefix = data[at];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            // The first test must come first: it keeps the read of the size byte inside the data.
            // A size byte of 2 makes an item of 5 bytes.
            if (at + 2 >= length || at + 3 + data[at + 1] > length) {
                return result;
            }
            at += 3 + data[at + 1];
            continue;
        }
        // The low two bits give the data size, where 3 stands for 4 bytes. Prefix 0x95 splits into
        // size 1, type 1 and tag 9, a Report Count.
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (at + 1 + size > length) {
            return result;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            // Data bytes come lowest first, so 0x00 0x01 reads as 256.
            value |= static_cast<uint32_t>(data[at + 1 + i]) << (8 * i);
        }
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == 0) {  // main
            // Widened before multiplying, since the product of two 32-bit values can overflow 32
            // bits.
            const uint64_t bits = uint64_t{globals.report_size} * globals.report_count;
            if (tag == 0x8) {
                add_bits(input_bits, globals.report_id, bits);
            } else if (tag == 0x9) {
                add_bits(output_bits, globals.report_id, bits);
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
                    // Saves size, count and identifier together; a Pop with nothing saved changes
                    // nothing.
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
    auto longest = [](const std::map<uint8_t, uint64_t> &bits) -> uint64_t {
        uint64_t best = 0;
        for (const auto &entry : bits) {
            best = entry.second > best ? entry.second : best;
        }
        return best;
    };
    const uint64_t input = longest(input_bits);
    const uint64_t output = longest(output_bits);
    if (input > MAX_REPORT_BITS || output > MAX_REPORT_BITS) {
        return result;  // a report no length can describe: not a device to open
    }
    // Bits round up to whole bytes, then the identifier byte is added, even when the descriptor
    // uses none: 8 x 64 = 512 bits gives 65, and 12 bits gives 3. The limit checked above makes
    // the largest result 65535, which just fits.
    result.input = input == 0 ? 0 : static_cast<uint16_t>((input + 7) / 8 + 1);
    result.output = output == 0 ? 0 : static_cast<uint16_t>((output + 7) / 8 + 1);
    for (const auto &entry : output_bits) {
        // Output without a Report ID is entered under 0.
        result.output_bytes[entry.first] = static_cast<uint32_t>((entry.second + 7) / 8);
    }
    result.valid = true;
    return result;
}

}  // namespace platform::hid_descriptor
