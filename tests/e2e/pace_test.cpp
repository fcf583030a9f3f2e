// Whole runs against boards that keep a real bus's pace: a 1 MiB image over USB bulk to a
// full-speed board (about a second on the wire, far past a fixed 50 ms write limit), a
// full-speed board that stops taking the image, a serial board that holds the line a while
// and one that stops reading, boards gone in the middle of the download on every link, and
// keys typed while the board is quiet, which must reach it at once on every link rather
// than when the pending read gives up.
// Time bounds here are generous: they tell a fault from a slow machine, not a fast run
// from a slower one (the figures are script/bench's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "sim/board.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

constexpr int kRunTimeoutMs = 120000;
constexpr size_t kMebibyte = 1024 * 1024;
const char *const kBannerEnd = "every key comes back";
const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
// The script in its plainest form, so that the runs print no warning about its lines.
std::string plain_script(const std::vector<Node> &nodes) {
    std::string text;
    char line[64];
    for (const Node &n : nodes) {
        std::snprintf(line, sizeof line, "setmem /32 0x%08X = 0x%08X\n", n.address, n.value);
        text += line;
    }
    return text;
}

// A case's board and run: corvell-sim's and corvell's arguments, on USB or a serial port.
struct PaceLink {
    bool usb;
    const char *sim_target;
    std::vector<std::string> sim_args;
    std::vector<std::string> corvell_args;
};

class PaceFixture : public RunFixture {
  protected:
    // Writes a sample image of `size` bytes for `sim_target` and "ddr.inc" holding
    // `script`; returns the image.
    std::vector<uint8_t> prepare(const std::string &sim_target, size_t size,
                                 const std::string &script) {
        LiveProcess samples(
            CORVELL_SIM_BINARY,
            {"--target", sim_target, "--samples", dir(), "--image-size", std::to_string(size)},
            dir());
        EXPECT_EQ(samples.wait_exit(kRunTimeoutMs), 0) << samples.err();
        EXPECT_TRUE(write_file(scratch_.file("ddr.inc"), script));
        return read_bytes(scratch_.file(std::string("boot--info-test-") + sim_target + ".bin"));
    }

    // prepare() with a plain script of one register for a later-family `sim_target`, of the
    // older targets' nodes for the others.
    std::vector<uint8_t> prepare_plain(const std::string &sim_target, size_t size) {
        return prepare(sim_target, size,
                       sim_target.rfind("kelv", 0) == 0 ? plain_script({{0x020E0000, 0x00000001}})
                                                        : plain_script(kKelbNodes));
    }

    // Starts a case's run: an image of `size` bytes and a plain script for its target, a
    // serial board's port in the scratch folder, and corvell "-df ddr.inc" after its target.
    // Skipped where the case needs USB emulation this corvell-sim lacks.
    void start_link(const PaceLink &link, size_t size) {
        if (link.usb && !sim_has_usb()) {
            GTEST_SKIP() << "this corvell-sim has no USB emulation";
        }
        ASSERT_EQ(prepare_plain(link.sim_target, size).size(), size);
        std::vector<std::string> sim_args = link.sim_args;
        if (!link.usb) {
            sim_args.insert(sim_args.end(), {"--port-dir", dir()});
        }
        std::vector<std::string> corvell_args = link.corvell_args;
        corvell_args.insert(corvell_args.begin() + 2, {"-df", "ddr.inc"});
        start(sim_args, corvell_args);
    }

    // Whether corvell's standard output came to hold `text` within the run's time.
    ::testing::AssertionResult printed(const std::string &text) {
        if (run_->wait_stdout(
                [&](const std::string &out) { return out.find(text) != std::string::npos; },
                kRunTimeoutMs)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n"
                                             << run_->out() << run_->err();
    }
};

class PacedRun : public PaceFixture {
  protected:
    void SetUp() override {
        if (!sim_has_usb()) {
            GTEST_SKIP() << "this corvell-sim has no USB emulation";
        }
    }
};

TEST_F(PacedRun, OneMebibyteImageReachesAFullSpeedBoard) {
    const std::vector<uint8_t> image = prepare("kelb", kMebibyte, plain_script(kKelbNodes));
    ASSERT_EQ(image.size(), kMebibyte);
    ASSERT_NO_FATAL_FAILURE(start({"--target", "kelb", "--usb", "--usb-speed", "full"},
                                  {"-t", "kelb", "-df", "ddr.inc", "-usb"}));
    EXPECT_TRUE(printed(kBannerEnd));
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();
    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    const std::vector<std::string> head = {
        "OpenUSB() OK!",           "USB valid flag for kelb set.", "TAV_TYPE: DEVELOP",
        "Image loading...",        "download Image to IRAM OK",    "",
        "Re-open the kelb device."};
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(),
                                       lines.begin() + static_cast<std::ptrdiff_t>(head.size())),
              head);
    EXPECT_NE(run_->out().find(kConsoleLine), std::string::npos);

    const BoardRun run = board_run();
    EXPECT_EQ(
        first_difference(run.record.file, patched_image(OlderKind::kelb, image, kKelbNodes, true)),
        "");
    EXPECT_TRUE(run.record.started);
    // The board took the image at its pace: a megabyte cannot cross a full-speed bus in
    // much under a second, so the pace was kept and not bypassed.
    EXPECT_GE(run.record.file_done_us - run.record.file_command_us, 900000u);
}

// The board takes the first 64 KiB and then refuses every packet. The write gives up
// within its limit (50 ms and 2 ms per KiB: about 2.1 s for the image) with the message
// of a failed download, and nothing further goes to the board.
// The peak resident size of process `pid` (VmHWM) in KiB, or -1.
long peak_rss_kib(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A large image is sent from a view of the file whose sent pages go back to the system: the
// tool's peak resident size stays far below the image's size (read whole, it would pass it).
// The image is sparse, so the test costs no disk; the board records nothing, so that the
// simulator writes no record of it.
TEST_F(PacedRun, LargeImageDownloadKeepsResidentSizeFarBelowTheImage) {
    constexpr size_t kImageSize = 160 * kMebibyte;
    constexpr long kPeakLimitKib = 64 * 1024;
    const std::vector<uint8_t> head = prepare("kelb", 8192, plain_script(kKelbNodes));
    ASSERT_EQ(head.size(), 8192u);
    const std::string image = scratch_.file("large.bin");
    ASSERT_TRUE(write_file(image, std::string(head.begin(), head.end())));
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kImageSize)), 0);
    std::vector<std::string> command =
        sim_command({"--target", "kelb", "--usb", "--usb-speed", "high"},
                    {"-t", "kelb", "-df", "ddr.inc", "-image", "large.bin", "-usb"},
                    scratch_.file("corvell.err"), scratch_.file("corvell.pid"));
    run_ = std::make_unique<LiveProcess>(
        CORVELL_SIM_BINARY, std::vector<std::string>(command.begin(), command.end()), dir());
    ASSERT_TRUE(run_->started());
    EXPECT_TRUE(printed(kBannerEnd)) << read_file(scratch_.file("corvell.err"));
    const pid_t pid =
        static_cast<pid_t>(std::atoi(read_file(scratch_.file("corvell.pid")).c_str()));
    ASSERT_GT(pid, 0);
    const long peak = peak_rss_kib(pid);
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();
    EXPECT_NE(run_->out().find("download Image to IRAM OK"), std::string::npos) << run_->out();
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, kPeakLimitKib)
        << "peak resident size " << peak << " KiB for a " << kImageSize / kMebibyte << " MiB image";
}

TEST_F(PacedRun, StalledFullSpeedBoardFailsWithinTheWriteLimit) {
    const std::vector<uint8_t> image = prepare("kelb", kMebibyte, plain_script(kKelbNodes));
    ASSERT_EQ(image.size(), kMebibyte);
    ASSERT_NO_FATAL_FAILURE(start(
        {"--target", "kelb", "--usb", "--usb-speed", "full", "--behaviour", "stall-file:65536"},
        {"-t", "kelb", "-df", "ddr.inc", "-usb"}));
    run_->close_input();
    ASSERT_TRUE(printed("Image loading...\n"));
    const auto loading = std::chrono::steady_clock::now();
    EXPECT_TRUE(printed("download Image to IRAM failed\n"));
    const auto failed_after = std::chrono::steady_clock::now() - loading;
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << run_->err();
    EXPECT_LT(failed_after, std::chrono::seconds(20)) << "the write did not give up in time";
    // The reason names the write's limit, whatever it is: the lines around it are exact.
    std::smatch limit;
    const std::string out = run_->out();
    ASSERT_TRUE(std::regex_search(out, limit, std::regex("limit of ([0-9]+\\.[0-9] s)"))) << out;
    const std::string write_limit = limit[1].str();
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped),
              (std::vector<std::string>{
                  "OpenUSB() OK!", "USB valid flag for kelb set.", "TAV_TYPE: DEVELOP",
                  "Image loading...",
                  "The USB board confirmed 0 of 1048576 bytes, then no more within the write's "
                  "limit of " +
                      write_limit + ": reset it into serial download mode and run again.",
                  "rom_write_image: sending file failed", "download Image to IRAM failed"}));
    const BoardRun run = board_run();
    EXPECT_EQ(run.record.file.size(), 65536u);
    EXPECT_FALSE(run.record.started);
    EXPECT_EQ(run.record.commands.size(), 2u) << "the query and the file command, no more";
}

// A serial board that holds the line for 2 s after every 16 KiB, as flow control would:
// no byte moves for a while, yet the line goes on, and the whole image arrives.
TEST_F(PaceFixture, SerialLineHeldAWhileStillCompletes) {
    const std::vector<uint8_t> image = prepare("kelb", 64 * 1024, plain_script(kKelbNodes));
    ASSERT_NO_FATAL_FAILURE(start({"--target", "kelb", "--port", "COM6", "--port-dir", dir(),
                                   "--behaviour", "hold-file:16384:2000"},
                                  {"-t", "kelb", "-df", "ddr.inc", "-com", "6"}));
    EXPECT_TRUE(printed(kBannerEnd));
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();
    const std::vector<std::string> head = {"Open COM6 OK.", "TAV_TYPE: DEVELOP", "Image loading...",
                                           "download Image to IRAM OK"};
    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), head);
    const BoardRun run = board_run();
    EXPECT_EQ(
        first_difference(run.record.file, patched_image(OlderKind::kelb, image, kKelbNodes, false)),
        "");
    EXPECT_TRUE(run.record.started);
}

// A board that stops taking the image, or leaves in the middle of it: the download fails
// with its lines (over serial with how far the port got), soon, and the image is not
// started.
struct StopCase {
    const char *name;
    PaceLink link;
    std::vector<std::string> lines;  // a line "<reason>" matches `reason`
    const char *reason;
};

class DownloadStops : public PaceFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DownloadStops, FailsSoonWithItsLines) {
    const StopCase &c = GetParam();
    constexpr size_t kImageSize = 256 * 1024;
    ASSERT_NO_FATAL_FAILURE(start_link(c.link, kImageSize));
    if (IsSkipped()) {
        return;
    }
    run_->close_input();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << run_->out() << run_->err();
    // A stopped serial write gives up after 3 s; a board gone at once.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));

    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_EQ(lines.size(), c.lines.size()) << run_->out();
    const BoardRun run = board_run();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (c.lines[i] != "<reason>") {
            EXPECT_EQ(lines[i], c.lines[i]);
            continue;
        }
        std::smatch taken;
        ASSERT_TRUE(std::regex_match(lines[i], taken, std::regex(c.reason))) << lines[i];
        // What the port took: more than the board read (the line holds some), never all; what
        // a USB board confirmed: whole pieces, no more than it read.
        const unsigned long written = std::stoul(taken[1].str());
        EXPECT_LT(written, kImageSize);
        if (c.link.usb) {
            EXPECT_LE(written, run.record.file.size());
        } else {
            EXPECT_GE(written, run.record.file.size());
        }
    }
    EXPECT_GT(run.record.file.size(), 0u);
    EXPECT_LT(run.record.file.size(), kImageSize);
    EXPECT_FALSE(run.record.started);
}

const char *const kStoppedReason =
    "The serial port took ([0-9]+) of 262144 bytes, then none for 3\\.0 s\\.";
const char *const kFailedReason =
    "The serial port took ([0-9]+) of 262144 bytes, then failed: [a-z /]+\\.";
const std::vector<std::string> kSerialStopped = {"Open COM6 OK.",
                                                 "TAV_TYPE: DEVELOP",
                                                 "Image loading...",
                                                 "Write COM failed.",
                                                 "<reason>",
                                                 "rom_write_image: sending file failed",
                                                 "download Image to IRAM failed"};

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, DownloadStops,
    ::testing::Values(
        StopCase{"SerialBoardStopsReading",
                 {false,
                  "kelb",
                  {"--target", "kelb", "--port", "COM6", "--behaviour", "hold-file:8192"},
                  {"-t", "kelb", "-com", "6"}},
                 kSerialStopped,
                 kStoppedReason},
        StopCase{"SerialBoardGone",
                 {false,
                  "kelb",
                  {"--target", "kelb", "--port", "COM6", "--behaviour", "vanish:file:16384"},
                  {"-t", "kelb", "-com", "6"}},
                 kSerialStopped,
                 kFailedReason},
        StopCase{"UsbBulkBoardGone",
                 {true,
                  "kelb",
                  {"--target", "kelb", "--usb", "--usb-speed", "full", "--behaviour",
                   "vanish:file:16384"},
                  {"-t", "kelb", "-usb"}},
                 {"OpenUSB() OK!", "USB valid flag for kelb set.", "TAV_TYPE: DEVELOP",
                  "Image loading...", "<reason>", "rom_write_image: sending file failed",
                  "download Image to IRAM failed"},
                 "The USB board confirmed ([0-9]+) of 262144 bytes, then left the bus: check its "
                 "cable and power, put it in serial download mode and run again\\."},
        StopCase{
            "HidBoardGone",
            {true,
             "kelv1",
             {"--target", "kelv1", "--usb-speed", "full", "--behaviour", "vanish:file:16384"},
             {"-t", "kelv"}},
            {"KELV1 opened.", "TAV_TYPE: DEVELOP", "Image loading...", "Write to HidKELV failed.",
             "rom_write_image: sending file failed", "download Image to IRAM failed"},
            ""}),
    testsupport::CaseName());

// Keys typed while the board is quiet, each after a pause longer than any read's time
// limit would leave it waiting in the old order of things (a HID read waits up to 1000 ms,
// a USB bulk read 50 ms). The board's record says when each key came.
struct QuietKeyCase {
    const char *name;
    PaceLink link;
};

class QuietBoardKeys : public PaceFixture, public ::testing::WithParamInterface<QuietKeyCase> {};

TEST_P(QuietBoardKeys, EachKeyReachesTheBoardAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_link(GetParam().link, 8192));
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(printed(kBannerEnd));

    const std::string keys = "xyz";
    std::vector<uint64_t> sent_us;
    for (char key : keys) {
        // Long enough for the console to settle into waiting on a quiet board.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sent_us.push_back(sim::monotonic_us());
        ASSERT_TRUE(run_->send(std::string(1, key)));
    }
    EXPECT_TRUE(run_->wait_stdout(
        [&](const std::string &out) {
            return out.size() >= keys.size() &&
                   out.compare(out.size() - keys.size(), keys.size(), keys) == 0;
        },
        kRunTimeoutMs))
        << "the board did not echo the keys";
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();

    const BoardRun run = board_run();
    EXPECT_EQ(std::string(run.record.console_keys.begin(), run.record.console_keys.end()), keys);
    ASSERT_EQ(run.record.console_key_times_us.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t arrived = run.record.console_key_times_us[i];
        EXPECT_GE(arrived, sent_us[i]);
        EXPECT_LT(arrived - sent_us[i], 200000u) << "key " << i << " waited for the read";
    }
    EXPECT_TRUE(run.record.unexpected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, QuietBoardKeys,
    ::testing::Values(
        QuietKeyCase{
            "Serial",
            {false, "kelb", {"--target", "kelb", "--port", "COM6"}, {"-t", "kelb", "-com", "6"}}},
        QuietKeyCase{"UsbBulk",
                     {true,
                      "kelb",
                      {"--target", "kelb", "--usb", "--usb-speed", "full"},
                      {"-t", "kelb", "-usb"}}},
        QuietKeyCase{"Hid",
                     {true,
                      "kelv1",
                      {"--target", "kelv1", "--usb", "--usb-speed", "full"},
                      {"-t", "kelv"}}}),
    testsupport::CaseName());

}  // namespace
}  // namespace e2e
