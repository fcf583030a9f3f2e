// Text from outside as messages show it: every control character, every byte that is not
// UTF-8 and every invisible format character written out, nothing else changed.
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

TEST_P(Printable, WritesOutWhatCouldMisleadOnly) {
    EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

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
        PrintableCase{"FourByteLetterStays", "\xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac",
                      "\xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac"},
        PrintableCase{"LoneC2", "a\xc2", "a\\xc2"},
        PrintableCase{"BytesThatAreNotUtf8", "\x9b\xff\x80", "\\x9b\\xff\\x80"},
        PrintableCase{"CharacterCutShort", "\xe2\x82x", "\\xe2\\x82x"},
        PrintableCase{"OverlongSlash", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        PrintableCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        PrintableCase{"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        PrintableCase{"ByteOrderMark", "\xef\xbb\xbfsetmem", "\\ufeffsetmem"},
        PrintableCase{"RightToLeftOverride",
                      "a\xe2\x80\xae"
                      "cni.b",
                      "a\\u202ecni.b"},
        PrintableCase{"IsolatesAndMarks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f",
                      "\\u2066x\\u2069\\u200f"},
        PrintableCase{"ZeroWidth", "set\xe2\x80\x8bmem\xe2\x81\xa0", "set\\u200bmem\\u2060"},
        PrintableCase{"VisibleNeighboursStay", "\xe2\x80\x94\xe2\x80\xb0\xe2\x81\xb0",
                      "\xe2\x80\x94\xe2\x80\xb0\xe2\x81\xb0"},
        PrintableCase{"BackslashesStay", "C:\\ports\\COM7\\x1b", "C:\\ports\\COM7\\x1b"}),
    testsupport::CaseName());

// The length 3 has to be given: built from the bare literal, the string would end at the zero byte
// and hold just "a".
TEST(Printable, KeepsANulInsideTheText) {
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
