// Text from outside as messages show it: every control character written out, nothing
// else changed.
#include "common/printable.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.h"

namespace {

using testsupport::PrintTo;

struct PrintableCase {
    const char *name;
    std::string text;
    std::string shown;
};

class Printable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, WritesOutControlsOnly) {
    EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

// Newline and tab get their short forms, other controls two hex digits, so a carriage return
// becomes \x0d. In UTF-8 the controls U+0080 to U+009F are C2 followed by 80 to 9F: C2 9B is
// written out, C2 A0 stays, and so do a C2 with nothing after it and a bare 9B. Backslashes are
// not doubled, so the result cannot be turned back with certainty. C1InUtf8 splits its literal
// because "\x9b2" would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    ::testing::Values(
        PrintableCase{"Plain", "/dev/ttyUSB0", "/dev/ttyUSB0"}, PrintableCase{"Empty", "", ""},
        PrintableCase{"ForgedLine", "x.inc\ndownload Image to IRAM OK",
                      "x.inc\\ndownload Image to IRAM OK"},
        PrintableCase{"ClearScreenAndTitle", "\x1b[2J\x1b]0;X\x07", "\\x1b[2J\\x1b]0;X\\x07"},
        PrintableCase{"CarriageReturnTabDelete", "a\rb\tc\x7f", "a\\x0db\\tc\\x7f"},
        PrintableCase{"EveryOtherC0", std::string("\x01\x08\x0b\x1f", 4), "\\x01\\x08\\x0b\\x1f"},
        PrintableCase{"C1InUtf8",
                      "a\xc2\x9b"
                      "2Jb\xc2\x85",
                      "a\\xc2\\x9b2Jb\\xc2\\x85"},
        PrintableCase{"C1AtTheEnd", "a\xc2\x9f", "a\\xc2\\x9f"},
        PrintableCase{"Utf8LettersStay", "caf\xc3\xa9 \xc2\xa0\xc2\xbb \xe2\x82\xac",
                      "caf\xc3\xa9 \xc2\xa0\xc2\xbb \xe2\x82\xac"},
        PrintableCase{"LoneC2Stays", "a\xc2", "a\xc2"},
        PrintableCase{"NonUtf8BytesStay", "\x9b\xff\x80", "\x9b\xff\x80"},
        PrintableCase{"BackslashesStay", "C:\\ports\\COM7\\x1b", "C:\\ports\\COM7\\x1b"}),
    testsupport::CaseName());

// The length 3 has to be given: built from the bare literal, the string would end at the zero byte
// and hold just "a".
TEST(Printable, KeepsANulInsideTheText) {
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
