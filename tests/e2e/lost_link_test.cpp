// Whole runs of the built corvell whose board goes away: the serial line hangs up during
// the wait after the start or during the console, the USB bulk or HID device leaves the bus
// during the console. The loss is reported once, on a line of its own, as soon as it
// happens; the console keeps showing the screen until ESC, which ends the run with 0. With
// -timeout the run ends at once with 3 instead. A loss before the console ends the run with
// 3 and no console line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

constexpr int kConsoleTimeoutMs = 90000;
constexpr int kReportTimeoutMs = 15000;
// How long the console is watched after the report, to see that it neither ends nor says
// more on its own.
constexpr int kStillRunningMs = 1500;

struct LostCase {
    const char *name;
    const char *sim_target;
    Link link;
    const char *behaviour;
    std::vector<std::string> args;   // "-df ddr.inc" added
    std::vector<std::string> lines;  // standard output up to the lost-link report, exactly
    bool key;                        // whether a key is typed (and echoed) first
    const char *kind_name;
    uint32_t load_address;
};

const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelaNodes = {{0x73FD4000, 0x00000011}, {0x83FD9008, 0x00000022}};
const std::vector<Node> kKelvNodes = {{0x020E0000, 0x00000001}, {0x021B0000, 0xC3190000}};
// The lines without their ending, which says whether ESC is awaited.
const char *const kSerialLost = "Lost the link: serial port COM4 hung up or failed.";
const char *const kUsbLost = "Lost the link: the USB device has gone from the bus.";
const char *const kHidLost = "Lost the link: the HID device has gone from the bus.";

class LostLink : public RunFixture, public ::testing::WithParamInterface<LostCase> {
  protected:
    // Runs the case's board with corvell's `more_args` up to the lost-link report and
    // returns standard output as it must be until then: the report's line ends in `tail`.
    // The console line comes before the report; a link gone during the wait after the
    // start (the cases without a key) ends the run before the console.
    std::string run_to_the_report(const std::vector<std::string> &more_args,
                                  const std::string &tail) {
        const LostCase &c = GetParam();
        const bool kelv = c.link == Link::hid;
        const std::vector<Node> &nodes = kelv                                 ? kKelvNodes
                                         : std::string(c.kind_name) == "kela" ? kKelaNodes
                                                                              : kKelbNodes;
        const std::string image_name = std::string("boot--info-test-") + c.sim_target + ".bin";
        EXPECT_FALSE(write_sample_image(c.sim_target, image_name).empty());
        EXPECT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(nodes)));

        const std::vector<std::string> sim_args =
            sim_board_args(c.sim_target, c.behaviour, c.link, "COM4", dir());
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 2, {"-df", "ddr.inc"});
        args.insert(args.end(), more_args.begin(), more_args.end());
        start(sim_args, args);

        std::string expected = transcript_with_script_warning(c.lines);
        const std::string banner = sim_banner(c.kind_name, c.load_address, nodes,
                                              kelv ? -1 : (c.link == Link::usb_bulk ? 1 : 0));
        if (c.key) {
            // The report comes after the key's echo, on a line of its own.
            expected += kConsoleLine + banner;
            EXPECT_TRUE(run_->wait_stdout([&](const std::string &out) { return out == expected; },
                                          kConsoleTimeoutMs))
                << "no banner: " << run_->out() << run_->err();
            EXPECT_TRUE(run_->send("k"));
            expected += "k\n";
        }
        const char *lost = c.link == Link::serial     ? kSerialLost
                           : c.link == Link::usb_bulk ? kUsbLost
                                                      : kHidLost;
        expected += std::string(lost) + tail + "\n";
        return expected;
    }
};

TEST_P(LostLink, ReportedOnceAndTheConsoleWaitsForEsc) {
    const LostCase &c = GetParam();
    const std::string expected = run_to_the_report({}, " Press ESC to end.");
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    EXPECT_TRUE(
        run_->wait_stdout([&](const std::string &out) { return out.size() >= expected.size(); },
                          c.key ? kReportTimeoutMs : kConsoleTimeoutMs))
        << run_->out();
    EXPECT_EQ(run_->out(), expected);

    // Still running, and quiet: keys go nowhere now, and the report is not repeated.
    ASSERT_TRUE(run_->send("more"));
    EXPECT_FALSE(
        run_->wait_stdout([&](const std::string &out) { return out != expected; }, kStillRunningMs))
        << run_->out();
    EXPECT_EQ(run_->wait_exit(0), -1) << "the console ended without ESC";

    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kReportTimeoutMs), 0) << run_->err();
    EXPECT_EQ(run_->out(), expected);
    EXPECT_EQ(corvell_err(), "");

    const sim::BoardRecord &r = board_run().record;
    EXPECT_TRUE(r.started);
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), c.key ? "k" : "");
}

// With -timeout no person is there to press ESC: the run ends at once with 3, long before
// the time limit, and its line does not ask for ESC.
TEST_P(LostLink, WithATimeLimitTheRunEndsWithThree) {
    const LostCase &c = GetParam();
    const std::string expected = run_to_the_report({"-timeout", "600"}, "");
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    EXPECT_EQ(run_->wait_exit(kConsoleTimeoutMs), 3) << run_->out() << run_->err();
    EXPECT_EQ(run_->out(), expected);
    EXPECT_EQ(corvell_err(), "");
    EXPECT_EQ(board_run().record.console_keys.size(), c.key ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, LostLink,
    ::testing::Values(
        LostCase{"SerialDuringConsole",
                 "kelb",
                 Link::serial,
                 "vanish",
                 {"-t", "kelb", "-com", "4"},
                 concat({"Open COM4 OK."}, kDownloaded),
                 true,
                 "kelb",
                 0xF8006000},
        LostCase{"UsbBulkDuringConsole",
                 "kelb",
                 Link::usb_bulk,
                 "vanish",
                 {"-t", "kelb", "-usb"},
                 concat(concat({"OpenUSB() OK!", "USB valid flag for kelb set."}, kDownloaded),
                        {"Re-open the kelb device."}),
                 true,
                 "kelb",
                 0xF8006000},
        LostCase{"HidDuringConsole",
                 "kelv3",
                 Link::hid,
                 "vanish",
                 {"-t", "kelv"},
                 concat(concat({"KELV3 opened."}, kDownloaded), {"Re-open KELV device."}),
                 true,
                 "kelv3",
                 0x00917000}),
    testsupport::CaseName());

// The line hangs up right after the start: reported during the wait, before the console,
// the run ends at once with 3, its line asks for no ESC and no console line comes: with a
// time limit or without, and with -load-only (which would have ended with 0 after the wait).
class LostBeforeTheConsole : public LostLink {};

TEST_P(LostBeforeTheConsole, EndsTheRunWithThreeAndNoConsoleLine) {
    const std::string expected = run_to_the_report({}, "");
    ASSERT_FALSE(HasFatalFailure() || HasNonfatalFailure());
    EXPECT_EQ(run_->wait_exit(kConsoleTimeoutMs), 3) << run_->out() << run_->err();
    EXPECT_EQ(run_->out(), expected);
    EXPECT_EQ(corvell_err(), "");
    EXPECT_TRUE(board_run().record.started);
}

LostCase lost_at_start(const char *name, std::vector<std::string> more_args) {
    std::vector<std::string> args = {"-t", "kela", "-com", "4"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return LostCase{name,           "kela", Link::serial,
                    "vanish:start", args,   concat({"Open COM4 OK."}, kDownloaded),
                    false,          "kela", 0x1FFE6000};
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, LostBeforeTheConsole,
                         ::testing::Values(lost_at_start("Plain", {}),
                                           lost_at_start("WithATimeLimit", {"-timeout", "600"}),
                                           lost_at_start("LoadOnly", {"-load-only"})),
                         testsupport::CaseName());

}  // namespace
}  // namespace e2e
