// Whole runs of the built corvell that fail: each prints its exact lines, exits with 255,
// writes nothing to standard error, and sends the board no more than the run had reached
// (the board's record tells which commands came, whether the file came, whether the image
// was started).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

// A silent board costs the query's read time limit (4 bytes: 7 s); a board that does not
// come back on USB costs the 30 s attach wait.
constexpr int kRunTimeoutMs = 120000;

const std::string kTav = packet_hex(0x0303, 0, 0, 0, 0, 0);
const std::string kStart = packet_hex(0x0505, 0, 0, 0, 0, 0);
const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelaNodes = {{0x73FD4000, 0x00000011}, {0x83FD9008, 0x00000022}};

std::string kelb_file_command(uint32_t size) {
    return packet_hex(0x0404, 0xF8006000, 0, size, 0, 0xAA);
}

enum class Board { serial, usb_bulk };

struct FailureCase {
    const char *name;
    const char *sim_target;
    Board board;
    const char *behaviour;
    std::vector<std::string> args;  // corvell's whole command line
    std::string script;             // written as "ddr.inc"
    bool image;                     // whether the sample image is there
    std::vector<std::string> lines;
    std::vector<std::string> commands;  // what the board received
    bool file_data;                     // whether the image's data reached the board
    bool started;
    int plugs = 0;  // USB: times the device appeared on the bus and dropped off it
    int unplugs = 0;
};

class FailedRun : public RunFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRun, PrintsItsLinesAndSendsNoMore) {
    const FailureCase &c = GetParam();
    const std::string image_name = std::string("boot--info-test-") + c.sim_target + ".bin";
    const std::vector<uint8_t> image = write_sample_image(c.sim_target, image_name);
    ASSERT_FALSE(image.empty());
    if (!c.image) {
        ASSERT_EQ(std::remove(scratch_.file(image_name).c_str()), 0);
    }
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), c.script));

    std::vector<std::string> sim_args = {"--target", c.sim_target, "--behaviour", c.behaviour};
    if (c.board == Board::serial) {
        sim_args.insert(sim_args.end(), {"--port", "COM4", "--port-dir", dir()});
    } else {
        sim_args.push_back("--usb");
    }
    ASSERT_NO_FATAL_FAILURE(start(sim_args, c.args));
    run_->close_input();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << run_->err();

    std::vector<std::string> lines = c.lines;
    for (std::string &line : lines) {
        // The commands hold the image's size where the case names it as "<size>".
        const size_t at = line.find("<size>");
        if (at != std::string::npos)
            line.replace(at, 6, std::to_string(image.size()));
    }
    EXPECT_EQ(lines_of(run_->out()), lines);
    EXPECT_EQ(run_->out().empty() ? 'x' : run_->out().back(), '\n') << "an unfinished line";
    EXPECT_EQ(corvell_err(), "");

    const BoardRun run = board_run();
    const sim::BoardRecord &r = run.record;
    if (c.board == Board::usb_bulk) {
        EXPECT_EQ(run.plugs, c.plugs);
        EXPECT_EQ(run.unplugs, c.unplugs);
    }
    std::vector<std::string> commands = c.commands;
    for (std::string &cmd : commands) {
        if (cmd == "file")
            cmd = kelb_file_command(static_cast<uint32_t>(image.size()));
    }
    EXPECT_EQ(commands_hex(r), commands);
    EXPECT_TRUE(r.register_writes.empty());
    EXPECT_EQ(r.file.size(), c.file_data ? image.size() : 0u);
    EXPECT_EQ(r.started, c.started);
    EXPECT_TRUE(r.console_keys.empty());
    EXPECT_TRUE(r.unexpected.empty()) << r.unexpected.size() << " bytes fitted no exchange";
}

const std::vector<std::string> kSerialKelb = {"-t", "kelb", "-df", "ddr.inc", "-com", "4"};
const std::vector<std::string> kUsbKelb = {"-t", "kelb", "-df", "ddr.inc", "-usb"};
const std::vector<std::string> kUsbDownloaded = {
    "OpenUSB() OK!",    "USB valid flag for kelb set.", "TAV_TYPE: DEVELOP",
    "Image loading...", "download Image to IRAM OK",    ""};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, FailedRun,
    ::testing::Values(
        FailureCase{"ProductMode",
                    "kelb",
                    Board::serial,
                    "product",
                    kSerialKelb,
                    script_text(kKelbNodes),
                    true,
                    {"Open COM4 OK.", "TAV_TYPE: PRODUCT. Not supported yet."},
                    {kTav},
                    false,
                    false},
        FailureCase{"SilentBoard",
                    "kelb",
                    Board::serial,
                    "silent",
                    kSerialKelb,
                    script_text(kKelbNodes),
                    true,
                    {"Open COM4 OK.", "rom_check_tav: reading TAV ack failed 0x00000000",
                     "rom_check_tav() failed.Please make sure board connected and in serial "
                     "download mode."},
                    {kTav},
                    false,
                    false},
        // The file command's answer is a word the ROM does not send: no data follows.
        FailureCase{
            "FileCommandWrongAnswer",
            "kelb",
            Board::serial,
            "wrong-word:2:0xDEADC0DE",
            kSerialKelb,
            script_text(kKelbNodes),
            true,
            {"Open COM4 OK.", "TAV_TYPE: DEVELOP", "Image loading...",
             "rom_write_image: reading TAV ack failed 0xdeadc0de", "download Image to IRAM failed"},
            {kTav, "file"},
            false,
            false},
        FailureCase{"BadNumberInScript",
                    "kelb",
                    Board::serial,
                    "good",
                    kSerialKelb,
                    "// settings\nsetmem /32 0x53FD4000 = 0x00000011\n"
                    "setmem /32 0x63FDA004 = 0x0000002G\nsetmem /32 0x53FD4008 = 0x1\n",
                    true,
                    {"Open COM4 OK.", "Syntax error in line 3: value is not a valid num.",
                     "The ddr init file has some syntax error."},
                    {},
                    false,
                    false},
        FailureCase{"KelbAddressOutOfRange",
                    "kelb",
                    Board::serial,
                    "good",
                    kSerialKelb,
                    script_text({{0x53FD7FFF, 0x1}, {0x53FD8000, 0x2}, {0x63FDA000, 0x3}}),
                    true,
                    {"Open COM4 OK.", "dcd address 0x53fd8000 out of valid range.",
                     "the addr out of valid range."},
                    {},
                    false,
                    false},
        // kela's fifth range starts above kelb's.
        FailureCase{"KelaAddressOutOfRange",
                    "kela",
                    Board::serial,
                    "good",
                    {"-t", "kela", "-df", "ddr.inc", "-com", "4"},
                    script_text({{0x73FD4000, 0x1}, {0x73F80000, 0x2}}),
                    true,
                    {"Open COM4 OK.", "dcd address 0x73f80000 out of valid range.",
                     "the addr out of valid range."},
                    {},
                    false,
                    false},
        FailureCase{"MissingScript",
                    "kelb",
                    Board::serial,
                    "good",
                    {"-t", "kelb", "-df", "absent.inc", "-com", "4"},
                    script_text(kKelbNodes),
                    true,
                    {"Open COM4 OK.", "Open ddr init file absent.inc failed."},
                    {},
                    false,
                    false},
        FailureCase{"MissingImage",
                    "kela",
                    Board::serial,
                    "good",
                    {"-t", "kela", "-df", "ddr.inc", "-com", "4"},
                    script_text(kKelaNodes),
                    false,
                    {"Open COM4 OK.", "Open the image file boot--info-test-kela.bin failed."},
                    {},
                    false,
                    false},
        FailureCase{"UsbNoHandshake",
                    "kelb",
                    Board::usb_bulk,
                    "no-handshake",
                    kUsbKelb,
                    script_text(kKelbNodes),
                    true,
                    concat(kUsbDownloaded,
                           {"Re-open the kelb device.", "USB: Handshake with board timeout."}),
                    {kTav, "file", kStart},
                    true,
                    true,
                    2,
                    1},
        // Waits the whole 30 s attach wait for the started image.
        FailureCase{"UsbBoardDoesNotComeBack",
                    "kelb",
                    Board::usb_bulk,
                    "no-replug",
                    kUsbKelb,
                    script_text(kKelbNodes),
                    true,
                    concat(kUsbDownloaded, {"Re-open the kelb device failed."}),
                    {kTav, "file", kStart},
                    true,
                    true,
                    1,
                    1},
        // A USB bulk board, but the later family asked for: no HID product answers.
        FailureCase{"NoHidProductAnswers",
                    "kela",
                    Board::usb_bulk,
                    "good",
                    {"-t", "kelv", "-df", "ddr.inc"},
                    script_text(kKelaNodes),
                    true,
                    {"Open KELV device failed! Please make sure board connected and in serial "
                     "download mode."},
                    {},
                    false,
                    false,
                    1,
                    0}),
    testsupport::CaseName());

// A port that cannot be opened: no board behind the name (CORVELL_PORT_DIR names an empty
// folder and there is no such /dev/ttyS port). Both messages name the port as given.
struct PortCase {
    const char *number;
    const char *name;
};

class UnopenablePort : public ::testing::TestWithParam<PortCase> {};

TEST_P(UnopenablePort, NamesThePort) {
    const PortCase &c = GetParam();
    testsupport::ScratchDir scratch;
    ASSERT_TRUE(write_file(scratch.file("ddr.inc"), script_text(kKelbNodes)));
    ASSERT_EQ(mkdir(scratch.file("ports").c_str(), 0755), 0);
    LiveProcess corvell(CORVELL_BINARY, {"-t", "kelb", "-df", "ddr.inc", "-com", c.number},
                        scratch.path(), {"CORVELL_PORT_DIR=" + scratch.file("ports")});
    corvell.close_input();
    EXPECT_EQ(corvell.wait_exit(kRunTimeoutMs), 255);
    EXPECT_EQ(corvell.out(), "OpenUART:open " + std::string(c.name) + " failed.\nOpen com" +
                                 c.number + " failed!\n");
    EXPECT_EQ(corvell.err(), "");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, UnopenablePort,
                         ::testing::Values(PortCase{"9", "COM9"}, PortCase{"12", "COM12"},
                                           PortCase{"107", "COM107"}),
                         testsupport::CaseName());

}  // namespace
}  // namespace e2e
