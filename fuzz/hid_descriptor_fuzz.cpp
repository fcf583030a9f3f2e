// The HID report-descriptor parser, which reads whatever a device sends as its report
// descriptor.
//
// Input: the descriptor.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/portable/hid_report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::hid_descriptor::parse;
    const auto lengths = parse(data, size);
    if (!lengths.valid) {
        return 0;
    }
    // A length is one identifier byte plus the largest report, or 0 when there is none.
    FUZZ_CHECK(lengths.input != 1 && lengths.output != 1);
    uint64_t largest_output = 0;
    for (const auto &entry : lengths.output_bytes) {
        FUZZ_CHECK(lengths.uses_report_ids || entry.first == 0);
        largest_output = entry.second > largest_output ? entry.second : largest_output;
    }
    FUZZ_CHECK(lengths.output == (largest_output == 0 ? 0 : largest_output + 1));
    return 0;
}
