// The options beyond the usage text (-com with a path, -log, -list, -usb-path, -until,
// -fail-on, -timeout, -udev-rule, -image, -wait-board, -no-status, -link-delay): their codes,
// messages and fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "parsed_options.h"
#include "utility/utility.h"

namespace {

using option_test::BAD_FILE_NAME;
using option_test::parse;
using option_test::ParseResult;
using OptionCase = option_test::Case;

// Checks the option parser from two sides: a table of command lines compared by return code and
// printed text, and separate tests that read the parsed fields after a successful run. Both go
// through parse, which copies the arguments, clears the global USB flag, captures standard output
// and hands back the code, the text and the options together. The text fields point into the
// argument strings held by that result, so the result must outlive the checks on them.
const char *const BAD_BUS_PATH = "Invalid USB bus path. A bus path looks like 1-2.3 (see -list).\n";
// Compared with the captured output as a whole, so a change of wording, range or final newline in
// the parser has to be made here too.
const char *const BAD_TIMEOUT =
    "Invalid parameter for -timeout. Give whole seconds (1 to 31536000).\n";
const char *const BAD_WAIT =
    "Invalid parameter for -wait-board. Give whole seconds (1 to 31536000).\n";
// The range starts at 0 here, whereas the two texts above start at 1.
const char *const BAD_LINK_DELAY =
    "Invalid parameter for -link-delay. Give the round trip in whole milliseconds (0 to "
    "60000).\n";

// The empty subclass gives this table a suite name of its own, so its rows stay apart from other
// tables built on CodeTable.
class MoreOptionCodes : public option_test::CodeTable {};

TEST_P(MoreOptionCodes, CodeAndMessage) {
    expect_code_and_message();
}

// Rows hold the arguments, the code and the exact output. Limits are tested from both sides:
// -link-delay takes 60000 and refuses 60001, and -wait-board refuses 31536001, one past its
// maximum. The twenty-digit number does not fit in 64 bits, so it shows that an overflowing value
// is refused and not wrapped into range. A missing value and an unusable one can differ in text:
// -image at the end of the line names the option, while -image followed by -com gives the file
// name message. GoogleTest numbers the rows by position, so a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, MoreOptionCodes,
    testing::Values(
        OptionCase{{"-list"}, PARSE_LIST, ""}, OptionCase{{"-udev-rule"}, PARSE_UDEV_RULE, ""},
        OptionCase{{"-t", "kelb", "-list"}, PARSE_LIST, ""},
        OptionCase{{"-com", "/dev/ttyUSB0"}, PARSE_GO_ON, ""},
        OptionCase{{"-com", "/dev/serial/by-id/usb-Maker_Adapter-if00-port0"}, PARSE_GO_ON, ""},
        OptionCase{{"-com", "ttyUSB0"}, PARSE_BAD_COM, "Invalid com number.\n"},
        // A serial server's port is taken as it is, for the link to open.
        OptionCase{{"-com", "tcp://127.0.0.1:47001"}, PARSE_GO_ON, ""},
        OptionCase{{"-com", "rfc2217://[::1]:2001"}, PARSE_GO_ON, ""},
        OptionCase{{"-com", "127.0.0.1:47001"}, PARSE_BAD_COM, "Invalid com number.\n"},
        OptionCase{{"-usb-path", "1-2.3"}, PARSE_GO_ON, ""},
        OptionCase{{"-usb-path", "12-4"}, PARSE_GO_ON, ""},
        OptionCase{{"-usb-path", "1"}, PARSE_BAD_USB_PATH, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "1-"}, PARSE_BAD_USB_PATH, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "1-2."}, PARSE_BAD_USB_PATH, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "1-2..3"}, PARSE_BAD_USB_PATH, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "usb:001:005"}, PARSE_BAD_USB_PATH, BAD_BUS_PATH},
        OptionCase{{"-usb-path"}, PARSE_BAD_USB_PATH, BAD_BUS_PATH},
        OptionCase{{"-until", "PASS"}, PARSE_GO_ON, ""},
        OptionCase{
            {"-until", ""}, -11, "Invalid parameter for -until. Give the text to watch for.\n"},
        OptionCase{
            {"-fail-on"}, -11, "Invalid parameter for -fail-on. Give the text to watch for.\n"},
        OptionCase{{"-timeout", "30"}, PARSE_GO_ON, ""},
        OptionCase{{"-timeout", "0"}, PARSE_BAD_TIMEOUT, BAD_TIMEOUT},
        OptionCase{{"-timeout", "-5"}, PARSE_BAD_TIMEOUT, BAD_TIMEOUT},
        OptionCase{{"-timeout", "1.5"}, PARSE_BAD_TIMEOUT, BAD_TIMEOUT},
        OptionCase{{"-timeout", "99999999999999999999"}, PARSE_BAD_TIMEOUT, BAD_TIMEOUT},
        OptionCase{{"-timeout"}, PARSE_BAD_TIMEOUT, BAD_TIMEOUT},
        OptionCase{{"-image", "../images/any name.bin"}, PARSE_GO_ON, ""},
        OptionCase{{"-image"}, PARSE_BAD_IMAGE, "Invalid parameter for -image.\n"},
        OptionCase{{"-image", ""}, PARSE_BAD_IMAGE, BAD_FILE_NAME},
        OptionCase{{"-image", "-com", "4"}, PARSE_BAD_IMAGE, BAD_FILE_NAME},
        OptionCase{{"-wait-board", "60"}, PARSE_GO_ON, ""},
        OptionCase{{"-wait-board", "0"}, PARSE_BAD_WAIT_BOARD, BAD_WAIT},
        OptionCase{{"-wait-board", "1.5"}, PARSE_BAD_WAIT_BOARD, BAD_WAIT},
        OptionCase{{"-wait-board", "31536001"}, PARSE_BAD_WAIT_BOARD, BAD_WAIT},
        OptionCase{{"-wait-board"}, PARSE_BAD_WAIT_BOARD, BAD_WAIT},
        OptionCase{{"-link-delay", "100"}, PARSE_GO_ON, ""},
        OptionCase{{"-link-delay", "0"}, PARSE_GO_ON, ""},
        OptionCase{{"-link-delay", "60000"}, PARSE_GO_ON, ""},
        OptionCase{{"-link-delay", "60001"}, PARSE_BAD_LINK_DELAY, BAD_LINK_DELAY},
        OptionCase{{"-link-delay", "99999999999999999999"}, PARSE_BAD_LINK_DELAY, BAD_LINK_DELAY},
        OptionCase{{"-link-delay", "-5"}, PARSE_BAD_LINK_DELAY, BAD_LINK_DELAY},
        OptionCase{{"-link-delay", "2.5"}, PARSE_BAD_LINK_DELAY, BAD_LINK_DELAY},
        OptionCase{{"-link-delay", ""}, PARSE_BAD_LINK_DELAY, BAD_LINK_DELAY},
        OptionCase{{"-link-delay"}, PARSE_BAD_LINK_DELAY, BAD_LINK_DELAY},
        // -no-status takes no value: what follows it is the next option.
        OptionCase{{"-no-status", "-list"}, PARSE_LIST, ""},
        OptionCase{{"-usb", "-no-status", "-udev-rule"}, PARSE_UDEV_RULE, ""},
        // Neither do -console and -log-time.
        OptionCase{{"-console", "-list"}, PARSE_LIST, ""},
        OptionCase{{"-log-time", "-udev-rule"}, PARSE_UDEV_RULE, ""},
        OptionCase{{"-no-status", "4"},
                   -9,
                   "Invalid option.Please type \"      Corvell -h\" for help\n\"4\" is not an "
                   "option (the options are in corvell --help).\n"}));

TEST(MoreOptions, ValuesLandInTheirFields) {
    // "ALL PASSED" is one argument, as a quoted text from a shell would be, so its space must
    // survive.
    const ParseResult r =
        parse({"-t", "kelb", "-df", "a.inc", "-com", "/dev/ttyACM1", "-usb-path", "3-1.4", "-until",
               "ALL PASSED", "-fail-on", "ERROR", "-timeout", "600"});
    // A failed parse ends the test here and shows what the parser printed, as the fields would
    // mean little after it.
    ASSERT_EQ(r.code, PARSE_GO_ON) << r.out;
    EXPECT_STREQ(r.options.com_port, "/dev/ttyACM1");
    EXPECT_STREQ(r.options.usb_path, "3-1.4");
    EXPECT_STREQ(r.options.until_text, "ALL PASSED");
    EXPECT_STREQ(r.options.fail_on_text, "ERROR");
    EXPECT_EQ(r.options.timeout_s, 600u);
    // These options were not given, so their fields must keep the zeros parse starts from. For
    // wait_board_s a 0 can stand for absent because the accepted range begins at 1.
    EXPECT_EQ(r.options.image_file, nullptr);
    EXPECT_EQ(r.options.wait_board_s, 0u);
    EXPECT_EQ(r.options.no_status, 0);
    EXPECT_EQ(r.options.link_delay_given, 0);
}

// 0 is a value of its own (the local limits even on a USB/IP bus), told apart from none.
TEST(MoreOptions, LinkDelayLandsInItsFieldsZeroIncluded) {
    // "007" shows that leading zeros are accepted and give plain 7.
    for (const auto &[value, ms] :
         std::vector<std::pair<std::string, uint32_t>>{{"250", 250u}, {"0", 0u}, {"007", 7u}}) {
        // The -df after the number shows that exactly one value was consumed and that parsing went
        // on behind it.
        const ParseResult r = parse({"-t", "kelb", "-usb", "-link-delay", value, "-df", "a.inc"});
        ASSERT_EQ(r.code, PARSE_GO_ON) << r.out;
        // For "0" the milliseconds equal the untouched field, so only this flag proves that the
        // option was seen.
        EXPECT_EQ(r.options.link_delay_given, 1) << value;
        EXPECT_EQ(r.options.link_delay_ms, ms) << value;
        EXPECT_STREQ(r.options.ddr_file, "a.inc");
    }
}

TEST(MoreOptions, FarmOptionsLandInTheirFields) {
    // -no-status stands directly before -image: if it swallowed an argument, the image path would
    // be lost.
    const ParseResult r = parse({"-t", "kelb", "-no-status", "-image", "/srv/kelb 1/stress.bin",
                                 "-df", "a.inc", "-wait-board", "90", "-com", "/dev/ttyUSB0"});
    ASSERT_EQ(r.code, PARSE_GO_ON) << r.out;
    EXPECT_STREQ(r.options.image_file, "/srv/kelb 1/stress.bin");
    EXPECT_EQ(r.options.wait_board_s, 90u);
    EXPECT_EQ(r.options.no_status, 1);
    EXPECT_STREQ(r.options.ddr_file, "a.inc");
    EXPECT_STREQ(r.options.com_port, "/dev/ttyUSB0");
}

TEST(MoreOptions, ConsoleAndLogTimeLandInTheirFieldsOnly) {
    // -log-time comes last on purpose: were it matched by its first letters as -log, it would lack
    // a file name and the parse would fail.
    ParseResult r = parse({"-t", "kela", "-console", "-usb", "-log", "run.log", "-log-time"});
    ASSERT_EQ(r.code, PARSE_GO_ON) << r.out;
    EXPECT_EQ(r.options.console, 1);
    EXPECT_EQ(r.options.log_time, 1);
    EXPECT_EQ(r.options.no_status, 0);
    EXPECT_STREQ(r.options.log_file, "run.log");
    // Assigning the new result moves its argument vector, which keeps the strings where they are,
    // so the option pointers stay valid. This run leaves out -log-time to show that -console does
    // not switch it on.
    r = parse({"-t", "kela", "-console", "-usb"});
    ASSERT_EQ(r.code, PARSE_GO_ON) << r.out;
    EXPECT_EQ(r.options.log_time, 0);
    // The parser goes on without a script name, so PARSE_GO_ON alone does not mean that ddr_file
    // is set.
    EXPECT_EQ(r.options.ddr_file, nullptr);
}

}  // namespace
