// Report lengths from HID report descriptors, as the HID facility derives them: one
// identifier byte plus the largest report of each kind.
#include "platform/portable/hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.h"

namespace {

using testsupport::PrintTo;

struct DescriptorCase {
    const char *name;
    std::vector<uint8_t> descriptor;
    uint16_t input;
    uint16_t output;
    bool uses_report_ids;
    bool valid;
};

class HidReportLengths : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(HidReportLengths, AsTheWindowsStackReportsThem) {
    const DescriptorCase &c = GetParam();
    const auto lengths = platform::hid_descriptor::parse(c.descriptor.data(), c.descriptor.size());
    EXPECT_EQ(lengths.valid, c.valid);
    if (c.valid) {
        EXPECT_EQ(lengths.input, c.input);
        EXPECT_EQ(lengths.output, c.output);
        EXPECT_EQ(lengths.uses_report_ids, c.uses_report_ids);
    }
}

// Items used below: 0x75 report size, 0x95 report count (1 byte), 0x96 (2 bytes), 0x97
// (4 bytes), 0x85 report id, 0x81 input, 0x91 output, 0xB1 feature, 0xA4 push, 0xB4 pop,
// 0x06 usage page, 0x09 usage, 0xA1 collection, 0xC0 end collection.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Descriptors, HidReportLengths,
    ::testing::Values(
        DescriptorCase{"two_ids_of_64_bytes",
                       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,
                        0x85, 0x01, 0x96, 64, 0, 0x81, 0x02, 0x96, 64, 0, 0x91, 0x02,
                        0x85, 0x02, 0x96, 64, 0, 0x81, 0x02, 0x96, 64, 0, 0x91, 0x02, 0xC0},
                       65, 65, true, true},
        DescriptorCase{"no_ids",
                       {0xA1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0x91, 0x02, 0xC0},
                       9, 9, false, true},
        DescriptorCase{"largest_report_of_each_kind_counts",
                       {0x75, 0x08, 0x85, 0x01, 0x95, 10, 0x81, 0x02, 0x85, 0x02, 0x95, 63,
                        0x81, 0x02, 0x85, 0x03, 0x95, 2, 0x91, 0x02},
                       64, 3, true, true},
        DescriptorCase{"items_of_one_report_add_up",
                       {0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02},
                       9, 0, false, true},
        DescriptorCase{"bits_round_up_to_bytes",
                       {0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x0C, 0x95, 0x01, 0x91, 0x02},
                       2, 3, false, true},
        DescriptorCase{"push_and_pop_restore_the_globals",
                       {0x75, 0x08, 0x95, 0x04, 0xA4, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0xB4,
                        0x91, 0x02},
                       2, 5, false, true},
        DescriptorCase{"pop_restores_the_report_id",
                       {0x75, 0x08, 0x95, 0x04, 0x85, 0x01, 0xA4, 0x85, 0x02, 0x81, 0x02, 0xB4,
                        0x81, 0x02},
                       5, 0, true, true},
        DescriptorCase{"feature_reports_do_not_count",
                       {0x75, 0x08, 0x95, 0x20, 0xB1, 0x02, 0x95, 0x02, 0x81, 0x02},
                       3, 0, false, true},
        DescriptorCase{"four_byte_item_data",
                       {0x75, 0x08, 0x97, 0x00, 0x01, 0x00, 0x00, 0x91, 0x02},
                       0, 257, false, true},
        DescriptorCase{"long_items_are_skipped",
                       {0x75, 0x08, 0x95, 0x05, 0xFE, 0x02, 0x10, 0x95, 0x40, 0x81, 0x02},
                       6, 0, false, true},
        DescriptorCase{"truncated_item", {0x75, 0x08, 0x96, 0x40}, 0, 0, false, false},
        DescriptorCase{"truncated_long_item", {0x95, 0x05, 0xFE, 0x04, 0x10, 0x01}, 0, 0, false,
                       false},
        // The longest report a length can say, and one byte more.
        DescriptorCase{"report_of_65534_bytes", {0x75, 0x08, 0x96, 0xFE, 0xFF, 0x91, 0x02},
                       0, 65535, false, true},
        DescriptorCase{"report_of_65535_bytes", {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02},
                       0, 0, false, false},
        DescriptorCase{"report_of_666144_bytes", {0x76, 0x90, 0x90, 0x95, 0x90, 0x90},
                       0, 0, false, false},
        // 2^31 bits twice: a 32-bit sum would wrap round to an empty report.
        DescriptorCase{"sum_past_32_bits",
                       {0x77, 0x00, 0x00, 0x00, 0x80, 0x95, 0x01, 0x91, 0x02, 0x91, 0x02},
                       0, 0, false, false},
        DescriptorCase{"empty", {}, 0, 0, false, true}),
    testsupport::CaseName());
// clang-format on

}  // namespace
