// Whole runs of the built corvell that fail: each prints its exact lines, exits with 255,
// writes nothing to standard error, and sends the board no more than the run had reached
// (the board's record tells which commands came, whether the file came, whether the image
// was started).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "link/usb_access.h"
#include "run_fixture.h"
#include "support/named_case.h"
#include "target/target_profile.h"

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

// What is wrong with the run's files, made before the run.
enum class Files {
    fine,
    script_is_directory,  // "-df" names a directory ("scripts")
    script_unreadable,    // the script's permissions let nobody read it; run unprivileged
    image_unreadable,     // the same for the image
    image_too_large,      // the image file is 2 GiB (sparse)
};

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
    Files files = Files::fine;
    // USB: present but unusable (corvell-sim --usb-unusable); "access" runs unprivileged.
    const char *usb_unusable = nullptr;
};

// A run that stops on the PC's side with a good serial board that receives no command: its
// files are read before the port is opened, so none of the port's lines come.
FailureCase refused_on_the_pc(const char *name, const char *sim_target,
                              std::vector<std::string> args, std::string script,
                              std::vector<std::string> lines, Files files = Files::fine,
                              bool image = true) {
    return FailureCase{name,
                       sim_target,
                       Board::serial,
                       "good",
                       std::move(args),
                       std::move(script),
                       image,
                       std::move(lines),
                       {},
                       false,
                       false,
                       0,
                       0,
                       files};
}

// A USB board on the bus that cannot be used (`unusable`, as corvell-sim --usb-unusable
// takes it): it appears once, the open fails with `lines` and then the script's warning,
// and it receives no command.
FailureCase unusable_on_the_bus(const char *name, const char *sim_target,
                                std::vector<std::string> args, std::string script,
                                std::vector<std::string> lines, const char *unusable) {
    lines.push_back(kScriptTextWarning);
    return FailureCase{name,
                       sim_target,
                       Board::usb_bulk,
                       "good",
                       std::move(args),
                       std::move(script),
                       true,
                       std::move(lines),
                       {},
                       false,
                       false,
                       1,
                       0,
                       Files::fine,
                       unusable};
}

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
    const bool as_unprivileged =
        c.files == Files::script_unreadable || c.files == Files::image_unreadable ||
        (c.usb_unusable != nullptr && std::string(c.usb_unusable) == "access");
    switch (c.files) {
        case Files::fine:
            break;
        case Files::script_is_directory:
            ASSERT_EQ(mkdir(scratch_.file("scripts").c_str(), 0755), 0);
            break;
        case Files::script_unreadable:
            ASSERT_EQ(chmod(scratch_.file("ddr.inc").c_str(), 0), 0);
            break;
        case Files::image_unreadable:
            ASSERT_EQ(chmod(scratch_.file(image_name).c_str(), 0), 0);
            break;
        case Files::image_too_large:
            ASSERT_EQ(truncate(scratch_.file(image_name).c_str(), 0x80000000LL), 0);
            break;
    }

    std::vector<std::string> sim_args = {"--target", c.sim_target, "--behaviour", c.behaviour};
    if (c.board == Board::serial) {
        sim_args.insert(sim_args.end(), {"--port", "COM4", "--port-dir", dir()});
    } else {
        sim_args.push_back("--usb");
    }
    if (c.usb_unusable != nullptr) {
        sim_args.insert(sim_args.end(), {"--usb-unusable", c.usb_unusable});
    }
    ASSERT_NO_FATAL_FAILURE(start(sim_args, c.args, as_unprivileged));
    run_->close_input();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << run_->err();

    std::vector<std::string> lines = c.lines;
    for (std::string &line : lines) {
        // The commands hold the image's size where the case names it as "<size>".
        const size_t at = line.find("<size>");
        if (at != std::string::npos)
            line.replace(at, 6, std::to_string(image.size()));
        // ... and the run's folder as "<dir>".
        const size_t dir_at = line.find("<dir>");
        if (dir_at != std::string::npos)
            line.replace(dir_at, 5, dir());
    }
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped), lines);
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

// What follows a query that nothing answered within its read's limit.
const char *const kSilentFor7s =
    "No answer came within 7 s: the board is not in serial download mode, or not on this "
    "link; check the cable, reset the board into serial download mode and run again (with "
    "-wait-board, reset it after the start).";
const std::vector<std::string> kSerialKelb = {"-t", "kelb", "-df", "ddr.inc", "-com", "4"};
const std::vector<std::string> kUsbKelb = {"-t", "kelb", "-df", "ddr.inc", "-usb"};
const std::vector<std::string> kUsbDownloaded = {"OpenUSB() OK!",
                                                 kScriptTextWarning,
                                                 "USB valid flag for kelb set.",
                                                 "TAV_TYPE: DEVELOP",
                                                 "Image loading...",
                                                 "download Image to IRAM OK",
                                                 ""};

// "vvvv:pppp" of the kelb boot ROM's USB device, and of a later-family variant's.
std::string ids(uint16_t vendor, uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}
const USB_ID &kKelbUsb = USB_ID_TABLE[target_profile(TARGET_KELB)->usb_id_row];
const std::string kKelbIds = ids(kKelbUsb.vendor_id, kKelbUsb.product_id);
const char *const kOpenUsbFailed =
    "OpenUSB() failed! Please make sure board connected and in serial download mode.";
const char *const kOpenKelvFailed =
    "Open KELV device failed! Please make sure board connected and in serial download mode.";
// What a board this user may not open is said to need, for the rules installed here.
std::string udev_hint(const USB_ID &id) {
    return " is present, but this user may not open it: " +
           usb_access_advice(id, installed_udev_rule_files());
}
// After "... Please make sure board connected ...", a board on the bus is said to be.
const std::string kConnected = "The board is connected after all: ";
const std::string kClaimedHint =
    " is present, but another program has claimed it: end that program and try again.";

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
                    {"Open COM4 OK.", kScriptTextWarning, "TAV_TYPE: PRODUCT. Not supported yet."},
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
                    {"Open COM4 OK.", kScriptTextWarning,
                     "rom_check_tav: reading TAV ack failed 0x00000000", kSilentFor7s,
                     "rom_check_tav() failed.Please make sure board connected and in serial "
                     "download mode."},
                    {kTav},
                    false,
                    false},
        // A board that sends the query back (its started image echoes, or the line loops):
        // not its boot ROM, at once.
        FailureCase{"BoardEchoesTheQuery",
                    "kelb",
                    Board::serial,
                    "wrong-word:1:0x00000303",
                    kSerialKelb,
                    script_text(kKelbNodes),
                    true,
                    {"Open COM4 OK.", kScriptTextWarning,
                     "rom_check_tav: reading TAV ack failed 0x00000303",
                     "0x00000303 is the query's own first word sent back, not an answer of the "
                     "boot ROM: the board is not in serial download mode (a started image or "
                     "another program answers); reset it into serial download mode and run "
                     "again.",
                     "rom_check_tav() failed.Please make sure board connected and in serial "
                     "download mode."},
                    {kTav},
                    false,
                    false},
        FailureCase{"QueryWrongAnswer",
                    "kelb",
                    Board::serial,
                    "wrong-word:1:0xDEADC0DE",
                    kSerialKelb,
                    script_text(kKelbNodes),
                    true,
                    {"Open COM4 OK.", kScriptTextWarning,
                     "rom_check_tav: reading TAV ack failed 0xdeadc0de",
                     "0xdeadc0de is no answer a boot ROM gives: the board is not in serial "
                     "download mode; reset it into serial download mode and run again.",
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
            {"Open COM4 OK.", kScriptTextWarning, "TAV_TYPE: DEVELOP", "Image loading...",
             "rom_write_image: reading TAV ack failed 0xdeadc0de", "download Image to IRAM failed"},
            {kTav, "file"},
            false,
            false},
        refused_on_the_pc("BadNumberInScript", "kelb", kSerialKelb,
                          "// settings\nsetmem /32 0x53FD4000 = 0x00000011\n"
                          "setmem /32 0x63FDA004 = 0x0000002G\nsetmem /32 0x53FD4008 = 0x1\n",
                          {"Syntax error in line 3: value is not a valid num.",
                           "The ddr init file has some syntax error."}),
        refused_on_the_pc("KelbAddressOutOfRange", "kelb", kSerialKelb,
                          script_text({{0x53FD7FFF, 0x1}, {0x53FD8000, 0x2}, {0x63FDA000, 0x3}}),
                          {kScriptTextWarning, "dcd address 0x53fd8000 out of valid range.",
                           "the addr out of valid range.",
                           "Line 5 of the ddr init file: address 0x53fd8000 is in none of the kelb "
                           "ranges: 0x53fd4000-0x53fd7fff, 0x63fda000-0x63fdafff, "
                           "0x53fa8000-0x53fabfff, 0x63fd9000-0x63fd9fff, 0x53f80000-0x53f93fff, "
                           "0x53fdc000-0x53fe7fff, 0xf801dc00-0xf801dfff."}),
        // kela's fifth range starts above kelb's.
        refused_on_the_pc("KelaAddressOutOfRange", "kela",
                          {"-t", "kela", "-df", "ddr.inc", "-com", "4"},
                          script_text({{0x73FD4000, 0x1}, {0x73F80000, 0x2}}),
                          {kScriptTextWarning, "dcd address 0x73f80000 out of valid range.",
                           "the addr out of valid range.",
                           "Line 5 of the ddr init file: address 0x73f80000 is in none of the kela "
                           "ranges: 0x73fd4000-0x73fd7fff, 0x83fda000-0x83fdafff, "
                           "0x73fa8000-0x73fabfff, 0x83fd9000-0x83fd9fff, 0x73f84000-0x73f93fff, "
                           "0x1fffdc00-0x1fffefff."}),
        refused_on_the_pc("MissingScript", "kelb", {"-t", "kelb", "-df", "absent.inc", "-com", "4"},
                          script_text(kKelbNodes),
                          {"Open ddr init file absent.inc failed.", "absent.inc: not found."}),
        // The reason follows the system's own line: the cause, with the path as given.
        refused_on_the_pc("ScriptIsADirectory", "kelb",
                          {"-t", "kelb", "-df", "scripts", "-com", "4"}, script_text(kKelbNodes),
                          {"Open ddr init file scripts failed.", "scripts: is a directory."},
                          Files::script_is_directory),
        refused_on_the_pc("ScriptUnreadable", "kelb",
                          {"-t", "kelb", "-df", "./ddr.inc", "-com", "4"}, script_text(kKelbNodes),
                          {"Open ddr init file ./ddr.inc failed.", "./ddr.inc: permission denied."},
                          Files::script_unreadable),
        refused_on_the_pc("ImageUnreadable", "kelb", kSerialKelb, script_text(kKelbNodes),
                          {kScriptTextWarning,
                           "Open the image file boot--info-test-kelb.bin failed.",
                           "boot--info-test-kelb.bin: permission denied."},
                          Files::image_unreadable),
        refused_on_the_pc(
            "ImageTooLarge", "kelb", kSerialKelb, script_text(kKelbNodes),
            {kScriptTextWarning,
             "The image file boot--info-test-kelb.bin is too large: 2147483648 bytes, at "
             "most 2147483647."},
            Files::image_too_large),
        refused_on_the_pc("MissingImage", "kela", {"-t", "kela", "-df", "ddr.inc", "-com", "4"},
                          script_text(kKelaNodes),
                          {kScriptTextWarning,
                           "Open the image file boot--info-test-kela.bin failed.",
                           "boot--info-test-kela.bin: not found.",
                           "It is looked for in the current folder, <dir>; give its path with "
                           "-image."},
                          Files::fine, false),
        FailureCase{"UsbNoHandshake",
                    "kelb",
                    Board::usb_bulk,
                    "no-handshake",
                    kUsbKelb,
                    script_text(kKelbNodes),
                    true,
                    concat(kUsbDownloaded,
                           {"Re-open the kelb device.", "USB: Handshake with board timeout.",
                            // It prints its banner instead: the first word of it.
                            "The started image sent 0x00000030 but not the handshake word "
                            "0x5aa5c33c: its word may differ (a handshake line in an identifier "
                            "file sets it, see corvell --help), or it is not the stress-test "
                            "image for kelb; reset the board and run again."}),
                    {kTav, "file", kStart},
                    true,
                    true,
                    2,
                    1},
        // Waits the whole 30 s attach wait for the started image.
        FailureCase{
            "UsbBoardDoesNotComeBack",
            "kelb",
            Board::usb_bulk,
            "no-replug",
            kUsbKelb,
            script_text(kKelbNodes),
            true,
            concat(kUsbDownloaded, {"Re-open the kelb device failed.",
                                    "No USB device " + kKelbIds + " appeared within 30 s."}),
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
                    {kOpenKelvFailed,
                     "No HID device " + ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1) + ", " +
                         ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2) + ", " +
                         ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3) + " or " +
                         ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV4) + " is present.",
                     kScriptTextWarning},
                    {},
                    false,
                    false,
                    1,
                    0},
        // A matching device is on the bus but cannot be used: said instead, with what to
        // do. Unopenable, the bulk board never attaches: the whole 30 s attach wait.
        unusable_on_the_bus("UsbBulkNotOpenable", "kelb", kUsbKelb, script_text(kKelbNodes),
                            {kOpenUsbFailed,
                             kConnected + "USB device " + kKelbIds + udev_hint(kKelbUsb)},
                            "access"),
        unusable_on_the_bus("UsbBulkClaimedByAnother", "kelb", kUsbKelb, script_text(kKelbNodes),
                            {kOpenUsbFailed, kConnected + "USB device " + kKelbIds + kClaimedHint},
                            "claimed"),
        unusable_on_the_bus("HidNotOpenable", "kelv2", {"-t", "kelv", "-df", "ddr.inc"},
                            script_text({{0x020E0000, 0x1}}),
                            {kOpenKelvFailed,
                             kConnected + "HID device " +
                                 ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2) +
                                 udev_hint({ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2})},
                            "access"),
        unusable_on_the_bus("HidClaimedByAnother", "kelv4", {"-t", "kelv", "-df", "ddr.inc"},
                            script_text({{0x020E0000, 0x1}}),
                            {kOpenKelvFailed, kConnected + "HID device " +
                                                  ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV4) +
                                                  kClaimedHint},
                            "claimed")),
    testsupport::CaseName());

// A port that cannot be opened: the two lines name the port as given; the third names the
// device path that was tried and the cause.
enum class Port {
    absent,         // no entry in CORVELL_PORT_DIR: /dev/ttyS(n-1), which does not exist
    dangling,       // the entry links to a device that is not there
    not_terminal,   // the entry is a plain file
    no_permission,  // a terminal this user may not open (run unprivileged)
    locked,         // a terminal another program has locked, as terminal programs do
};

struct PortCase {
    const char *name;
    const char *number;
    Port port;
};

class UnopenablePort : public ::testing::TestWithParam<PortCase> {};

TEST_P(UnopenablePort, NamesThePortThenTheDeviceAndTheCause) {
    const PortCase &c = GetParam();
    testsupport::ScratchDir scratch;
    ASSERT_TRUE(write_file(scratch.file("ddr.inc"), script_text(kKelbNodes)));
    // The image is read before the port is opened: a good one.
    LiveProcess samples(CORVELL_SIM_BINARY, {"--target", "kelb", "--samples", scratch.path()},
                        scratch.path());
    ASSERT_EQ(samples.wait_exit(kRunTimeoutMs), 0) << samples.err();
    const std::string ports = scratch.file("ports");
    ASSERT_EQ(mkdir(ports.c_str(), 0755), 0);
    const std::string entry = ports + "/COM" + c.number;
    TestTerminal terminal;
    std::string reason;
    bool as_unprivileged = false;
    switch (c.port) {
        case Port::absent: {
            const std::string device = "/dev/ttyS" + std::to_string(std::atoi(c.number) - 1);
            struct stat st;
            if (stat(device.c_str(), &st) == 0)
                GTEST_SKIP() << device << " exists on this machine";
            // The folder has no such entry: the system's port is tried, and both are named.
            reason = device + ": no such device. CORVELL_PORT_DIR's folder " + ports +
                     " has no entry COM" + c.number + ".";
            break;
        }
        case Port::dangling:
            ASSERT_EQ(symlink("/dev/corvell-no-such-adapter", entry.c_str()), 0);
            reason = entry + ": no such device.";
            break;
        case Port::not_terminal:
            ASSERT_TRUE(write_file(entry, "not a terminal"));
            reason = entry + ": not a terminal, so not a serial port.";
            break;
        case Port::no_permission: {
            ASSERT_FALSE(terminal.slave().empty());
            ASSERT_EQ(symlink(terminal.slave().c_str(), entry.c_str()), 0);
            // Root's terminal is closed to others; this user's own is closed to itself.
            if (geteuid() != 0) {
                ASSERT_EQ(chmod(terminal.slave().c_str(), 0), 0);
            }
            ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
            struct stat st;
            ASSERT_EQ(stat(terminal.slave().c_str(), &st), 0);
            // The group is named only when joining it would open the device (a terminal's
            // group may only write it); see the messages test for each kind of device.
            const struct group *g = getgrgid(st.st_gid);
            const std::string group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
            const struct passwd *o = getpwuid(st.st_uid);
            const std::string owner = o != nullptr ? o->pw_name : std::to_string(st.st_uid);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            const bool group_opens = (st.st_mode & 060) == 060 && st.st_gid != 0;
            reason =
                entry + ": permission denied; " +
                (group_opens ? "your user needs the device's group \"" + group +
                                   "\" (sudo usermod -aG " + group + " $USER, then log in again)."
                             : "it belongs to " + owner + ":" + group + " with mode " + mode +
                                   ", so joining its group is not the way: a udev "
                                   "rule can give it to the dialout group "
                                   "(GROUP=\"dialout\", MODE=\"0660\") or to the user at "
                                   "the seat (TAG+=\"uaccess\"), in a file under "
                                   "/etc/udev/rules.d/.");
            as_unprivileged = true;
            break;
        }
        case Port::locked: {
            ASSERT_FALSE(terminal.slave().empty());
            ASSERT_EQ(symlink(terminal.slave().c_str(), entry.c_str()), 0);
            const pid_t holder = terminal.lock();
            ASSERT_GT(holder, 0);
            reason = entry + ": busy: locked by lockholder (pid " + std::to_string(holder) + ").";
            break;
        }
    }
    std::vector<std::string> command = {CORVELL_BINARY, "-t",   "kelb",  "-df",
                                        "ddr.inc",      "-com", c.number};
    if (as_unprivileged) {
        command = unprivileged(command.front(),
                               std::vector<std::string>(command.begin() + 1, command.end()));
        ASSERT_FALSE(command.empty()) << "setpriv is needed to run as another user";
    }
    LiveProcess corvell(command.front(),
                        std::vector<std::string>(command.begin() + 1, command.end()),
                        scratch.path(), {"CORVELL_PORT_DIR=" + ports});
    corvell.close_input();
    EXPECT_EQ(corvell.wait_exit(kRunTimeoutMs), 255);
    // The script's warning, held for its place after the port's open line, follows the
    // failure instead.
    EXPECT_EQ(corvell.out(), "OpenUART:open COM" + std::string(c.number) + " failed.\nOpen com" +
                                 c.number + " failed!\n" + reason + "\n" + kScriptTextWarning +
                                 "\n");
    EXPECT_EQ(corvell.err(), "");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, UnopenablePort,
                         ::testing::Values(PortCase{"AbsentCOM9", "9", Port::absent},
                                           PortCase{"AbsentCOM12", "12", Port::absent},
                                           PortCase{"AbsentCOM107", "107", Port::absent},
                                           PortCase{"Dangling", "4", Port::dangling},
                                           PortCase{"NotATerminal", "4", Port::not_terminal},
                                           PortCase{"NoPermission", "5", Port::no_permission},
                                           PortCase{"Locked", "6", Port::locked}),
                         testsupport::CaseName());

}  // namespace
}  // namespace e2e
