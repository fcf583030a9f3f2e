// Whole runs of the built corvell against corvell-sim that reach the console: over a
// serial port, over USB bulk and over HID. Each checks the exact standard output, the exit
// status after ESC, an empty standard error, and what reached the board: the commands, the
// image as received (the older pair's DCD area filled from the script, every other byte as
// in the file), the register writes, and the keys typed at the console.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

constexpr int kConsoleTimeoutMs = 90000;
constexpr int kEchoTimeoutMs = 15000;

// Keys typed at the console: letters, Enter, Ctrl-C and a byte above 0x7F. None is zero
// (a HID report whose payload starts with zero shows nothing) and none is ESC.
const std::string kKeys = "hi\r\x03\xff";

struct SuccessCase {
    const char *name;
    const char *sim_target;  // corvell-sim --target
    Link link;
    const char *behaviour;           // corvell-sim --behaviour
    std::vector<std::string> args;   // corvell's, "-df ddr.inc" added
    std::vector<std::string> lines;  // standard output before the console line
    size_t banner_bytes_taken;       // banner bytes the start's answer read took
    std::vector<Node> nodes;         // the script
    const char *kind_name;           // in the board's banner
    uint32_t load_address;
    const char *image_name;
    // How "-df" names the script: as given, or "<absolute>" for its absolute path; and
    // where in the arguments it goes.
    std::string script_arg = "ddr.inc";
    size_t df_at = 2;
};

const std::vector<Node> kKelbNodes = {
    {0x53FD4000, 0x00000000}, {0x63FDAFFC, 0xFFFFFFFF}, {0x53FABFFF, 0x12345678},
    {0x63FD9010, 0x00C0FFEE}, {0x53F80000, 0x80000001}, {0x53FE7FFF, 0x0000AA55},
    {0xF801DC20, 0x00000042},
};
const std::vector<Node> kKelaNodes = {
    {0x73FD4000, 0x00000003}, {0x83FDAFFF, 0xFEDCBA98}, {0x73FA8010, 0x00000000},
    {0x83FD9000, 0x76543210}, {0x73F84000, 0x0000FFFF}, {0x1FFFEFFC, 0x00000200},
};
const std::vector<Node> kKelvNodes = {
    {0x020E0000, 0x00000001}, {0x020C4004, 0x0000FFFF}, {0x021B0000, 0xC3190000},
    {0x00917000, 0x00000000}, {0x00937FF0, 0xFFFFFFFF}, {0x08000000, 0x12345678},
    {0xFFFFFFFF, 0x00000007},
};

// A case of the older pair: the simulated board, the script's settings, the banner's name,
// the load address and the image file follow from `kind`.
SuccessCase older_case(const char *name, OlderKind kind, Link link, const char *behaviour,
                       std::vector<std::string> args, std::vector<std::string> lines,
                       size_t banner_bytes_taken = 0, std::string script_arg = "ddr.inc",
                       size_t df_at = 2) {
    const bool kelb = kind == OlderKind::kelb;
    const char *const target = kelb ? "kelb" : "kela";
    return SuccessCase{name,
                       target,
                       link,
                       behaviour,
                       std::move(args),
                       std::move(lines),
                       banner_bytes_taken,
                       kelb ? kKelbNodes : kKelaNodes,
                       target,
                       kelb ? 0xF8006000u : 0x1FFE6000u,
                       kelb ? "boot--info-test-kelb.bin" : "boot--info-test-kela.bin",
                       std::move(script_arg),
                       df_at};
}

// Bytes of the older pair's image the tool has to rewrite: the sample's DCD area is
// scribbled over first, so that a slot the tool leaves alone shows.
void scribble_dcd_area(std::vector<uint8_t> &image, size_t offset, size_t length) {
    for (size_t i = 0; i < length && offset + i < image.size(); ++i) {
        image[offset + i] = static_cast<uint8_t>(i * 7 + 3);
    }
}

class ConsoleRun : public RunFixture, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(ConsoleRun, ReachesTheConsoleAndEndsOnEsc) {
    const SuccessCase &c = GetParam();
    const bool usb = c.link != Link::serial;
    const bool older = c.link != Link::hid;

    std::vector<uint8_t> image = write_sample_image(c.sim_target, c.image_name);
    ASSERT_FALSE(image.empty());
    if (older) {
        const bool kelb = std::string(c.kind_name) == "kelb";
        scribble_dcd_area(image, kelb ? 52 : 36, kelb ? 1600 : 1632);
        ASSERT_TRUE(
            write_file(scratch_.file(c.image_name), std::string(image.begin(), image.end())));
    }
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(c.nodes)));

    const std::vector<std::string> sim_args =
        sim_board_args(c.sim_target, c.behaviour, c.link, "COM" + c.args.back(), dir());
    std::vector<std::string> args = c.args;
    const std::string script =
        c.script_arg == "<absolute>" ? scratch_.file("ddr.inc") : c.script_arg;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(c.df_at), {"-df", script});
    ASSERT_NO_FATAL_FAILURE(start(sim_args, args));

    const std::string banner =
        sim_banner(c.kind_name, c.load_address, c.nodes, older ? (c.link == Link::usb_bulk) : -1)
            .substr(c.banner_bytes_taken);
    std::string expected = transcript_with_script_warning(c.lines);
    expected += kConsoleLine + banner;
    const bool shown = run_->wait_stdout(
        [&](const std::string &out) { return out.size() >= expected.size(); }, kConsoleTimeoutMs);
    EXPECT_TRUE(shown) << "the console did not show the banner; corvell-sim said: " << run_->err();
    if (shown) {
        ASSERT_TRUE(run_->send(kKeys));
        expected += kKeys;  // the board echoes every key
        EXPECT_TRUE(run_->wait_stdout(
            [&](const std::string &out) { return out.size() >= expected.size(); }, kEchoTimeoutMs))
            << "the keys did not come back";
    }
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kEchoTimeoutMs), 0) << run_->err();
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped), lines_of(expected, LineFeed::dropped));
    EXPECT_EQ(run_->out(), expected);
    EXPECT_EQ(corvell_err(), "");

    const BoardRun run = board_run();
    const sim::BoardRecord &r = run.record;
    if (usb) {
        // Gone after the start, back as the started image.
        EXPECT_EQ(run.plugs, 2);
        EXPECT_EQ(run.unplugs, 1);
    }
    const uint32_t size = static_cast<uint32_t>(image.size());
    std::vector<std::string> commands;
    if (older) {
        commands = {packet_hex(0x0303, 0, 0, 0, 0, 0),
                    packet_hex(0x0404, c.load_address, 0, size, 0, 0xAA),
                    packet_hex(0x0505, 0, 0, 0, 0, 0)};
    } else {
        commands.push_back(packet_hex(0x0505, 0, 0, 0, 0, 0));
        for (const Node &n : c.nodes) {
            commands.push_back(packet_hex(0x0202, n.address, 0x20, 0, n.value, 0));
        }
        commands.push_back(packet_hex(0x0404, c.load_address, 0, size, 0, 0xAA));
        commands.push_back(packet_hex(0x0B0B, 0x00917000, 0, 0, 0, 0));
    }
    EXPECT_EQ(commands_hex(r), commands);

    std::vector<std::pair<uint32_t, uint32_t>> writes;
    if (!older) {
        for (const Node &n : c.nodes)
            writes.emplace_back(n.address, n.value);
    }
    EXPECT_EQ(r.register_writes, writes);

    EXPECT_TRUE(r.file_announced);
    EXPECT_EQ(r.file_address, c.load_address);
    EXPECT_EQ(r.file_size, size);
    EXPECT_EQ(r.file_type, 0xAA);
    const std::vector<uint8_t> want =
        older
            ? patched_image(std::string(c.kind_name) == "kelb" ? OlderKind::kelb : OlderKind::kela,
                            image, c.nodes, usb)
            : image;
    EXPECT_EQ(first_difference(r.file, want), "") << "the image the board received";

    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.greeted, usb);
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), kKeys);
    EXPECT_TRUE(r.unexpected.empty()) << r.unexpected.size() << " bytes fitted no exchange";

    if (c.link == Link::hid) {
        // Command packets under identifier 1, the file's data reports (64 payload bytes
        // each) and everything after the reopen (start byte, keys) under identifier 2.
        std::vector<uint8_t> ids(1 + c.nodes.size() + 1, 1);
        ids.insert(ids.end(), (size + 63) / 64, 2);
        ids.push_back(1);
        ids.insert(ids.end(), 1 + kKeys.size(), 2);
        EXPECT_EQ(r.report_ids, ids);
    } else {
        EXPECT_TRUE(r.report_ids.empty());
    }
}

// Lines of a script that the parser takes as before but warns about: the nodes on the wire
// are those of the same script without them, and standard output differs only by the
// warnings, each naming its line, after the link's open line.
class ScriptWarnings : public RunFixture {
  protected:
    struct Result {
        std::string out;
        std::vector<uint8_t> file;
    };
    Result run_with(const std::string &script) {
        EXPECT_TRUE(write_file(scratch_.file("ddr.inc"), script));
        start({"--target", "kelb", "--port", "COM9", "--port-dir", dir()},
              {"-t", "kelb", "-df", "ddr.inc", "-com", "9"});
        EXPECT_TRUE(run_->send("\x1b"));  // read at the console's first pass
        EXPECT_EQ(run_->wait_exit(kConsoleTimeoutMs), 0) << run_->err();
        EXPECT_EQ(corvell_err(), "");
        return {run_->out(), board_run().record.file};
    }
};

TEST_F(ScriptWarnings, SameNodesOnTheWireAsWithoutThem) {
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    const Result clean = run_with(
        "setmem /32 0x53FD4000 = 0x11\n"
        "setmem /32 0x63FDA004 = 0x22\n"
        "setmem /32 0x53F80010 = 0x33\n");
    const Result warned = run_with(
        "setmem /32 0x53FD4000 = 0x11\n"
        "setmen /32 0x53FD4004 = 0x99\n"
        "// a comment\n"
        "SETMEM /32 0x53FD4008 = 0x99\n"
        "setmem /16 0x63FDA004 = 0x22\n"
        "\n"
        "setmem /32 0x53F80010 = 0x33\n");
    EXPECT_FALSE(clean.file.empty());
    EXPECT_EQ(first_difference(warned.file, clean.file), "") << "the image the board received";
    const size_t open_end = clean.out.find('\n') + 1;
    ASSERT_EQ(clean.out.substr(0, open_end), "Open COM9 OK.\n");
    const std::string warnings =
        "Warning: line 2 of the ddr init file is ignored: \"setmen\" is not setmem.\n"
        "Warning: line 4 of the ddr init file is ignored: \"SETMEM\" is not setmem.\n"
        "Warning: line 5 of the ddr init file: a \"/16\" write goes out as /32 (4 bytes).\n";
    EXPECT_EQ(warned.out, clean.out.substr(0, open_end) + warnings + clean.out.substr(open_end));
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ConsoleRun,
    ::testing::Values(
        older_case("KelbSerial", OlderKind::kelb, Link::serial, "good", {"-t", "kelb", "-com", "3"},
                   concat({"Open COM3 OK."}, kDownloaded)),
        older_case("KelaSerial", OlderKind::kela, Link::serial, "good",
                   {"-t", "kela", "-com", "11"}, concat({"Open COM11 OK."}, kDownloaded)),
        // The start is not acknowledged and the image's banner follows at once: the
        // start's answer read takes the banner's first four bytes ("\ncor").
        older_case("KelbSerialStartNotAcknowledged", OlderKind::kelb, Link::serial, "no-start-ack",
                   {"-t", "kelb", "-com", "5"},
                   concat(concat({"Open COM5 OK."}, kDownloaded),
                          {"rom_exec: reading ERROR ack failed 0x726f630a"}),
                   4),
        // Any path names the script; "-usb" takes no value, so "-df" may follow it.
        older_case("KelbSerialAbsoluteScriptPath", OlderKind::kelb, Link::serial, "good",
                   {"-t", "kelb", "-com", "3"}, concat({"Open COM3 OK."}, kDownloaded), 0,
                   "<absolute>"),
        older_case("KelaSerialDotSlashScriptPath", OlderKind::kela, Link::serial, "good",
                   {"-t", "kela", "-com", "8"}, concat({"Open COM8 OK."}, kDownloaded), 0,
                   "./ddr.inc"),
        older_case("KelbUsbBeforeScript", OlderKind::kelb, Link::usb_bulk, "good",
                   {"-t", "kelb", "-usb"},
                   concat(concat({"OpenUSB() OK!", "USB valid flag for kelb set."}, kDownloaded),
                          {"Re-open the kelb device."}),
                   0, "ddr.inc", 3),
        older_case("KelbUsbBulk", OlderKind::kelb, Link::usb_bulk, "good", {"-t", "kelb", "-usb"},
                   concat(concat({"OpenUSB() OK!", "USB valid flag for kelb set."}, kDownloaded),
                          {"Re-open the kelb device."})),
        older_case("KelaUsbBulk", OlderKind::kela, Link::usb_bulk, "good", {"-t", "kela", "-usb"},
                   concat(concat({"OpenUSB() OK!"}, kDownloaded), {"Re-open the kela device."})),
        older_case("KelbUsbBulkStartNotAcknowledged", OlderKind::kelb, Link::usb_bulk,
                   "no-start-ack", {"-t", "kelb", "-usb"},
                   concat(concat({"OpenUSB() OK!", "USB valid flag for kelb set."}, kDownloaded),
                          {"rom_exec: reading ERROR ack failed 0x00000000",
                           "Re-open the kelb device."})),
        SuccessCase{"Kelv2Hid",
                    "kelv2",
                    Link::hid,
                    "good",
                    {"-t", "kelv"},
                    concat(concat({"KELV2 opened."}, kDownloaded), {"Re-open KELV device."}),
                    0,
                    kKelvNodes,
                    "kelv2",
                    0x00917000,
                    "boot--info-test-kelv2.bin"}),
    testsupport::CaseName());

}  // namespace
}  // namespace e2e
