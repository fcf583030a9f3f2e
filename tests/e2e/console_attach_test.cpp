// Whole runs of the built corvell with -console against corvell-sim boards that run their
// image already (--running), over each link: the link opened and the started image greeted
// without script, image or boot ROM, the transcript and its log, keys and ESC, and the
// watches with their exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "sim/board.h"

namespace e2e {
namespace {

constexpr int kRunTimeoutMs = 60000;
constexpr int kEchoTimeoutMs = 15000;

using AttachRun = LinkRunFixture;

// corvell-sim's and corvell's arguments for a running board on `link`: the run's own link
// options, no script.
struct AttachSetup {
    std::vector<std::string> sim_args;
    std::vector<std::string> corvell_args;
    std::string open_line;  // the link's line before the console's
    TARGET_TYPE kind;
    sim::Link sim_link;
};

AttachSetup attach_setup(Link link, const std::string &dir) {
    switch (link) {
        case Link::serial:
            return {{"--target", "kelb", "--port", "COM7", "--port-dir", dir, "--running"},
                    {"-t", "kelb", "-com", "7", "-console"},
                    "Open COM7 OK.\n",
                    TARGET_KELB,
                    sim::Link::serial};
        case Link::usb_bulk:
            return {{"--target", "kela", "--usb", "--running"},
                    {"-t", "kela", "-console", "-usb"},
                    "Open the kela device.\n",
                    TARGET_KELA,
                    sim::Link::usb_bulk};
        case Link::hid:
        default:
            return {{"--target", "kelv3", "--running"},
                    {"-t", "kelv", "-console"},
                    "KELV3 opened.\n",
                    TARGET_KELV3,
                    sim::Link::hid};
    }
}

// What the running board prints once greeted: a USB board's started image its banner; a
// serial one nothing until a key comes.
std::string greeting_text(const AttachSetup &setup) {
    if (setup.sim_link == sim::Link::serial) {
        return "";
    }
    sim::BoardConfig config;
    config.kind = setup.kind;
    config.link = setup.sim_link;
    config.running = true;
    return sim::Board(config).banner();
}

class AttachLink : public AttachRun, public ::testing::WithParamInterface<Link> {};

TEST_P(AttachLink, BridgesTheRunningImageUntilEscWithoutTheBootRom) {
    if (skip_without_usb(GetParam()))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const AttachSetup setup = attach_setup(GetParam(), dir());
    ASSERT_NO_FATAL_FAILURE(
        start(setup.sim_args, LinkRunFixture::with(setup.corvell_args, {"-log", "run.log"})));
    const std::string greeted = setup.open_line + kConsoleLine + greeting_text(setup);
    ASSERT_TRUE(run_->wait_stdout(
        [&](const std::string &out) { return out.find(greeted) != std::string::npos; },
        kRunTimeoutMs))
        << run_->out() << corvell_err();
    ASSERT_TRUE(run_->send("abc"));
    ASSERT_TRUE(run_->wait_stdout([&](const std::string &out) { return out == greeted + "abc"; },
                                  kEchoTimeoutMs))
        << run_->out();
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << corvell_err();
    EXPECT_EQ(run_->out(), greeted + "abc");

    // The log: its header line, then exactly standard output.
    const std::string log = read_file(scratch_.file("run.log"));
    const size_t header_end = log.find('\n');
    ASSERT_NE(header_end, std::string::npos) << log;
    EXPECT_EQ(log.substr(header_end + 1), run_->out());

    // The board heard no boot ROM command, only its greeting (USB) and the keys.
    const BoardRun board = board_run();
    EXPECT_TRUE(board.record.commands.empty());
    EXPECT_FALSE(board.record.file_announced);
    EXPECT_EQ(board.record.greeted, setup.sim_link != sim::Link::serial);
    EXPECT_EQ(std::string(board.record.console_keys.begin(), board.record.console_keys.end()),
              "abc");
    EXPECT_TRUE(board.record.unexpected.empty());
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, AttachLink,
                         ::testing::Values(Link::serial, Link::usb_bulk, Link::hid),
                         [](const auto &param) { return std::string(link_name(param.param)); });

// ---- the watches ----

struct WatchCase {
    const char *name;
    Link link;
    std::vector<std::string> options;
    std::string keys;  // typed once the console runs; the board echoes them
    int status;
    std::string end_line;  // the line that names the watch that ended the console
};

void PrintTo(const WatchCase &c, std::ostream *os) {
    *os << c.name;
}

class AttachWatch : public AttachRun, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(AttachWatch, EndsTheConsoleWithTheWatchStatus) {
    const WatchCase &c = GetParam();
    if (skip_without_usb(c.link))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const AttachSetup setup = attach_setup(c.link, dir());
    ASSERT_NO_FATAL_FAILURE(
        start(setup.sim_args, LinkRunFixture::with(setup.corvell_args, c.options)));
    const std::string greeted = setup.open_line + kConsoleLine + greeting_text(setup);
    ASSERT_TRUE(run_->wait_stdout(
        [&](const std::string &out) { return out.find(greeted) != std::string::npos; },
        kRunTimeoutMs))
        << run_->out() << corvell_err();
    if (!c.keys.empty()) {
        ASSERT_TRUE(run_->send(c.keys));
    }
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), c.status) << corvell_err();
    // The end line stands on a line of its own.
    const std::string shown = greeted + c.keys;
    EXPECT_EQ(run_->out(), shown + (shown.back() == '\n' ? "" : "\n") + c.end_line + "\n");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, AttachWatch,
                         ::testing::Values(WatchCase{"UntilOverSerial",
                                                     Link::serial,
                                                     {"-until", "DONE", "-fail-on", "FAIL"},
                                                     "xDONE",
                                                     0,
                                                     "Ended by -until: \"DONE\" was seen."},
                                           WatchCase{"FailOnOverHid",
                                                     Link::hid,
                                                     {"-until", "DONE", "-fail-on", "FAIL"},
                                                     "FAIL",
                                                     1,
                                                     "Ended by -fail-on: \"FAIL\" was seen."},
                                           WatchCase{"TimeoutOverUsbBulk",
                                                     Link::usb_bulk,
                                                     {"-timeout", "2"},
                                                     "",
                                                     2,
                                                     "Ended by -timeout: 2 s passed."}),
                         [](const auto &param) { return std::string(param.param.name); });

// A board still in its boot ROM is no running image: over USB bulk it never answers the
// greeting, and the run says so and fails before any console.
TEST_F(AttachRun, BootRomThatNeverAnswersTheGreetingFailsTheAttach) {
    if (skip_without_usb(Link::usb_bulk))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    ASSERT_NO_FATAL_FAILURE(
        start({"--target", "kela", "--usb"}, {"-t", "kela", "-console", "-usb"}));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << corvell_err();
    EXPECT_EQ(run_->out(),
              "Open the kela device.\nUSB: Handshake with board timeout.\n"
              "The started image came back on the bus but never answered the handshake word "
              "0x5aa5c33c in 50 reads: it may not be the stress-test image for kela (-image), or "
              "not have started; reset the board into serial download mode and run again.\n");
    EXPECT_TRUE(board_run().record.commands.empty());
}

}  // namespace
}  // namespace e2e
