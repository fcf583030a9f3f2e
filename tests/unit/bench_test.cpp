// The lab bench's pieces: the new options' parsing, the console watch across reads, the
// identifier override entries, and USB bus paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/console_watch.h"
#include "platform/usb_bus_path.h"
#include "target/usb_ids.h"
#include "utility.h"

namespace {

// ---- options ----

struct OptionCase {
    // A row gives the arguments, the code the parser must return and everything it must print.
    // parse() runs the real option parser on such a list and keeps the strings alive next to the
    // result. The later tests feed a ConsoleWatch read by read, apply identifier entries and
    // texts, and form and filter bus paths; the last two of these touch process-wide state that
    // each test has to put back.
    std::vector<std::string> args;
    int code;
    const char *out;
};

// Prints the arguments as they would be typed, because the tests of this table are just numbered
// and a failure would otherwise not show which command line was meant.
void PrintTo(const OptionCase &c, std::ostream *os) {
    for (const std::string &a : c.args)
        *os << a << ' ';
}

// Returning this by value is fine: moving a vector hands over its buffer, so the strings stay
// where options points. A copy is different, because its options would still point into the
// strings of the original.
struct Parsed {
    // The parsed fields point into these strings, so they are kept as long as the result.
    std::vector<std::string> args;
    int code;
    std::string out;
    CMD_OPTIONS options;
};

Parsed parse(std::vector<std::string> args) {
    // Value-initialised, so that a field the parser does not set has a defined content when a test
    // looks at it.
    Parsed r{};
    r.args = std::move(args);
    std::vector<char *> argv;
    // The loop variable must be a reference. With a copy, argv would hold pointers to a string
    // that is gone after each pass.
    for (std::string &a : r.args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    // The list holds no program name: the first option is at index 0, and the end is given by the
    // count alone, as no null pointer follows the last argument.
    r.code = parse_cmd_options(argv.data(), static_cast<int>(argv.size()), &r.options);
    // This also ends the capture. GoogleTest allows one stdout capture at a time, so each start
    // needs its matching call before the next parse.
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// The messages include the line feed because the captured output is compared as a whole.
const char *const BAD_BUS_PATH = "Invalid USB bus path. A bus path looks like 1-2.3 (see -list).\n";
const char *const BAD_TIMEOUT = "Invalid parameter for -timeout. Give whole seconds (1 or more).\n";

class BenchOptionCodes : public testing::TestWithParam<OptionCase> {};

TEST_P(BenchOptionCodes, CodeAndMessage) {
    const OptionCase &c = GetParam();
    const Parsed r = parse(c.args);
    EXPECT_EQ(r.code, c.code);
    // Accepted rows expect no output, so a stray message on a good command line fails here even
    // when the code is right.
    EXPECT_EQ(r.out, c.out);
}

// Each option has its own refusal code: -6 for -com, -10 for -usb-path, -11 for the two watch
// texts and -12 for -timeout. A missing value gives the same code as a bad one. The twenty nines
// do not fit in 64 bits, so that row checks that an overflowing number is refused and not wrapped
// or clamped to a valid timeout. -list and -udev-rule return 3 and 4, which are results and not
// errors.
INSTANTIATE_TEST_SUITE_P(
    Table, BenchOptionCodes,
    testing::Values(
        OptionCase{{"-list"}, 3, ""}, OptionCase{{"-udev-rule"}, 4, ""},
        OptionCase{{"-t", "kelb", "-list"}, 3, ""}, OptionCase{{"-com", "/dev/ttyUSB0"}, 0, ""},
        OptionCase{{"-com", "/dev/serial/by-id/usb-Maker_Adapter-if00-port0"}, 0, ""},
        OptionCase{{"-com", "ttyUSB0"}, -6, "Invalid com number.\n"},
        OptionCase{{"-usb-path", "1-2.3"}, 0, ""}, OptionCase{{"-usb-path", "12-4"}, 0, ""},
        OptionCase{{"-usb-path", "1"}, -10, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "1-"}, -10, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "1-2."}, -10, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "1-2..3"}, -10, BAD_BUS_PATH},
        OptionCase{{"-usb-path", "usb:001:005"}, -10, BAD_BUS_PATH},
        OptionCase{{"-usb-path"}, -10, BAD_BUS_PATH}, OptionCase{{"-until", "PASS"}, 0, ""},
        OptionCase{
            {"-until", ""}, -11, "Invalid parameter for -until. Give the text to watch for.\n"},
        OptionCase{
            {"-fail-on"}, -11, "Invalid parameter for -fail-on. Give the text to watch for.\n"},
        OptionCase{{"-timeout", "30"}, 0, ""}, OptionCase{{"-timeout", "0"}, -12, BAD_TIMEOUT},
        OptionCase{{"-timeout", "-5"}, -12, BAD_TIMEOUT},
        OptionCase{{"-timeout", "1.5"}, -12, BAD_TIMEOUT},
        OptionCase{{"-timeout", "99999999999999999999"}, -12, BAD_TIMEOUT},
        OptionCase{{"-timeout"}, -12, BAD_TIMEOUT}));

TEST(BenchOptions, ValuesLandInTheirFields) {
    const Parsed r =
        parse({"-t", "kelb", "-df", "a.inc", "-com", "/dev/ttyACM1", "-usb-path", "3-1.4", "-until",
               "ALL PASSED", "-fail-on", "ERROR", "-timeout", "600"});
    // Stops here on a refusal, since the fields below mean nothing then; the parser's own message
    // is shown as the reason.
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_STREQ(r.options.com_port, "/dev/ttyACM1");
    EXPECT_STREQ(r.options.usb_path, "3-1.4");
    EXPECT_STREQ(r.options.until_text, "ALL PASSED");
    EXPECT_STREQ(r.options.fail_on_text, "ERROR");
    EXPECT_EQ(r.options.timeout_s, 600u);
}

// ---- console watch ----

using Verdict = ConsoleWatch::Verdict;

struct WatchCase {
    const char *name;
    // Both texts and the reads are std::string and not C strings, because one row looks for "a", a
    // zero byte and "b", which a C string would cut after the "a".
    std::string until;
    std::string fail_on;
    std::vector<std::string> reads;
    Verdict verdict;  // of the last read
    size_t at_read;   // the read (from 0) that gave the verdict; reads.size() for none
};

void PrintTo(const WatchCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchReads : public testing::TestWithParam<WatchCase> {};

TEST_P(WatchReads, VerdictComesWithTheReadThatCompletesTheText) {
    const WatchCase &c = GetParam();
    // The limit of 0 turns the time limit off, so a verdict here can come from the bytes alone.
    ConsoleWatch watch(c.until, c.fail_on, 0, 0);
    // Starts at the number of reads, the value a row uses for "no verdict"; it is replaced when a
    // read gives one.
    size_t at = c.reads.size();
    Verdict verdict = Verdict::none;
    // Stops at the first verdict, so reads listed after it are never fed. In NearMissesDoNotMatch
    // the text is complete at read 1 and "DONx" is not used.
    for (size_t i = 0; i < c.reads.size() && verdict == Verdict::none; ++i) {
        // The length goes with the pointer, so zero bytes inside a read count as data.
        verdict =
            watch.feed(reinterpret_cast<const uint8_t *>(c.reads[i].data()), c.reads[i].size());
        if (verdict != Verdict::none)
            at = i;
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(at, c.at_read);
}

// A text may be spread over several reads, so the watch has to carry the end of one read into the
// next. RepeatedPrefix joins to "aaaab": the match starts at the third "a", and a matcher that
// dropped everything at the first mismatch would miss it. In "FAIL PASS" both texts are in one
// read and the one completed first decides. "A", "xxxxxxxx", "BC" must not match, because the
// carried bytes have to be adjacent in the stream.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchReads,
    testing::Values(
        WatchCase{"WholeInOneRead", "DONE", "", {"test DONE\n"}, Verdict::until_seen, 0},
        WatchCase{"SplitOverTwoReads", "DONE", "", {"..DO", "NE.."}, Verdict::until_seen, 1},
        WatchCase{"OneByteAReport", "PASS", "FAIL", {"P", "A", "S", "S"}, Verdict::until_seen, 3},
        WatchCase{"FailSplit", "PASS", "FAIL", {"xxFA", "", "IL"}, Verdict::fail_on_seen, 2},
        WatchCase{"EarlierCompletionWins", "PASS", "FAIL", {"FAIL PASS"}, Verdict::fail_on_seen, 0},
        WatchCase{"UntilFirstInTheRead", "PASS", "FAIL", {"PASS FAIL"}, Verdict::until_seen, 0},
        WatchCase{"ZeroBytesAreOrdinary",
                  std::string("a\0b", 3),
                  "",
                  {"xa", std::string("\0b", 2)},
                  Verdict::until_seen,
                  1},
        WatchCase{"NearMissesDoNotMatch", "DONE", "", {"DON", "E", "DONx"}, Verdict::until_seen, 1},
        WatchCase{"RepeatedPrefix", "aab", "", {"aaa", "ab"}, Verdict::until_seen, 1},
        WatchCase{"NeverSeen", "DONE", "FAIL", {"DON", "x", "ONE", "FAI"}, Verdict::none, 4},
        WatchCase{
            "TailOlderThanTheTextIsGone", "ABC", "", {"A", "xxxxxxxx", "BC"}, Verdict::none, 3}));

// The limit is in seconds and the clock in milliseconds: 2 s from a start at 1000 ends at 1000 + 2
// * 1000 = 3000. The end itself counts as timed out, 2999 does not. With a limit of 0 even a day
// (86400000 ms) later there is no verdict.
TEST(ConsoleWatch, TimeLimitCountsFromTheStart) {
    ConsoleWatch watch("", "", 2, 1000);
    EXPECT_EQ(watch.check_time(2999), Verdict::none);
    EXPECT_EQ(watch.check_time(3000), Verdict::timed_out);
    ConsoleWatch no_limit("DONE", "", 0, 1000);
    EXPECT_EQ(no_limit.check_time(1000 + 86400000), Verdict::none);
}

// The three verdicts that end a watch have distinct statuses, and 0, the usual success status of a
// process, belongs to until_seen alone among them.
TEST(ConsoleWatch, ExitStatusOfEachVerdict) {
    EXPECT_EQ(console_watch_status(Verdict::until_seen), 0);
    EXPECT_EQ(console_watch_status(Verdict::fail_on_seen), 1);
    EXPECT_EQ(console_watch_status(Verdict::timed_out), 2);
}

// ---- identifier overrides ----

struct EntryCase {
    const char *entry;
    const char *error;  // empty when accepted
};

void PrintTo(const EntryCase &c, std::ostream *os) {
    *os << '"' << c.entry << '"';
}

class IdEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(IdEntries, AcceptedOrRefusedWithWhatIsWrong) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    const bool ok = apply_usb_id_entry(GetParam().entry, &ids, &error);
    // The return value and the message have to agree: refused with a message, or accepted without
    // one.
    EXPECT_EQ(ok, std::string(GetParam().error).empty());
    EXPECT_EQ(error, GetParam().error);
}

// A comment after the value is not counted as a second value, while the word "extra" is. A missing
// value and a surplus one share one message. Unknown names are answered with the list of names
// that exist.
INSTANTIATE_TEST_SUITE_P(
    Table, IdEntries,
    testing::Values(
        EntryCase{"", ""}, EntryCase{"   # only a comment", ""},
        EntryCase{"kelb 0x1234:0x0056", ""}, EntryCase{"\tkelv4  0xABCD:0x00ef  # note", ""},
        EntryCase{"handshake 0x01020304", ""}, EntryCase{"start-byte 0x5a", ""},
        EntryCase{"kelb", "\"kelb\" takes one value"},
        EntryCase{"kelb 0x1234:0x0056 extra", "\"kelb\" takes one value"},
        EntryCase{"kelc 0x1234:0x0056",
                  "unknown name \"kelc\" (kelb, kela, kelv1 to kelv4, handshake or start-byte)"},
        EntryCase{"kela 1234:0056", "\"1234:0056\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0x12345:0x1",
                  "\"0x12345:0x1\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0x0:0x1", "\"0x0:0x1\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0x1234", "\"0x1234\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"handshake 0x123456789",
                  "the handshake word must be a hex number like 0x5AA5C33C"},
        EntryCase{"start-byte 0x100", "the start byte must be a hex number from 0x00 to 0xFF"}));

TEST(IdOverrides, EveryValueCanBeChangedAndLaterEntriesWin) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    ASSERT_TRUE(
        apply_usb_id_text("kelb 0x1111:0x0001\n"
                          "kela 0x2222:0x0002\r\n"
                          "kelv1 0x3333:0x0003\nkelv2 0x3333:0x0004\n"
                          "kelv3 0x3333:0x0005\nkelv4 0x3333:0x0006\n"
                          "handshake 0x0BADF00D\nstart-byte 0x42\n"
                          "kelb 0x1111:0x0009\n",
                          "ids.conf", false, &ids, &error))
        << error;
    EXPECT_EQ(ids.kelb.vendor_id, 0x1111);
    EXPECT_EQ(ids.kelb.product_id, 0x0009);
    EXPECT_EQ(ids.kela.product_id, 0x0002);
    // The products were given as 3 to 6 for kelv1 to kelv4, so 3 + i also catches entries stored
    // in the wrong slot.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ids.kelv[i].vendor_id, 0x3333);
        EXPECT_EQ(ids.kelv[i].product_id, 3 + i);
    }
    EXPECT_EQ(ids.handshake, 0x0BADF00Du);
    EXPECT_EQ(ids.start_byte, 0x42);
}

TEST(IdOverrides, ErrorsNameTheSourceAndTheLineOrEntry) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    EXPECT_FALSE(apply_usb_id_text("# ids\nkelb 0x1:0x2\n\nkela zz\n", "/etc/corvell/ids.conf",
                                   false, &ids, &error));
    // The line number counts from 1 and includes the comment and the blank line before the bad
    // entry.
    EXPECT_EQ(error,
              "/etc/corvell/ids.conf line 4: \"zz\" is no vendor:product pair like 0x1234:0x0056");
    // Here the first entry is good, so the error must name entry 2, the one that failed.
    EXPECT_FALSE(
        apply_usb_id_text("kelb 0x1:0x2;start-byte 0x1FF", "CORVELL_IDS", true, &ids, &error));
    EXPECT_EQ(error, "CORVELL_IDS entry 2: the start byte must be a hex number from 0x00 to 0xFF");
}

TEST(IdOverrides, TableRowsInForceFollowTheOverrides) {
    // The lookups below read the global identifiers, so they are saved and restored; a value left
    // behind would reach later tests in the same process.
    const USB_IDS saved = g_usb_ids;
    g_usb_ids.kelb = {0x1234, 0x0056};
    EXPECT_EQ(usb_id_row(USB_ID_ROW_KELB).product_id, 0x0056);
    EXPECT_EQ(usb_id_of(TARGET_KELB).vendor_id, 0x1234);
    EXPECT_EQ(usb_id_row(USB_ID_ROW_KELA).product_id, USB_ID_TABLE[USB_ID_ROW_KELA].product_id);
    EXPECT_EQ(usb_id_row(0).product_id, USB_ID_TABLE[0].product_id);
    g_usb_ids = saved;
}

// ---- bus paths ----

TEST(UsbBusPath, FormedFromBusAndPortsAndFiltered) {
    const uint8_t ports[] = {2, 3, 14};
    // The last argument is the number of ports to use, so just the first of the three is taken
    // here.
    EXPECT_EQ(platform::usb_bus_path(1, ports, 1), "1-2");
    // A dash follows the bus and dots separate the ports, all in decimal, as the 14 shows.
    EXPECT_EQ(platform::usb_bus_path(12, ports, 3), "12-2.3.14");
    // Holds while no filter has been set, so an earlier test in this process must not leave one
    // behind.
    EXPECT_TRUE(platform::usb_bus_path_allowed("9-9"));
    platform::usb_set_bus_path_filter("1-2.3");
    EXPECT_TRUE(platform::usb_bus_path_allowed("1-2.3"));
    // The filter compares whole paths. Neither the parent port 1-2 nor the device one level below
    // at 1-2.3.1 passes for 1-2.3, which a prefix comparison would get wrong.
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-2"));
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-2.3.1"));
    // The filter outlives the test, so it is lifted again; the check after it shows that 1-2
    // passes once more.
    platform::usb_set_bus_path_filter("");
    EXPECT_TRUE(platform::usb_bus_path_allowed("1-2"));
}

}  // namespace
