// corvell-sim's command line: the options it refuses and the one line it says for each,
// the link the options settle on, the values they carry into the board, and the usage
// text, whose target names come from the target profiles.
#include "sim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.h"
#include "target/target_profile.h"

namespace {

using testsupport::PrintTo;

// Feeds argument lists to the simulator's option parser and checks what comes back, without
// starting a board. Every parse goes through one helper that bundles the outcome, the filled
// options and the message, so each test reads all three from a fresh object and no state passes
// between parses. Two tables drive the refusals and the choice of link; single tests cover values,
// the split before a command, help and the usage text. Checks on option values come after an
// assertion that the outcome is run, while a refusal is judged by its message.
struct Parse {
    sim::ParseOutcome outcome;
    sim::Options options;
    std::string message;
};

// Takes the arguments without a program name in front: the first element is already an option. The
// parser writes into the local object through pointers, and the result is returned by value, so
// callers may keep it or overwrite it with a later parse.
Parse parse(const std::vector<std::string> &args) {
    Parse p;
    p.outcome = sim::parse_options(args, &p.options, &p.message);
    return p;
}

// One argument list that has to be refused, with the exact reason expected for it.
struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    // The test adds the prefix and the newline itself, so a text here that carried either would
    // fail the comparison.
    const char *message;  // without "corvell-sim: " and the newline
};

class Refused : public testing::TestWithParam<RefusedCase> {};

// Compares the whole message, not a part of it, so a second complaint, a missing newline or a
// reworded reason fails the case.
TEST_P(Refused, SaysWhyInOneLine) {
    const Parse p = parse(GetParam().args);
    EXPECT_EQ(p.outcome, sim::ParseOutcome::refused);
    EXPECT_EQ(p.message, std::string("corvell-sim: ") + GetParam().message + "\n");
}

// Numeric rows mostly sit one step outside the accepted range, which pins the limit itself: baud
// 49 against a minimum of 50, 1001 ms against 1000, 5 boards against 4, and fillers 7,7, which add
// up to 14 against 13. Other rows hold options that are well formed but clash, such as --gadget
// with --boards, or --baud with kelv2, which is on USB even without --usb. When a limit or a
// wording in the parser changes, its row here has to change too. Row names become part of gtest's
// test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Options, Refused,
    testing::Values(
        RefusedCase{"UnknownOption", {"--bogus"}, "unknown option --bogus (see --help)"},
        RefusedCase{"UnknownAfterGoodOnes",
                    {"--usb", "--boards", "2", "-x"},
                    "unknown option -x (see --help)"},
        RefusedCase{"MissingValue", {"--target"}, "--target needs a value"},
        RefusedCase{"MissingNumber", {"--baud"}, "--baud needs a value"},
        RefusedCase{"MissingPair", {"--ids"}, "--ids needs a value"},
        RefusedCase{"FamilyNameIsNoBoard", {"--target", "kelv"}, "unknown target kelv"},
        RefusedCase{"UnknownTarget", {"--target", "KELB"}, "unknown target KELB"},
        RefusedCase{"UnknownBehaviour", {"--behaviour", "loud"}, "unknown behaviour loud"},
        RefusedCase{"PlainBehaviourWithParameter",
                    {"--behaviour", "silent:1"},
                    "unknown behaviour silent:1"},
        RefusedCase{
            "WrongWordStepZero", {"--behaviour", "wrong-word:0"}, "unknown behaviour wrong-word:0"},
        RefusedCase{"WrongWordValueTooWide",
                    {"--behaviour", "wrong-word:1:0x100000000"},
                    "unknown behaviour wrong-word:1:0x100000000"},
        RefusedCase{"VanishStartTakesNoBytes",
                    {"--behaviour", "vanish:start:10"},
                    "unknown behaviour vanish:start:10"},
        RefusedCase{
            "HoldFileNeedsEvery", {"--behaviour", "hold-file"}, "unknown behaviour hold-file"},
        RefusedCase{
            "HaltInAgainOnly", {"--behaviour", "halt-in:twice"}, "unknown behaviour halt-in:twice"},
        RefusedCase{"ReportLengthTooShort",
                    {"--report-lengths", "1,65"},
                    "report lengths are IN,OUT, each 2 to 1024"},
        RefusedCase{"ReportLengthsNotAPair",
                    {"--report-lengths", "65"},
                    "report lengths are IN,OUT, each 2 to 1024"},
        RefusedCase{"IdsZeroVendor", {"--ids", "0:0x56"}, "--ids takes VID:PID like 0x1234:0x0056"},
        RefusedCase{
            "IdsTooWide", {"--ids", "0x10000:0x56"}, "--ids takes VID:PID like 0x1234:0x0056"},
        RefusedCase{"HandshakeTooWide",
                    {"--handshake", "0x100000000"},
                    "--handshake takes a number up to 0xFFFFFFFF"},
        RefusedCase{
            "StartByteTooWide", {"--start-byte", "256"}, "--start-byte takes a number up to 0xFF"},
        RefusedCase{"FillersTooMany",
                    {"--gadget-fillers", "7,7"},
                    "--gadget-fillers takes OUT,IN, together at most 13"},
        RefusedCase{"PortWithSlash", {"--port", "a/b"}, "a port name is a plain name like COM7"},
        RefusedCase{"PortParent", {"--port", ".."}, "a port name is a plain name like COM7"},
        RefusedCase{"BaudTooLow", {"--baud", "49"}, "--baud takes a rate from 50 to 4000000"},
        RefusedCase{"UsbSpeedUnknown", {"--usb-speed", "super"}, "--usb-speed is full or high"},
        RefusedCase{"RoundTripTooLong",
                    {"--usb", "--usb-round-trip-ms", "1001"},
                    "--usb-round-trip-ms takes 0 to 1000"},
        RefusedCase{"InPacketTooLarge",
                    {"--usb", "--usb-in-packet", "65537"},
                    "--usb-in-packet takes 0 to 65536 bytes"},
        RefusedCase{"GadgetWithRoundTrip",
                    {"--gadget", "--usb-round-trip-ms", "20"},
                    "--usb-round-trip-ms and --usb-in-packet are for the emulated bus"},
        RefusedCase{"RoundTripOnSerial",
                    {"--usb-round-trip-ms", "20"},
                    "--usb-round-trip-ms and --usb-in-packet shape a USB board's transfers; this "
                    "one is serial"},
        RefusedCase{"InPacketOnSerial",
                    {"--target", "kela", "--usb-in-packet", "4"},
                    "--usb-round-trip-ms and --usb-in-packet shape a USB board's transfers; this "
                    "one is serial"},
        RefusedCase{"BoardsTooMany", {"--boards", "5"}, "--boards takes 1 to 4"},
        RefusedCase{"UnusableUnknown",
                    {"--usb-unusable", "busy"},
                    "--usb-unusable takes access, claimed or access-after-start[:MS]"},
        RefusedCase{"UnusableLateWithoutMs",
                    {"--usb-unusable", "access-after-start:"},
                    "--usb-unusable takes access, claimed or access-after-start[:MS]"},
        RefusedCase{
            "DelayNotANumber", {"--plug-delay-ms", "soon"}, "--plug-delay-ms takes a number"},
        RefusedCase{"TimeoutNegative", {"--timeout-s", "-1"}, "--timeout-s takes a number"},
        RefusedCase{
            "ImageTooSmall", {"--image-size", "15"}, "--image-size takes 16 to 67108864 bytes"},
        RefusedCase{"FloodTooLarge",
                    {"--console-flood", "67108865"},
                    "--console-flood takes 0 to 67108864 bytes"},
        RefusedCase{"GadgetWithBoards",
                    {"--gadget", "--boards", "2"},
                    "--gadget plays one usable board at the bus's own pace; --boards, "
                    "--usb-unusable and --usb-speed are for the emulated bus"},
        RefusedCase{"BaudOnUsb",
                    {"--usb", "--baud", "9600"},
                    "--baud paces a serial board; this one is on USB"},
        RefusedCase{"BaudOnAVariant",
                    {"--target", "kelv2", "--baud", "9600"},
                    "--baud paces a serial board; this one is on USB"},
        RefusedCase{"UsbSpeedOnSerial",
                    {"--usb-speed", "full"},
                    "--usb-speed paces a USB board; this one is serial"}),
    testsupport::CaseName());

// An accepted argument list and the link it must lead to. The kind of link and the USB flag are
// stated separately because the flag is true for two kinds, usb_bulk and hid.
struct LinkCase {
    const char *name;
    std::vector<std::string> args;
    sim::Link link;
    // Expected even where --usb was not given: --gadget and the kelv variants set it by
    // themselves.
    bool usb;
};

class SettledLink : public testing::TestWithParam<LinkCase> {};

// Checks the state after the whole list has been read, so it covers what the target and the link
// options decide together.
TEST_P(SettledLink, FollowsTheTargetAndTheLinkOptions) {
    const Parse p = parse(GetParam().args);
    // Stops the case on a refusal and prints the parser's reason, since the link fields below are
    // only of interest for an accepted command line.
    ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << p.message;
    // An accepted command line leaves no text behind, not even a warning.
    EXPECT_EQ(p.message, "");
    EXPECT_EQ(p.options.board.link, GetParam().link);
    EXPECT_EQ(p.options.usb, GetParam().usb);
}

// The last row guards against a leftover: kelv3 alone would mean hid over USB, but the later kelb
// replaces it, and the result must be serial again with the USB flag false. The VariantPaced row
// shows that --usb-speed is accepted without --usb when the target is a USB one, whereas the same
// option on a serial board is refused in the table above.
INSTANTIATE_TEST_SUITE_P(
    Options, SettledLink,
    testing::Values(
        LinkCase{"NoOptions", {}, sim::Link::serial, false},
        LinkCase{"OlderPairSerial", {"--target", "kela"}, sim::Link::serial, false},
        LinkCase{"OlderPairUsb", {"--target", "kela", "--usb"}, sim::Link::usb_bulk, true},
        LinkCase{"GadgetIsUsb", {"--gadget"}, sim::Link::usb_bulk, true},
        LinkCase{"VariantAlwaysUsb", {"--target", "kelv4"}, sim::Link::hid, true},
        LinkCase{
            "VariantPaced", {"--target", "kelv1", "--usb-speed", "high"}, sim::Link::hid, true},
        LinkCase{
            "LastTargetWins", {"--target", "kelv3", "--target", "kelb"}, sim::Link::serial, false}),
    testsupport::CaseName());

// Walks the profile table instead of a list of its own, so a board added there is tried here
// without further work, apart from the count at the end.
TEST(Options, EveryBoardNameOfTheProfilesIsTakenAndTheFamilyNameIsNot) {
    int boards = 0;
    for (const TARGET_PROFILE &profile : target_profiles()) {
        const Parse p = parse({"--target", profile.option_name});
        // The family entry is told apart by its kind. Its option name is in the table like the
        // others, yet it must be refused because it names no single board.
        if (profile.kind == TARGET_KELV) {
            EXPECT_EQ(p.outcome, sim::ParseOutcome::refused);
            continue;
        }
        ++boards;
        ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << profile.option_name << ": " << p.message;
        EXPECT_EQ(p.options.board.kind, profile.kind) << profile.option_name;
    }
    // Keeps the loop from passing on a short or empty table. The six are kelb, kela and kelv1 to
    // kelv4; a new board profile needs this number raised, and the target line expected in the
    // usage test extended.
    EXPECT_EQ(boards, 6);
}

// Sets many options in one command line, so it also shows that they can be combined and that a
// later one does not disturb an earlier one's value.
TEST(Options, ValuesReachTheBoardAndTheRun) {
    // Numbers are given in both decimal and hexadecimal: --console-flood 0x100 must arrive as 256.
    // Compound values are split by position: wrong-word:3:0x12 gives step 3 and value 0x12, and
    // --report-lengths 33,17 gives 33 for input and 17 for output, so swapped halves would be
    // noticed.
    const Parse p = parse({"--target",
                           "kela",
                           "--usb",
                           "--behaviour",
                           "wrong-word:3:0x12",
                           "--ids",
                           "0x1234:0x0056",
                           "--handshake",
                           "0xCAFEF00D",
                           "--report-lengths",
                           "33,17",
                           "--boards",
                           "3",
                           "--replug-delay-ms",
                           "0",
                           "--usb-unusable",
                           "access-after-start:250",
                           "--record",
                           "r.txt",
                           "--console-flood",
                           "0x100",
                           "--running"});
    ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << p.message;
    const sim::BoardConfig &board = p.options.board;
    EXPECT_EQ(board.kind, TARGET_KELA);
    EXPECT_EQ(board.behaviour, sim::Behaviour::wrong_word);
    EXPECT_EQ(board.wrong_step, 3);
    EXPECT_EQ(board.wrong_value, 0x12u);
    EXPECT_EQ(board.vendor_id, 0x1234);
    EXPECT_EQ(board.product_id, 0x0056);
    EXPECT_EQ(board.handshake, 0xCAFEF00Du);
    EXPECT_EQ(board.input_report_length, 33);
    EXPECT_EQ(board.output_report_length, 17);
    EXPECT_EQ(board.console_flood, 0x100u);
    EXPECT_TRUE(board.running);
    EXPECT_EQ(p.options.boards, 3);
    EXPECT_EQ(p.options.replug_delay_ms, 0);
    // Stays the text as typed, with the delay still attached; this field is not split into a mode
    // and a number.
    EXPECT_EQ(p.options.usb_unusable, "access-after-start:250");
    EXPECT_EQ(p.options.record_file, "r.txt");
}

// Covers a parameter left out as well as parameters given in full. Each step assigns a new parse
// result, so nothing set by one behaviour can satisfy the checks of the next.
TEST(Options, BehaviourParametersHaveTheirDefaults) {
    Parse p = parse({"--behaviour", "vanish:file"});
    ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << p.message;
    EXPECT_EQ(p.options.board.behaviour, sim::Behaviour::vanish);
    EXPECT_TRUE(p.options.board.vanish_in_file);
    // No byte count was given after vanish:file, so this is the parser's own default.
    EXPECT_EQ(p.options.board.vanish_after, 4096u);

    // Here both numbers are explicit: the first is the interval, the second the hold in
    // milliseconds. The interval cannot be left out; a bare hold-file is in the refused table.
    p = parse({"--behaviour", "hold-file:512:20"});
    ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << p.message;
    EXPECT_EQ(p.options.board.hold_every, 512u);
    EXPECT_EQ(p.options.board.hold_ms, 20u);

    p = parse({"--behaviour", "halt-in:again"});
    ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << p.message;
    EXPECT_TRUE(p.options.board.halt_again);
}

// Only the first double dash separates. What follows is handed over untouched: --bogus is not
// refused, -h does not ask for help, and the second double dash stays in the command as an
// ordinary argument.
TEST(Options, TheCommandIsEverythingAfterTheDoubleDash) {
    const Parse p = parse({"--timeout-s", "5", "--", "corvell", "--bogus", "--", "-h"});
    ASSERT_EQ(p.outcome, sim::ParseOutcome::run) << p.message;
    EXPECT_EQ(p.options.command, (std::vector<std::string>{"corvell", "--bogus", "--", "-h"}));
    // The option before the separator still takes effect.
    EXPECT_EQ(p.options.timeout_s, 5);
}

// Arguments are judged from left to right, and the first one that settles the outcome wins. Help
// therefore hides the bad option after it, while in the reverse order the bad option is refused
// before help is reached.
TEST(Options, HelpEndsTheParseWhereItStands) {
    for (const char *help : {"-h", "--help"}) {
        const Parse p = parse({"--usb", help, "--bogus"});
        EXPECT_EQ(p.outcome, sim::ParseOutcome::help) << help;
        // The help text comes back through the same message field as a refusal, but without the
        // program name prefix.
        EXPECT_EQ(p.message, sim::usage_text()) << help;
    }
    const Parse refused = parse({"--bogus", "--help"});
    EXPECT_EQ(refused.outcome, sim::ParseOutcome::refused);
}

// The target lines as the manual page documents them, built from the profiles.
TEST(Options, UsageListsTheBoardsOfTheProfiles) {
    const std::string usage = sim::usage_text();
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // text begins with the usage line.
    EXPECT_EQ(usage.rfind("Usage: corvell-sim [options] [-- command [arguments...]]\n", 0), 0u);
    // The newlines at both ends tie the match to a whole line: a further target name, a different
    // order or a shifted column makes it fail.
    EXPECT_NE(usage.find("\n  --target NAME            kelb (default), kela, kelv1, kelv2, kelv3 "
                         "or kelv4\n"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("\n  --usb                    appear as a USB device instead of a serial "
                         "port (kelv* always do)\n"),
              std::string::npos)
        << usage;
    EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
