// Where a piece of UTF-8 may end: a character cut by the piece's end is held back whole,
// anything else (complete text, bytes that fit no character) goes out at once.
#include "platform/portable/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *name;
    std::string text;
    size_t prefix;
};

class CompletePrefix : public testing::TestWithParam<Case> {};

TEST_P(CompletePrefix, HoldsBackOnlyACutCharacter) {
    const Case &c = GetParam();
    EXPECT_EQ(platform::utf8_text::complete_prefix(c.text.data(), c.text.size()), c.prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompletePrefix,
    testing::Values(
        Case{"empty", "", 0}, Case{"ascii", "caf", 3}, Case{"two_byte_whole", "caf\xC3\xA9", 5},
        Case{"two_byte_cut", "caf\xC3", 3}, Case{"three_byte_whole", "\xE6\x97\xA5", 3},
        Case{"three_byte_cut_after_one", "a\xE6\x97", 1},
        Case{"three_byte_cut_after_lead", "ab\xE6", 2},
        Case{"four_byte_whole", "\xF0\x9F\x98\x80", 4}, Case{"four_byte_cut", "x\xF0\x9F\x98", 1},
        // Bytes no character can begin with or continue pass at once.
        Case{"stray_continuation", "a\x80", 2}, Case{"four_continuations", "\x80\x80\x80\x80", 4},
        Case{"bad_lead", "a\xC0", 2}, Case{"byte_ff", "a\xFF", 2}, Case{"cr_lf", "ok\r\n", 4}),
    [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
