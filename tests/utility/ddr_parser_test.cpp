// The DDR script parser: statements, ignored lines, numbers, limits, and the messages that
// name the failing line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/shared_types.h"
#include "support/named_case.h"
#include "utility/utility.h"

namespace {

using testsupport::PrintTo;
using namespace std::string_literals;

// Feeds scripts to the DDR parser through temporary files and compares the result code, the node
// count, the nodes and the printed text. Most cases go through parse_script, which gathers these
// four into one outcome. The accepted and refused scripts are tables of named rows, each table run
// by a single parameterized test, while the limits and the order of nodes have tests of their own.
// The last two tests call the hexadecimal helpers directly.
struct ParseOutcome {
    int result;
    uint32_t count;
    std::vector<DCD_NODE> nodes;
    std::string out;
};

// Marks array slots the parser has not written. Test scripts must not use this number as an
// address, or a stray write of it would go unnoticed.
constexpr uint32_t UNTOUCHED = 0xEEEEEEEE;

// Parses `script` with `limit` as the node limit, into an array with one spare slot past
// the limit that must stay untouched.
ParseOutcome parse_script(const std::string &script, uint32_t limit = 192) {
    FILE *f = tmpfile();
    // The length comes from size(), so NUL bytes inside a script reach the file too; the nul_ rows
    // depend on that.
    std::fwrite(script.data(), 1, script.size(), f);
    // The stream has one position for writing and reading, so without this the parser would start
    // at the end of the file.
    std::rewind(f);
    std::vector<DCD_NODE> nodes(limit + 1, DCD_NODE{UNTOUCHED, UNTOUCHED});
    ParseOutcome o{};
    // The count works both ways: it goes in as the room in the array and comes back as the number
    // of nodes stored.
    o.count = limit;
    testing::internal::CaptureStdout();
    o.result = parse_ddr_script(f, nodes.data(), &o.count);
    o.out = testing::internal::GetCapturedStdout();
    std::fclose(f);
    EXPECT_EQ(nodes[limit].address, UNTOUCHED) << "stored past the limit";
    // After a success only the stored nodes are kept, so nodes.size() equals the count. After a
    // failure the first `limit` slots stay and the spare one is dropped.
    nodes.resize(o.result == 0 ? o.count : limit);
    o.nodes = nodes;
    return o;
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in its table. The script is a std::string because some rows contain NUL
// bytes.
struct GoodCase {
    const char *name;
    std::string script;
    std::string warnings;  // what the parser says about the lines it takes as they are
};

class OneNodeScripts : public testing::TestWithParam<GoodCase> {};

// However a row spells its script, the outcome must be the single node 0x73FA88A0 = 0x200. The
// warnings are compared whole, so a row with an empty string also proves that the parser stayed
// silent.
TEST_P(OneNodeScripts, YieldTheSameNode) {
    const ParseOutcome o = parse_script(GetParam().script);
    ASSERT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(o.out, GetParam().warnings);
    ASSERT_EQ(o.count, 1u);
    EXPECT_EQ(o.nodes[0].address, 0x73FA88A0u);
    EXPECT_EQ(o.nodes[0].value, 0x200u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, OneNodeScripts,
    testing::Values(
        GoodCase{"plain", "setmem /32 0x73FA88A0 = 0x200\n", ""},
        GoodCase{"tabs", "\t\tsetmem\t/32\t0x73FA88A0\t=\t0x200\n", ""},
        GoodCase{"spaces", "   setmem    /32   0x73FA88A0  =    0x200   \n", ""},
        GoodCase{"comment", "setmem /32 0x73FA88A0 = 0x200 // DDR timing\n", ""},
        GoodCase{"tight_comment", "setmem /32 0x73FA88A0 = 0x200// DDR timing\n", ""},
        GoodCase{"crlf", "setmem /32 0x73FA88A0 = 0x200\r\n", ""},
        GoodCase{"no_final_lf", "setmem /32 0x73FA88A0 = 0x200", ""},
        GoodCase{
            "other_width_and_colon", "setmem /8 0x73FA88A0 : 0x200\n",
            "Warning: line 1 of the ddr init file: a \"/8\" write goes out as /32 (4 bytes).\n"},
        GoodCase{
            "sixteen_bits", "\n// DDR\nsetmem /16 0x73FA88A0 = 0x200\n",
            "Warning: line 3 of the ddr init file: a \"/16\" write goes out as /32 (4 bytes).\n"},
        GoodCase{"extra_tokens", "setmem /32 0x73FA88A0 = 0x200 and more\n", ""},
        GoodCase{"leading_zeros", "setmem /32 0x73FA88A0 = 0x00000200\n", ""},
        GoodCase{"ignored_lines",
                 "// header\n\n   \t \nSETMEM /32 0x1 = 0x2\nsetmem: /32 0x1 = 0x2\nwait 10\n"
                 "setmem /32 0x73FA88A0 = 0x200\n"
                 "//setmem /32 0x1 = 0x2\n"
                 "  setmen /32 0x1 = 0x2 // a typo\n"
                 "    // an indented comment\n",
                 "Warning: line 4 of the ddr init file is ignored: \"SETMEM\" is not setmem.\n"
                 "Warning: line 5 of the ddr init file is ignored: \"setmem:\" is not setmem.\n"
                 "Warning: line 6 of the ddr init file is ignored: \"wait\" is not setmem.\n"
                 "Warning: line 9 of the ddr init file is ignored: \"setmen\" is not setmem.\n"},
        // The text of a line ends at a NUL byte, and so does the word the NUL cuts.
        GoodCase{"nul_before_a_line", "\0setmem /32 0x1 = 0x2\nsetmem /32 0x73FA88A0 = 0x200\n"s,
                 "Warning: line 1 of the ddr init file holds a NUL byte: it is read only up to "
                 "there.\n"},
        GoodCase{"nul_inside_the_keyword",
                 "// DDR\nset\0mem /32 0x1 = 0x2\nsetmem /32 0x73FA88A0 = 0x200\n"s,
                 "Warning: line 2 of the ddr init file holds a NUL byte: it is read only up to "
                 "there.\n"
                 "Warning: line 2 of the ddr init file is ignored: \"set\" is not setmem.\n"},
        GoodCase{"nul_after_the_statement", "setmem /32 0x73FA88A0 = 0x200 \0= 0x300\n"s,
                 "Warning: line 1 of the ddr init file holds a NUL byte: it is read only up to "
                 "there.\n"},
        GoodCase{"nul_right_after_the_value", "setmem /32 0x73FA88A0 = 0x200\0= 0x300\n"s,
                 "Warning: line 1 of the ddr init file holds a NUL byte: it is read only up to "
                 "there.\n"},
        GoodCase{"nul_in_a_comment_without_final_lf",
                 "setmem /32 0x73FA88A0 = 0x200\n// \0setmem /32 0x1 = 0x2"s,
                 "Warning: line 2 of the ddr init file holds a NUL byte: it is read only up to "
                 "there.\n"}),
    testsupport::CaseName());

// The prefix may be 0X and the digits may mix cases. The nodes come back in script order, not
// sorted by address.
TEST(DdrParser, MixedCaseHexAndOrder) {
    const ParseOutcome o =
        parse_script("setmem /32 0XaBcDeF01 = 0xFFFFFFFF\nsetmem /32 0x0 = 0x0\n");
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.count, 2u);
    EXPECT_EQ(o.nodes[0].address, 0xABCDEF01u);
    EXPECT_EQ(o.nodes[0].value, 0xFFFFFFFFu);
    EXPECT_EQ(o.nodes[1].address, 0u);
}

TEST(DdrParser, ScriptsWithoutASetmemLineHaveNoNodesAndSaySo) {
    for (const char *script :
         {"", "// only a comment\n// and another", "\n\n\n", "SETMEM /32 0x1 = 0x2\n"}) {
        const ParseOutcome o = parse_script(script);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.count, 0u);
        // Only the end of the output is compared, because the SETMEM script first gets a warning
        // about its ignored line.
        EXPECT_TRUE(o.out.ends_with(
            "Warning: the ddr init file has no setmem line: no DDR setting is made.\n"))
            << script << ": " << o.out;
    }
}

TEST(DdrParser, EachNodesScriptLineIsRecorded) {
    FILE *f = tmpfile();
    const std::string script =
        "// DDR\nsetmem /32 0x1 = 0x2\n\nwait 1\r\nsetmem /32 0x3 = 0x4 // last\n";
    std::fwrite(script.data(), 1, script.size(), f);
    std::rewind(f);
    DCD_NODE nodes[4] = {};
    uint32_t lines[4] = {};
    uint32_t count = 4;
    testing::internal::CaptureStdout();
    ASSERT_EQ(parse_ddr_script(f, nodes, &count, lines), 0);
    // Ends the capture and drops its text: the warning about the "wait" line is not the subject
    // here.
    testing::internal::GetCapturedStdout();
    std::fclose(f);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(lines[0], 2u);
    EXPECT_EQ(lines[1], 5u);
}

struct BadCase {
    const char *name;
    std::string script;
    std::string message;
};

class BadScripts : public testing::TestWithParam<BadCase> {};

// On failure the count keeps the limit that went in, here the default 192, even when good
// statements came before the bad line. The exact comparison also shows that nothing but the one
// message is printed.
TEST_P(BadScripts, FailWithTheLinesMessage) {
    const ParseOutcome o = parse_script(GetParam().script);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.count, 192u) << "count must stay as given on failure";
    EXPECT_EQ(o.out, GetParam().message);
}

// The text expected when the address word is missing or malformed, with lines counted from 1.
std::string address_error(int line) {
    return "Syntax error in line " + std::to_string(line) + ": address is not a valid num.\n";
}
// The same for the value word, which is judged only after the address has passed.
std::string value_error(int line) {
    return "Syntax error in line " + std::to_string(line) + ": value is not a valid num.\n";
}

// Leading zeros count as digits, so 0x012345678 has nine and fails. A comment cuts its line before
// the words are checked: "0x12//34 = 0x1" leaves the good address 0x12 and no value, hence the
// value message. The limit rows are each one over: 2 + 253 = 255 characters, 2 + 62 = 64 in a
// word, 5 + 12 = 17 words, and 1048577 bytes. The long line is itself a comment, so comments are
// not exempt from the length limit.
INSTANTIATE_TEST_SUITE_P(
    Table, BadScripts,
    testing::Values(
        BadCase{"keyword_alone_line7", "\n// c\n\n  \n// x\n\t\nsetmem\n", address_error(7)},
        BadCase{"prefix_only", "setmem /32 0x = 0x1\n", address_error(1)},
        BadCase{"nine_digits", "setmem /32 0x123456789 = 0x1\n", address_error(1)},
        BadCase{"nine_with_zero", "setmem /32 0x012345678 = 0x1\n", address_error(1)},
        BadCase{"decimal", "setmem /32 1234 = 0x1\n", address_error(1)},
        BadCase{"beyond_f", "setmem /32 0x12G4 = 0x1\n", address_error(1)},
        BadCase{"x_without_zero", "setmem /32 x1234 = 0x1\n", address_error(1)},
        BadCase{"signed", "setmem /32 -0x1 = 0x1\n", address_error(1)},
        BadCase{"missing_value", "setmem /32 0x1 =\n", value_error(1)},
        BadCase{"bad_value_line3", "setmem /32 0x1 = 0x2\n\nsetmem /32 0x1 = 0xZ\n",
                value_error(3)},
        // A comment inside a token cuts the token there.
        BadCase{"comment_in_address", "setmem /32 0x12//34 = 0x1\n", value_error(1)},
        BadCase{"comment_before_value", "setmem /32 0x1 = //0x2\n", value_error(1)},
        BadCase{"crlf_line_count", "// a\r\n\r\nsetmem /32 0x1 = 0xQ\r\n", value_error(3)},
        // A carriage return that is not before a line feed is part of the token.
        BadCase{"lone_cr", "setmem /32 0x1 = 0x2\r \n", value_error(1)},
        BadCase{"long_line", "//" + std::string(253, 'x') + "\n",
                "Line 1 of the ddr init file is longer than 254 characters.\n"},
        BadCase{"long_token", "\nsetmem /32 0x" + std::string(62, '0') + " = 0x1\n",
                "Line 2 of the ddr init file has a word longer than 63 characters.\n"},
        BadCase{"many_tokens", "setmem /32 0x1 = 0x2 a b c d e f g h i j k l\n",
                "Line 1 of the ddr init file has more than 16 words.\n"},
        // An endless input (`yes '' | corvell -df /dev/stdin`) ends at the bound, with
        // nothing said about its lines before.
        BadCase{"past_the_size_bound", std::string((1 << 20) + 1, '\n'),
                "The ddr init file is longer than 1048576 bytes: it is read no further.\n"}),
    testsupport::CaseName());

// Declared ahead of its definition because the next test already needs it.
std::string statements(int n);

// One 24-byte statement is padded with line feeds to exactly 1048576 bytes. The bound itself is
// accepted; the past_the_size_bound row has one byte more and is refused.
TEST(DdrParser, ScriptOfTheBoundsSizeIsRead) {
    std::string script = statements(1);
    script += std::string((1 << 20) - script.size(), '\n');
    const ParseOutcome o = parse_script(script);
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(o.count, 1u);
}

TEST(DdrParser, LineAtTheLimitsIsAccepted) {
    // 254 characters, a 63-character token, 16 tokens.
    std::string line = "setmem /32 0x1 = 0x2 a b c d e f g h i j";
    // The words so far are 15, so this one makes 16, and the line is now 40 + 1 + 63 = 104
    // characters long.
    line += " " + std::string(63, 'y');
    // 150 trailing spaces bring the line to 254 characters without adding a word. The line feed
    // appended below is not part of that length.
    line += std::string(254 - line.size(), ' ');
    ASSERT_EQ(line.size(), 254u);
    const ParseOutcome o = parse_script(line + "\n");
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(o.count, 1u);
}

// Builds n statements with distinct addresses. The decimal digits are read back as hexadecimal, so
// i = 191 gives the address 0x1191 and the value 0x191, not the numbers 1191 and 191.
std::string statements(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "setmem /32 0x" + std::to_string(1000 + i) + " = 0x" + std::to_string(i) + "\n";
    }
    return s;
}

TEST(DdrParser, NodeLimit) {
    const ParseOutcome full = parse_script(statements(192), 192);
    ASSERT_EQ(full.result, 0);
    EXPECT_EQ(full.count, 192u);
    EXPECT_EQ(full.nodes[191].address, 0x1191u);

    // The 193rd statement is refused and not stored (parse_script checks the spare slot).
    const ParseOutcome over = parse_script(statements(193), 192);
    EXPECT_EQ(over.result, -1);
    EXPECT_EQ(over.out, "The number of ddr init items out of the max value(192)\n");

    // A bad number in a statement past the limit reports the syntax error.
    const ParseOutcome bad = parse_script(statements(128) + "setmem /32 0x1 = 0xZ\n", 128);
    EXPECT_EQ(bad.out, value_error(129));

    // The limit is the count the caller passes in, not a fixed 192: with room for 512, all 512
    // statements are stored.
    const ParseOutcome later = parse_script(statements(512), 512);
    EXPECT_EQ(later.result, 0);
    EXPECT_EQ(later.count, 512u);
}

// The code tells the failures apart: -1 when the text does not start with 0x or 0X, -2 when it has
// no digits or more than eight, and -3 when a character after the prefix is not a hexadecimal
// digit, a trailing space included.
TEST(HexNumber, CodesAndValues) {
    struct {
        const char *text;
        int code;
        uint32_t value;
    } cases[] = {
        {"0x0", 0, 0},        {"0XFFFFFFFF", 0, 0xFFFFFFFF},
        {"0x00000001", 0, 1}, {"0xaBc", 0, 0xABC},
        {"", -1, 0},          {"1x10", -1, 0},
        {"0y10", -1, 0},      {"x10", -1, 0},
        {"0x", -2, 0},        {"0x123456789", -2, 0},
        {"0x12g", -3, 0},     {"0x1 ", -3, 0},
    };
    for (const auto &c : cases) {
        // A recognisable start value shows that a failed parse leaves the output alone.
        uint32_t out = 0x5A5A5A5A;
        EXPECT_EQ(parse_hex_number(c.text, &out), c.code) << c.text;
        EXPECT_EQ(out, c.code == 0 ? c.value : 0x5A5A5A5Au) << c.text;
    }
}

TEST(HexNumber, DigitValues) {
    // Covers all 256 byte values. Where char is signed, 128 to 255 arrive as negative numbers and
    // must be refused like other non-digits.
    for (int c = 0; c < 256; ++c) {
        uint32_t out = 99;
        const int r = hex_digit_value(static_cast<char>(c), &out);
        const char *digits = "0123456789abcdef";
        const char *upper = "0123456789ABCDEF";
        int expected = -1;
        // Stops at 16 so that the terminating NUL of the digit strings is not compared; otherwise
        // c = 0 would count as a digit. For c = 'b' the match is at index 11, which is the
        // expected value.
        for (int d = 0; d < 16; ++d) {
            if (c == digits[d] || c == upper[d])
                expected = d;
        }
        if (expected < 0) {
            EXPECT_EQ(r, -1) << c;
            EXPECT_EQ(out, 99u) << c;
        } else {
            EXPECT_EQ(r, 0) << c;
            EXPECT_EQ(out, static_cast<uint32_t>(expected)) << c;
        }
    }
}

}  // namespace
