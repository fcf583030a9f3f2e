// Whole runs of the built corvell with the options a board farm needs: -image loads the
// stress-test image from any path (for the later family, for the variant that answers),
// and -wait-board lets corvell start before the board: over serial the port and the boot
// ROM's answer are tried again until the board is there, over USB the attach wait takes
// its length; when the time is up the run fails as a single try does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;
using Clock = std::chrono::steady_clock;

constexpr int kConsoleTimeoutMs = 90000;
constexpr int kExitTimeoutMs = 30000;
// How long after corvell's start the board turns up.
constexpr auto kBoardLate = std::chrono::seconds(5);

const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelvNodes = {{0x020E0000, 0x00000001}, {0x021B0000, 0xC3190000}};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ImageCase {
    const char *name;
    const char *sim_target;
    Link link;
    std::vector<std::string> args;   // corvell's, the link's and -image included
    const char *image_path;          // where the image is written, "" for none
    std::vector<std::string> lines;  // standard output, exactly (console: up to its line,
                                     // without the script's warning)
    bool reaches_console;
};

class ImageRun : public RunFixture, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageRun, LoadsTheNamedFileAndNoOther) {
    const ImageCase &c = GetParam();
    const bool kelv = c.link == Link::hid;
    const std::vector<Node> &nodes = kelv ? kKelvNodes : kKelbNodes;
    // The sample under the fixed name is moved to the named path, so that the fixed name
    // is not there to be read by mistake.
    const std::string fixed = std::string("boot--info-test-") + c.sim_target + ".bin";
    const std::vector<uint8_t> image = write_sample_image(c.sim_target, fixed);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(::mkdir(scratch_.file("images").c_str(), 0755), 0);
    if (c.image_path[0] != '\0') {
        ASSERT_EQ(std::rename(scratch_.file(fixed).c_str(), scratch_.file(c.image_path).c_str()),
                  0);
    } else {
        ASSERT_EQ(std::remove(scratch_.file(fixed).c_str()), 0);
    }
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(nodes)));
    ASSERT_NO_FATAL_FAILURE(
        start(sim_board_args(c.sim_target, "good", c.link, "COM4", dir()), c.args));

    std::string expected;
    for (const std::string &line : c.lines) {
        expected += line + "\n";
    }
    if (c.reaches_console) {
        expected = transcript_with_script_warning(c.lines) + kConsoleLine +
                   sim_banner(kelv ? c.sim_target : "kelb", kelv ? 0x00917000 : 0xF8006000, nodes,
                              kelv ? -1 : 0);
        EXPECT_TRUE(
            run_->wait_stdout([&](const std::string &out) { return out.size() >= expected.size(); },
                              kConsoleTimeoutMs))
            << run_->err();
        ASSERT_TRUE(run_->send("\x1b"));
    }
    EXPECT_EQ(run_->wait_exit(kExitTimeoutMs), c.reaches_console ? 0 : 255) << run_->err();
    EXPECT_EQ(run_->out(), expected);

    const sim::BoardRecord &r = board_run().record;
    if (c.reaches_console) {
        const std::vector<uint8_t> want =
            kelv ? image : patched_image(OlderKind::kelb, image, nodes, false);
        EXPECT_EQ(first_difference(r.file, want), "") << "the image the board received";
    } else {
        EXPECT_FALSE(r.file_announced) << "a download began without an image";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ImageRun,
    ::testing::Values(
        ImageCase{"SerialKelbFromAnotherFolder",
                  "kelb",
                  Link::serial,
                  {"-t", "kelb", "-df", "ddr.inc", "-com", "4", "-image", "images/stress test.bin"},
                  "images/stress test.bin",
                  concat({"Open COM4 OK."}, kDownloaded),
                  true},
        // The later family: the file is the image of the variant that answered (kelv2).
        ImageCase{"HidKelvByAnyName",
                  "kelv2",
                  Link::hid,
                  {"-image", "images/kelv.img", "-t", "kelv", "-df", "ddr.inc"},
                  "images/kelv.img",
                  concat(concat({"KELV2 opened."}, kDownloaded), {"Re-open KELV device."}),
                  true},
        ImageCase{"MissingFileIsNamed",
                  "kelb",
                  Link::serial,
                  {"-t", "kelb", "-df", "ddr.inc", "-com", "4", "-image", "images/none.bin"},
                  "",
                  // Read before the port is opened: the run ends before it.
                  {kScriptTextWarning, "Open the image file images/none.bin failed.",
                   "images/none.bin: not found."},
                  false}),
    testsupport::CaseName());

// Serial runs in which corvell starts first: its port is a path in the scratch folder's
// "ports" folder, where corvell-sim puts the board's entry when it starts.
class WaitForSerialBoard : public RunFixture {
  protected:
    void SetUp() override {
        ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
        ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
        ASSERT_EQ(::mkdir(scratch_.file("ports").c_str(), 0755), 0);
        port_ = scratch_.file("ports/COM4");
    }

    void start_corvell(const std::string &wait_s) {
        started_ = Clock::now();
        run_ = std::make_unique<LiveProcess>(
            CORVELL_BINARY,
            std::vector<std::string>{"-t", "kelb", "-df", "ddr.inc", "-com", port_, "-wait-board",
                                     wait_s},
            dir());
        ASSERT_TRUE(run_->started());
    }

    // A board on the port's entry, showing `behaviour`.
    std::unique_ptr<LiveProcess> board(const std::string &behaviour) {
        auto sim = std::make_unique<LiveProcess>(
            CORVELL_SIM_BINARY,
            std::vector<std::string>{"--target", "kelb", "--behaviour", behaviour, "--port", "COM4",
                                     "--port-dir", scratch_.file("ports")},
            dir());
        EXPECT_TRUE(sim->started());
        return sim;
    }

    // The run reaches the console, the board's banner shows the script's settings, and ESC
    // ends it with 0.
    void expect_console() {
        const std::string expected =
            transcript_with_script_warning(concat({"Open " + port_ + " OK."}, kDownloaded)) +
            kConsoleLine + sim_banner("kelb", 0xF8006000, kKelbNodes, 0);
        EXPECT_TRUE(
            run_->wait_stdout([&](const std::string &out) { return out.size() >= expected.size(); },
                              kConsoleTimeoutMs))
            << run_->err();
        ASSERT_TRUE(run_->send("\x1b"));
        EXPECT_EQ(run_->wait_exit(kExitTimeoutMs), 0) << run_->err();
        EXPECT_EQ(run_->out(), expected);
    }

    std::string port_;
    Clock::time_point started_;
};

TEST_F(WaitForSerialBoard, PortThatAppearsLaterIsOpenedThen) {
    ASSERT_NO_FATAL_FAILURE(start_corvell("60"));
    std::this_thread::sleep_for(kBoardLate);
    EXPECT_EQ(run_->out(), "") << "corvell gave up or went on before the board was there";
    const auto sim = board("good");
    ASSERT_NO_FATAL_FAILURE(expect_console());
}

// The port is there but its board does not answer (powered off); then the board is
// replaced by one that answers: the line hangs up, the port's entry points elsewhere, and
// corvell opens it again and asks again.
TEST_F(WaitForSerialBoard, BoardThatAnswersLaterIsAskedAgain) {
    auto silent = board("silent");
    for (int i = 0; i < 100 && ::access(port_.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NO_FATAL_FAILURE(start_corvell("60"));
    std::this_thread::sleep_for(kBoardLate);
    ASSERT_EQ(::kill(silent->pid(), SIGTERM), 0);
    EXPECT_NE(silent->wait_exit(kExitTimeoutMs), -1);
    silent.reset();
    const auto sim = board("good");
    ASSERT_NO_FATAL_FAILURE(expect_console());
    EXPECT_GE(seconds_since(started_), 5.0);
}

struct TimeUpCase {
    const char *name;
    const char *behaviour;  // the board's, "" for no board at all
    const char *wait_s;
    std::vector<std::string> lines;  // standard output after the open, exactly
};

class WaitForSerialBoardTimeUp : public WaitForSerialBoard,
                                 public ::testing::WithParamInterface<TimeUpCase> {};

TEST_P(WaitForSerialBoardTimeUp, FailsAsASingleTryAfterTheWait) {
    const TimeUpCase &c = GetParam();
    std::unique_ptr<LiveProcess> sim;
    if (c.behaviour[0] != '\0') {
        sim = board(c.behaviour);
        for (int i = 0; i < 100 && ::access(port_.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_NO_FATAL_FAILURE(start_corvell(c.wait_s));
    EXPECT_EQ(run_->wait_exit(kExitTimeoutMs), 255) << run_->err();
    const double took = seconds_since(started_);
    const double wait = std::stod(c.wait_s);
    // The last try comes after the wait; a generous bound on what it adds.
    EXPECT_GE(took, wait);
    EXPECT_LT(took, wait + 10.0);
    std::vector<std::string> want;
    for (const std::string &line : c.lines) {
        std::string l = line;
        const size_t at = l.find("PORT");
        if (at != std::string::npos) {
            l.replace(at, 4, port_);
        }
        want.push_back(l);
    }
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped), want);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, WaitForSerialBoardTimeUp,
    ::testing::Values(
        TimeUpCase{"NoPort",
                   "",
                   "2",
                   {"OpenUART:open PORT failed.", "Open PORT failed!", "PORT: no such device.",
                    kScriptTextWarning}},
        TimeUpCase{
            "SilentBoard",
            "silent",
            "3",
            {"Open PORT OK.", kScriptTextWarning,
             "rom_check_tav: reading TAV ack failed 0x00000000",
             // Silent for the whole wait: its length.
             "No answer came within 3 s: the board is not in serial download mode, or not on "
             "this link; check the cable, reset the board into serial download mode and "
             "run again (with -wait-board, reset it after the start).",
             "rom_check_tav() failed.Please make sure board connected and in serial "
             "download mode."}}),
    testsupport::CaseName());

struct UsbWaitCase {
    const char *name;
    const char *sim_target;
    Link link;
    const char *wait_s;
    std::vector<std::string> lines;  // standard output: up to the console line, or all
    bool reaches_console;
};

class WaitForUsbBoard : public RunFixture, public ::testing::WithParamInterface<UsbWaitCase> {};

// The board appears on the bus 5 s after the tool started.
TEST_P(WaitForUsbBoard, WaitsAsLongAsItSays) {
    ASSERT_TRUE(sim_has_usb());
    const UsbWaitCase &c = GetParam();
    const bool kelv = c.link == Link::hid;
    const std::vector<Node> &nodes = kelv ? kKelvNodes : kKelbNodes;
    ASSERT_FALSE(
        write_sample_image(c.sim_target, std::string("boot--info-test-") + c.sim_target + ".bin")
            .empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(nodes)));
    std::vector<std::string> sim_args = sim_board_args(c.sim_target, "good", c.link, "", dir());
    sim_args.insert(sim_args.end(), {"--plug-delay-ms", "5000"});
    std::vector<std::string> args = {"-t",      kelv ? "kelv" : "kelb", "-df",
                                     "ddr.inc", "-wait-board",          c.wait_s};
    if (!kelv) {
        args.push_back("-usb");
    }
    const Clock::time_point started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start(sim_args, args));

    std::string expected = transcript_with_script_warning(c.lines);
    if (!c.reaches_console) {
        // The script's warning follows the failure of the open.
        expected = "";
        for (const std::string &line : c.lines) {
            expected += line + "\n";
        }
        expected += std::string(kScriptTextWarning) + "\n";
        EXPECT_EQ(run_->wait_exit(kExitTimeoutMs), 255) << run_->err();
        EXPECT_EQ(run_->out(), expected);
        EXPECT_GE(seconds_since(started), std::stod(c.wait_s));
        EXPECT_LT(seconds_since(started), 5.0) << "the wait outlasted its length";
        return;
    }
    expected += kConsoleLine + sim_banner(kelv ? c.sim_target : "kelb",
                                          kelv ? 0x00917000 : 0xF8006000, nodes, kelv ? -1 : 1);
    EXPECT_TRUE(run_->wait_stdout(
        [&](const std::string &out) { return out.size() >= expected.size(); }, kConsoleTimeoutMs))
        << run_->err();
    EXPECT_GE(seconds_since(started), 5.0);
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kExitTimeoutMs), 0) << run_->err();
    EXPECT_EQ(run_->out(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, WaitForUsbBoard,
    ::testing::Values(
        UsbWaitCase{"UsbBulkWithinTheWait", "kelb", Link::usb_bulk, "60",
                    concat(concat({"OpenUSB() OK!", "USB valid flag for kelb set."}, kDownloaded),
                           {"Re-open the kelb device."}),
                    true},
        UsbWaitCase{"UsbBulkWaitTooShort",
                    "kelb",
                    Link::usb_bulk,
                    "2",
                    {"OpenUSB() failed! Please make sure board connected and in serial download "
                     "mode.",
                     "No USB device c0e1:0113 appeared within 2 s."},
                    false},
        // Without -wait-board the later family's search looks once.
        UsbWaitCase{"HidWithinTheWait", "kelv2", Link::hid, "60",
                    concat(concat({"KELV2 opened."}, kDownloaded), {"Re-open KELV device."}), true},
        UsbWaitCase{"HidWaitTooShort",
                    "kelv2",
                    Link::hid,
                    "2",
                    {"Open KELV device failed! Please make sure board connected and in serial "
                     "download mode.",
                     "No HID device c0e1:0141, c0e1:0142, c0e1:0143 or c0e1:0144 is present."},
                    false}),
    testsupport::CaseName());

}  // namespace
}  // namespace e2e
