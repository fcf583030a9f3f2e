// The status line in a real terminal: corvell runs in a tmux pane with its standard error on
// the pane and its standard output in a file, as a serial board paced at 115200 baud takes
// a large image, as a USB board appears only after a while, and as a HID board's image
// starts. The pane shows the status
// line while the tool waits; afterwards nothing of it is left, the line feed after ESC
// gives the shell a line of its own, and keys typed before the console were not echoed
// by the terminal but reached the board. The standard output file is exactly the run's
// transcript, as without a terminal. A signal that ends the run takes the status line away
// too. The download's byte count keeps to what a 115200 baud line can have carried, and a
// wait for the boot ROM's answer counts its limit down. With -no-status the pane shows
// nothing of the run at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
using testsupport::shell_line;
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
    const char *waiting_text;             // how the status line begins while the tool waits
    std::vector<std::string> lines;       // standard output before the console line
    int usb_flag;                         // in the banner; -1 for the later family
    std::vector<std::string> notes = {};  // lines for the person that stay on the terminal
};

class StatusPane : public PaneRunFixture {
  protected:
    // The pane's script: corvell-sim with `sim_args` runs corvell with `corvell_args`, whose
    // standard output goes to "out.txt", its standard error to the pane and its process id
    // to "corvell.pid"; then the script shows the exit status and "finished".
    void write_pane_script(const std::vector<std::string> &sim_args,
                           const std::vector<std::string> &corvell_args) {
        std::vector<std::string> command = {CORVELL_SIM_BINARY};
        command.insert(command.end(), sim_args.begin(), sim_args.end());
        command.insert(
            command.end(),
            {"--", "/bin/sh", "-c", "echo $$ >corvell.pid; exec \"$0\" \"$@\" >out.txt 2>/dev/tty",
             CORVELL_BINARY});
        command.insert(command.end(), corvell_args.begin(), corvell_args.end());
        const std::string line = shell_line(command);
        scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" + line +
                                      "2>sim.err\n"
                                      "echo \"status $?\"\n"
                                      "echo finished\n"
                                      "exec sleep 600\n");
    }
};

class StatusLinePane : public StatusPane, public ::testing::WithParamInterface<PaneCase> {};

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

    std::vector<std::string> sim_args = c.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    write_pane_script(sim_args, c.corvell_args);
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
    const std::string expected =
        transcript_with_script_warning(c.lines) + kConsoleLine + banner + kEarlyKeys;
    // The early keys reach the board at the console's start and come back as its echo.
    for (int i = 0; i < 600 && read_file(scratch_.file("out.txt")).size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pane.send_keys({"Escape"});
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    })) << read_file(scratch_.file("sim.err"));

    EXPECT_EQ(read_file(scratch_.file("out.txt")), expected);
    // Nothing of the status line is left, and no line feed for a board's line that is not
    // on this terminal; only the notes meant to stay.
    EXPECT_EQ(pane.lines(), concat(c.notes, {"status 0", "finished"}));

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
                               1,
                               {"corvell: opened the USB board at bus path 1-1."}},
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

// Standard output through `| tee` to the same pane: tee writes each line a moment after
// corvell did, and the status line must not be on the pane's last line then, or the two
// run into each other ("...the security queryOpen COM8 OK."). Progress is still shown.
TEST_F(StatusPane, ThroughTeeTheTranscriptKeepsLinesOfItsOwn) {
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 48 * 1024);
    ASSERT_TRUE(write_file(scratch_.file(target_profile(TARGET_KELB)->image_file),
                           std::string(image.begin(), image.end())));
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    const std::vector<std::string> command = {CORVELL_SIM_BINARY,
                                              "--target",
                                              "kelb",
                                              "--port",
                                              "COM8",
                                              "--baud",
                                              "115200",
                                              "--",
                                              "/bin/sh",
                                              "-c",
                                              "\"$0\" \"$@\" 2>/dev/tty | tee out.txt",
                                              CORVELL_BINARY,
                                              "-t",
                                              "kelb",
                                              "-df",
                                              "ddr.inc",
                                              "-com",
                                              "8",
                                              "-until",
                                              "echo mode"};
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" + shell_line(command) +
                                  "2>sim.err\n"
                                  "echo finished\n"
                                  "exec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return any_line_starts_with(lines, "Downloading the image: ");
    })) << "no progress shown";
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    })) << read_file(scratch_.file("sim.err"));
    // Every line of the transcript stands on the pane as it is, and nothing else does.
    std::vector<std::string> expected =
        lines_of(read_file(scratch_.file("out.txt")), LineFeed::dropped);
    ASSERT_GE(expected.size(), 5u);
    expected.push_back("finished");
    EXPECT_EQ(pane.lines(), expected);
}

// What the status line said at a moment: bytes of the download and its rate (-1: none).
struct ProgressSample {
    uint64_t at_us;
    unsigned long bytes;
    double kib_per_s;
};

class ProgressPane : public StatusPane {
  protected:
    void write_files(size_t image_size) {
        const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, image_size);
        ASSERT_TRUE(write_file(scratch_.file(target_profile(TARGET_KELB)->image_file),
                               std::string(image.begin(), image.end())));
        ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    }
};

// A line of 115200 baud carries 11520 bytes a second; the pseudo-terminal takes about 20 KiB
// ahead of the board, and the status line must not count those as gone.
TEST_F(ProgressPane, SerialDownloadNeverRunsAheadOfTheLine) {
    ASSERT_NO_FATAL_FAILURE(write_files(96 * 1024));
    write_pane_script({"--target", "kelb", "--port", "COM8", "--baud", "115200", "--record",
                       scratch_.file("record.txt")},
                      {"-t", "kelb", "-df", "ddr.inc", "-com", "8"});
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());

    std::vector<ProgressSample> samples;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(scratch_.file("out.txt")).find("download Image to IRAM") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> lines = pane.lines();
        // Taken after the pane was read: what it showed was drawn before this moment.
        const uint64_t at = sim::monotonic_us();
        for (const std::string &line : lines) {
            unsigned long done = 0;
            unsigned long total = 0;
            unsigned percent = 0;
            double rate = -1;
            const int got = std::sscanf(line.c_str(),
                                        "Downloading the image: %lu of %lu bytes (%u%%), %lf KiB/s",
                                        &done, &total, &percent, &rate);
            if (got >= 3) {
                samples.push_back({at, done, got == 4 ? rate : -1});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pane.send_keys({"Escape"});
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    })) << read_file(scratch_.file("sim.err"));
    EXPECT_EQ(pane.lines(), (std::vector<std::string>{"status 0", "finished"}));

    sim::RecordFile file;
    ASSERT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &file));
    ASSERT_EQ(file.record.file.size(), 96u * 1024);
    // The board has the file command before the image's first byte, and takes no byte
    // faster than the line; its pace runs at most 10 ms ahead.
    const uint64_t begun = file.record.file_command_us;
    ASSERT_GE(samples.size(), 5u) << "the download was hardly shown";
    for (const ProgressSample &s : samples) {
        const uint64_t board_at_most = (s.at_us - begun) * 11520 / 1000000 + 128;
        EXPECT_LE(s.bytes, board_at_most + 300)
            << "shown " << s.bytes << " bytes " << (s.at_us - begun) / 1000 << " ms in";
        if (s.kib_per_s >= 0) {
            EXPECT_LE(s.kib_per_s, 11.3) << "faster than the line";
        }
    }
}

// A board that never answers: the read's 7 s limit counts down, and the line goes with the
// failure, whose lines stay on the terminal.
TEST_F(ProgressPane, SilentBoardsAnswerIsCountedDown) {
    ASSERT_NO_FATAL_FAILURE(write_files(8 * 1024));
    write_pane_script({"--target", "kelb", "--port", "COM8", "--behaviour", "silent"},
                      {"-t", "kelb", "-df", "ddr.inc", "-com", "8"});
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());
    const std::string waiting = "Waiting for the boot ROM to answer the security query: ";
    std::vector<int> seconds_left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> lines = pane.lines();
        if (!lines.empty() && lines.back() == "finished") {
            break;
        }
        for (const std::string &line : lines) {
            int left = -1;
            if (line.rfind(waiting, 0) == 0 &&
                std::sscanf(line.c_str() + waiting.size(), "%d s left", &left) == 1 &&
                (seconds_left.empty() || seconds_left.back() != left)) {
                seconds_left.push_back(left);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only the failure's lines, shown again on the terminal, are left of the run there.
    EXPECT_EQ(pane.lines(),
              (std::vector<std::string>{
                  "corvell: rom_check_tav: reading TAV ack failed 0x00000000",
                  // The reason, as the pane's 100 columns wrap it.
                  "corvell: No answer came within 7 s: the board is not in serial download mode, "
                  "or not on this link; c",
                  "heck the cable, reset the board into serial download mode and run again (with "
                  "-wait-board, reset it",
                  "after the start).",
                  "corvell: rom_check_tav() failed.Please make sure board connected and in serial "
                  "download mode.",
                  "status 255", "finished"}));
    ASSERT_GE(seconds_left.size(), 3u) << "no countdown";
    EXPECT_LE(seconds_left.front(), 7);
    EXPECT_LE(seconds_left.back(), 2);
    EXPECT_TRUE(std::is_sorted(seconds_left.rbegin(), seconds_left.rend()))
        << testing::PrintToString(seconds_left);
    EXPECT_EQ(read_file(scratch_.file("out.txt")).find("s left"), std::string::npos);
}

// A signal that ends the run while the status line is shown takes the line away with the
// terminal's mode: the shell's next line starts on a clean line, not after the countdown.
class SignalPane : public StatusPane {};

TEST_F(SignalPane, DuringTheUsbAttachWaitTheStatusLineIsErased) {
    if (!sim_has_usb()) {
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    }
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 8 * 1024);
    ASSERT_TRUE(write_file(scratch_.file(target_profile(TARGET_KELB)->image_file),
                           std::string(image.begin(), image.end())));
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    const char *const waiting = "Waiting for the USB board: ";

    // The board comes long after the wait would have given up: the signal ends the wait.
    write_pane_script({"--target", "kelb", "--usb", "--plug-delay-ms", "120000"},
                      {"-t", "kelb", "-df", "ddr.inc", "-usb"});
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
        return any_line_starts_with(lines, waiting);
    })) << "no status line; corvell-sim said: "
        << read_file(scratch_.file("sim.err"));

    const pid_t corvell =
        static_cast<pid_t>(std::atoi(read_file(scratch_.file("corvell.pid")).c_str()));
    ASSERT_GT(corvell, 0);
    ASSERT_EQ(kill(corvell, SIGTERM), 0);
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    })) << read_file(scratch_.file("sim.err"));

    const std::vector<std::string> lines = pane.lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("status ", 0), 0u)
        << "the shell's line follows the status line: " << lines[0];
    EXPECT_EQ(lines[1], "finished");
    EXPECT_EQ(read_file(scratch_.file("out.txt")), "") << "nothing was printed before the board";
}

// Any signal whose default action ends the process, while a silent serial board's answer is
// counted down: the line goes, the shell's line starts clean, and the run ends by the signal.
struct EndingSignal {
    const char *name;
    int signal;
};

class SignalWhileWaiting : public StatusPane, public ::testing::WithParamInterface<EndingSignal> {};

TEST_P(SignalWhileWaiting, ErasesTheStatusLine) {
    const EndingSignal &c = GetParam();
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 8 * 1024);
    ASSERT_TRUE(write_file(scratch_.file(target_profile(TARGET_KELB)->image_file),
                           std::string(image.begin(), image.end())));
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    write_pane_script({"--target", "kelb", "--port", "COM8", "--behaviour", "silent"},
                      {"-t", "kelb", "-df", "ddr.inc", "-com", "8"});
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return any_line_starts_with(lines, "Waiting for the boot ROM to answer");
    })) << read_file(scratch_.file("sim.err"));
    const pid_t corvell =
        static_cast<pid_t>(std::atoi(read_file(scratch_.file("corvell.pid")).c_str()));
    ASSERT_GT(corvell, 0);
    ASSERT_EQ(kill(corvell, c.signal), 0);
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    EXPECT_EQ(pane.lines(),
              (std::vector<std::string>{"status " + std::to_string(128 + c.signal), "finished"}));
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, SignalWhileWaiting,
                         ::testing::Values(EndingSignal{"Sigusr1", SIGUSR1},
                                           EndingSignal{"Sigalrm", SIGALRM},
                                           EndingSignal{"Sigvtalrm", SIGVTALRM},
                                           EndingSignal{"Sigpwr", SIGPWR}),
                         testsupport::CaseName());

// The same wait for a USB board as above, with -no-status: the pane stays empty through the
// attach wait, the download and the console, and the run's end adds no line feed.
TEST_F(SignalPane, NoStatusLeavesThePaneEmpty) {
    ASSERT_TRUE(sim_has_usb());
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 8 * 1024);
    ASSERT_TRUE(write_file(scratch_.file(target_profile(TARGET_KELB)->image_file),
                           std::string(image.begin(), image.end())));
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    write_pane_script({"--target", "kelb", "--usb", "--plug-delay-ms", "3000"},
                      {"-t", "kelb", "-df", "ddr.inc", "-usb", "-no-status"});
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());

    const std::string console_end = "every key comes back\n";
    bool console = false;
    for (int i = 0; i < 600 && !console; ++i) {
        EXPECT_EQ(pane.lines(), std::vector<std::string>{}) << "the pane shows something";
        const std::string out = read_file(scratch_.file("out.txt"));
        console =
            out.size() >= console_end.size() &&
            out.compare(out.size() - console_end.size(), console_end.size(), console_end) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(console) << "the console did not start: " << read_file(scratch_.file("out.txt"))
                         << read_file(scratch_.file("sim.err"));
    pane.send_keys({"Escape"});
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    })) << read_file(scratch_.file("sim.err"));
    EXPECT_EQ(pane.lines(), (std::vector<std::string>{"status 0", "finished"}));
}

}  // namespace
}  // namespace e2e
