// Whole runs of the built corvell under corvell-sim at the console's end: ESC that came
// before the console started (from a pipe) still lets the board's banner through, printed
// and logged; a lost link ends a scripted run (a watched text, or input that has ended) at
// once with exit status 3; a USB bulk IN endpoint that halts is cleared once and the
// console goes on, and one that halts again is a lost link of its own words that costs no
// processor time while the console waits for ESC.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

constexpr int kRunTimeoutMs = 90000;
constexpr int kEndTimeoutMs = 15000;

const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelvNodes = {{0x020E0000, 0x00000001}, {0x021B0000, 0xC3190000}};
const char *const kSerialLost =
    "Lost the link: serial port COM4 hung up or failed. Press ESC to end.\n";
const char *const kUsbLost =
    "Lost the link: the USB device has gone from the bus. Press ESC to end.\n";
const char *const kHidLost =
    "Lost the link: the HID device has gone from the bus. Press ESC to end.\n";
const char *const kStalled =
    "Lost the link: the USB device's IN endpoint stalled and stays stalled. Press ESC to "
    "end.\n";

// A kelb board over serial or USB bulk, or a kelv3 board over HID.
struct Board {
    std::vector<std::string> corvell_args;  // "-df ddr.inc" added
    std::vector<std::string> lines;         // standard output up to the console line
    std::string banner;
    const char *lost;
};

Board board_on(Link link) {
    switch (link) {
        case Link::serial:
            return {{"-t", "kelb", "-com", "4"},
                    concat({"Open COM4 OK."}, kDownloaded),
                    sim_banner("kelb", 0xF8006000, kKelbNodes, 0),
                    kSerialLost};
        case Link::usb_bulk:
            return {{"-t", "kelb", "-usb"},
                    concat(concat({"OpenUSB() OK!", "USB valid flag for kelb set."}, kDownloaded),
                           {"Re-open the kelb device."}),
                    sim_banner("kelb", 0xF8006000, kKelbNodes, 1),
                    kUsbLost};
        case Link::hid:
        default:
            return {{"-t", "kelv"},
                    concat(concat({"KELV3 opened."}, kDownloaded), {"Re-open KELV device."}),
                    sim_banner("kelv3", 0x00917000, kKelvNodes, -1),
                    kHidLost};
    }
}

// The lost-link line of a run that ends by itself: no "Press ESC to end." there.
std::string ending_line(const std::string &line) {
    const std::string press = " Press ESC to end.";
    const size_t at = line.find(press);
    return at == std::string::npos ? line : line.substr(0, at) + line.substr(at + press.size());
}

// The processor time, in nanoseconds, that every thread of process `pid` has had so far.
uint64_t cpu_ns(const std::string &pid) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        uint64_t on_cpu = 0;
        if (in >> on_cpu) {
            total += on_cpu;
        }
    }
    return total;
}

class ConsoleEnd : public RunFixture {
  protected:
    // Starts a run over `link` whose board shows `behaviour`, with `more` options.
    void start_on(Link link, const std::string &behaviour, const std::vector<std::string> &more) {
        const bool kelv = link == Link::hid;
        const char *target = kelv ? "kelv3" : "kelb";
        ASSERT_FALSE(
            write_sample_image(target, std::string("boot--info-test-") + target + ".bin").empty());
        ASSERT_TRUE(
            write_file(scratch_.file("ddr.inc"), script_text(kelv ? kKelvNodes : kKelbNodes)));
        board_ = board_on(link);
        std::vector<std::string> args = board_.corvell_args;
        args.insert(args.begin() + 2, {"-df", "ddr.inc"});
        args.insert(args.begin() + 2, more.begin(), more.end());
        ASSERT_NO_FATAL_FAILURE(
            start(sim_board_args(target, behaviour, link, "COM4", dir()), args));
        transcript_ = transcript_with_script_warning(board_.lines) + kConsoleLine;
    }

    bool wait_for(const std::string &expected, int timeout_ms = kRunTimeoutMs) {
        return run_->wait_stdout([&](const std::string &out) { return out == expected; },
                                 timeout_ms);
    }

    Board board_;
    std::string transcript_;  // standard output up to the console line, exactly
};

struct LinkCase {
    const char *name;
    Link link;
};

const std::vector<LinkCase> kEveryLink = {
    {"Serial", Link::serial}, {"UsbBulk", Link::usb_bulk}, {"Hid", Link::hid}};

// ---- ESC that came early ----

class EarlyEsc : public ConsoleEnd, public ::testing::WithParamInterface<LinkCase> {};

// ESC comes through the pipe while the bring-up still runs (the serial board sends its
// banner during the wait after the start): the console ends at ESC, but only after it has
// printed and logged what the board had sent.
TEST_P(EarlyEsc, TheBannerIsPrintedAndLoggedFirst) {
    const LinkCase &c = GetParam();
    if (c.link != Link::serial && !sim_has_usb()) {
        GTEST_SKIP() << "no USB board";
    }
    ASSERT_NO_FATAL_FAILURE(start_on(c.link, "good", {"-log", "run.log"}));
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->out() << run_->err();
    EXPECT_EQ(run_->out(), transcript_ + board_.banner);
    const std::string log = read_file(scratch_.file("run.log"));
    EXPECT_TRUE(
        log.size() >= board_.banner.size() &&
        log.compare(log.size() - board_.banner.size(), board_.banner.size(), board_.banner) == 0)
        << log;
    EXPECT_TRUE(board_run().record.console_keys.empty());
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EarlyEsc, ::testing::ValuesIn(kEveryLink),
                         testsupport::CaseName());

// ---- A lost link in a scripted run ----

struct ScriptedCase {
    const char *name;
    Link link;
    std::vector<std::string> watch;  // -until or -fail-on, or nothing
    bool end_input;                  // standard input ends after the key
};

class ScriptedLoss : public ConsoleEnd, public ::testing::WithParamInterface<ScriptedCase> {};

// The board echoes the key and goes away: nobody can press ESC (input ended), or the text
// watched for can no longer come, so the run ends at once with 3 after the one line.
TEST_P(ScriptedLoss, EndsAtOnceWithThree) {
    const ScriptedCase &c = GetParam();
    if (c.link != Link::serial && !sim_has_usb()) {
        GTEST_SKIP() << "no USB board";
    }
    ASSERT_NO_FATAL_FAILURE(start_on(c.link, "vanish", c.watch));
    ASSERT_TRUE(wait_for(transcript_ + board_.banner)) << run_->out() << run_->err();
    ASSERT_TRUE(run_->send("k"));
    if (c.end_input) {
        run_->close_input();
    }
    const auto lost_at = std::chrono::steady_clock::now();
    EXPECT_EQ(run_->wait_exit(kEndTimeoutMs), 3) << run_->out() << run_->err();
    EXPECT_LT(std::chrono::steady_clock::now() - lost_at, std::chrono::seconds(10));
    EXPECT_EQ(run_->out(), transcript_ + board_.banner + "k\n" + ending_line(board_.lost));
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ScriptedLoss,
    ::testing::Values(ScriptedCase{"SerialUntil", Link::serial, {"-until", "NEVER SEEN"}, false},
                      ScriptedCase{"SerialInputEnded", Link::serial, {}, true},
                      ScriptedCase{"UsbBulkFailOn", Link::usb_bulk, {"-fail-on", "FAIL"}, false},
                      ScriptedCase{"UsbBulkInputEnded", Link::usb_bulk, {}, true},
                      ScriptedCase{"HidUntil", Link::hid, {"-until", "NEVER SEEN"}, false},
                      ScriptedCase{"HidInputEnded", Link::hid, {}, true}),
    testsupport::CaseName());

// ---- A USB bulk IN endpoint that halts ----

// Halted once after the banner: the halt is cleared and the console goes on.
TEST_F(ConsoleEnd, HaltedInEndpointIsClearedAndTheConsoleGoesOn) {
    if (!sim_has_usb()) {
        GTEST_SKIP() << "no USB board";
    }
    ASSERT_NO_FATAL_FAILURE(start_on(Link::usb_bulk, "halt-in", {}));
    ASSERT_TRUE(wait_for(transcript_ + board_.banner)) << run_->out() << run_->err();
    ASSERT_TRUE(run_->send("ok"));
    EXPECT_TRUE(wait_for(transcript_ + board_.banner + "ok", kEndTimeoutMs)) << run_->out();
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kEndTimeoutMs), 0) << run_->err();
    EXPECT_EQ(run_->out(), transcript_ + board_.banner + "ok");
    const sim::BoardRecord r = board_run().record;
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), "ok");
}

// Halted again right after the clear: a lost link in its own words, once; while the console
// then waits for ESC it takes next to no processor time (no read started again and again).
TEST_F(ConsoleEnd, InEndpointThatStaysHaltedIsALostLinkThatCostsNothing) {
    if (!sim_has_usb()) {
        GTEST_SKIP() << "no USB board";
    }
    ASSERT_NO_FATAL_FAILURE(start_on(Link::usb_bulk, "halt-in:again", {}));
    const std::string expected = transcript_ + board_.banner + kStalled;
    ASSERT_TRUE(wait_for(expected)) << run_->out() << run_->err();
    const std::string pid = read_file(scratch_.file("corvell.pid"));
    ASSERT_FALSE(pid.empty());
    const std::string id = pid.substr(0, pid.find('\n'));
    const uint64_t before = cpu_ns(id);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double spent = static_cast<double>(cpu_ns(id) - before);
    const double wall = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - from)
                                                .count());
    EXPECT_LE(spent / wall, 0.1) << "share of a core while the endpoint stays halted";
    ASSERT_TRUE(run_->send("k\x1b"));
    EXPECT_EQ(run_->wait_exit(kEndTimeoutMs), 0) << run_->err();
    EXPECT_EQ(run_->out(), expected);
    EXPECT_TRUE(board_run().record.console_keys.empty()) << "a key went to a lost link";
}

// The same with a watched text: the run ends at once with 3.
TEST_F(ConsoleEnd, InEndpointThatStaysHaltedEndsAScriptedRun) {
    if (!sim_has_usb()) {
        GTEST_SKIP() << "no USB board";
    }
    ASSERT_NO_FATAL_FAILURE(start_on(Link::usb_bulk, "halt-in:again", {"-until", "NEVER"}));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 3) << run_->out() << run_->err();
    EXPECT_EQ(run_->out(), transcript_ + board_.banner + ending_line(kStalled));
}

}  // namespace
}  // namespace e2e
