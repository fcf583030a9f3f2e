// The status line in a real terminal: corvell runs in a tmux pane with its standard error on
// the pane and its standard output in a file, as a serial board paced at 115200 baud takes
// a large image, as a USB board appears only after a while, and as a HID board's image
// starts. The pane shows the status
// line while the tool waits; afterwards nothing of it is left, the line feed after ESC
// gives the shell a line of its own, and keys typed before the console were not echoed
// by the terminal but reached the board. The standard output file is exactly the run's
// transcript, as without a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "sim/board.h"
#include "support/named_case.h"
#include "support/tmux_pane.h"
#include "target/target_profile.h"

namespace e2e {
namespace {

constexpr int kDeadlineMs = 60000;
const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelvNodes = {{0x020E0000, 0x00000001}, {0x020C4004, 0x0000FFFF}};
// Typed while the tool waits, before the console starts.
const std::string kEarlyKeys = "ab";

using testsupport::PrintTo;
using testsupport::find_tmux;
using testsupport::shell_quote;
using testsupport::TmuxPane;

struct PaneCase {
    const char *name;
    TARGET_TYPE kind;       // of the image written
    const char *kind_name;  // in the banner
    uint32_t load_address;
    std::vector<Node> nodes;  // the script
    std::vector<std::string> sim_args;
    std::vector<std::string> corvell_args;
    const char *waiting_text;  // how the status line begins while the tool waits
    std::vector<std::string> lines;  // standard output before the console line
    int usb_flag;                    // in the banner; -1 for the later family
};

class StatusLinePane : public RunFixture, public ::testing::WithParamInterface<PaneCase> {
  protected:
    void SetUp() override {
        tmux_ = find_tmux();
        if (tmux_.empty())
            GTEST_SKIP() << "tmux is not installed";
    }
    std::string tmux_;
};

bool any_line_starts_with(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines) {
        if (line.rfind(text, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST_P(StatusLinePane, ShownWhileWaitingThenGone) {
    const PaneCase &c = GetParam();
    const bool usb = std::find(c.sim_args.begin(), c.sim_args.end(), "--usb") != c.sim_args.end() ||
                     c.kind != TARGET_KELB;
    if (usb && !sim_has_usb()) {
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    }
    // A large image, so that a paced serial download takes a few seconds.
    const std::vector<uint8_t> image = sim::make_sample_image(c.kind, 96 * 1024);
    ASSERT_TRUE(write_file(scratch_.file(target_profile(c.kind)->image_file),
                           std::string(image.begin(), image.end())));
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(c.nodes)));

    std::vector<std::string> command = {CORVELL_SIM_BINARY};
    command.insert(command.end(), c.sim_args.begin(), c.sim_args.end());
    command.insert(command.end(), {"--record", scratch_.file("record.txt"), "--", "/bin/sh", "-c",
                                   "exec \"$0\" \"$@\" >out.txt 2>/dev/tty", CORVELL_BINARY});
    command.insert(command.end(), c.corvell_args.begin(), c.corvell_args.end());
    std::string line;
    for (const std::string &a : command)
        line += shell_quote(a) + " ";
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" + line +
                                  "2>sim.err\n"
                                  "echo \"status $?\"\n"
                                  "echo finished\n"
                                  "exec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());

    ASSERT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
        return any_line_starts_with(lines, c.waiting_text);
    })) << "no status line; corvell-sim said: "
        << read_file(scratch_.file("sim.err"));
    for (const char key : kEarlyKeys) {
        pane.send_keys({std::string(1, key)});
    }
    // A terminal that echoed them would show them after the status line until its next
    // redraw: the pane is watched for a while.
    for (int i = 0; i < 25; ++i) {
        for (const std::string &l : pane.lines()) {
            EXPECT_EQ(l.find(kEarlyKeys), std::string::npos) << "the terminal echoed: " << l;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const std::string banner = sim_banner(c.kind_name, c.load_address, c.nodes, c.usb_flag);
    std::string expected;
    for (size_t i = 0; i < c.lines.size(); ++i) {
        expected += c.lines[i] + "\n";
        if (i == 0) {
            expected += std::string(kScriptTextWarning) + "\n";
        }
    }
    expected += "Running BOOT DEBUG., press \"ESC\" key to exit.\n" + banner + kEarlyKeys;
    // The early keys reach the board at the console's start and come back as its echo.
    for (int i = 0; i < 600 && read_file(scratch_.file("out.txt")).size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pane.send_keys({"Escape"});
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    })) << read_file(scratch_.file("sim.err"));

    EXPECT_EQ(read_file(scratch_.file("out.txt")), expected);
    // Nothing of the status line is left, and the shell's line starts on a line of its own.
    EXPECT_EQ(pane.lines(), (std::vector<std::string>{"", "status 0", "finished"}));

    sim::RecordFile file;
    ASSERT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &file));
    EXPECT_EQ(std::string(file.record.console_keys.begin(), file.record.console_keys.end()),
              kEarlyKeys);
    EXPECT_EQ(file.record.file.size(), image.size());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, StatusLinePane,
    ::testing::Values(PaneCase{"SerialDownloadAt115200",
                               TARGET_KELB,
                               "kelb",
                               0xF8006000,
                               kKelbNodes,
                               {"--target", "kelb", "--port", "COM8", "--baud", "115200"},
                               {"-t", "kelb", "-df", "ddr.inc", "-com", "8"},
                               "Downloading the image: ",
                               {"Open COM8 OK.", "TAV_TYPE: DEVELOP", "Image loading...",
                                "download Image to IRAM OK", ""},
                               0},
                      PaneCase{"UsbAttachWait",
                               TARGET_KELB,
                               "kelb",
                               0xF8006000,
                               kKelbNodes,
                               {"--target", "kelb", "--usb", "--plug-delay-ms", "4000"},
                               {"-t", "kelb", "-df", "ddr.inc", "-usb"},
                               "Waiting for the USB board: ",
                               {"OpenUSB() OK!", "USB valid flag for kelb set.",
                                "TAV_TYPE: DEVELOP", "Image loading...",
                                "download Image to IRAM OK", "", "Re-open the kelb device."},
                               1},
                      PaneCase{"HidPauseAfterTheStart",
                               TARGET_KELV1,
                               "kelv1",
                               0x00917000,
                               kKelvNodes,
                               {"--target", "kelv1"},
                               {"-t", "kelv", "-df", "ddr.inc"},
                               "Waiting for the started image: ",
                               {"KELV1 opened.", "TAV_TYPE: DEVELOP", "Image loading...",
                                "download Image to IRAM OK", "", "Re-open KELV device."},
                               -1}),
    testsupport::CaseName());

}  // namespace
}  // namespace e2e
