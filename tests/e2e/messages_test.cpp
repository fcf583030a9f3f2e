// The messages of the built corvell where the outside world is involved: a transcript log
// that cannot be written, a failure seen on the terminal while standard output goes to a
// file, text from outside shown with its control characters written out, the advice for a
// device this user may not open, and a USB library that cannot be started.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "link/usb_access.h"
#include "run_fixture.h"
#include "support/named_case.h"
#include "support/tmux_pane.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"

namespace e2e {
namespace {

using testsupport::PrintTo;
using testsupport::shell_line;
using testsupport::shell_quote;
using testsupport::TmuxPane;

constexpr int kRunTimeoutMs = 120000;
const char *const kBannerEnd = "every key comes back";
const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelvNodes = {{0x020E0000, 0x00000001}};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether a line ends with `end`: in a pane, keys typed while a script's line is written
// are echoed on that line, before its text.
bool has_line_ending(const std::vector<std::string> &lines, const std::string &end) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.size() >= end.size() &&
               line.compare(line.size() - end.size(), end.size(), end) == 0;
    });
}

// corvell-sim's arguments and corvell's for a good board of the older pair on `link`.
struct RunSetup {
    std::vector<std::string> sim_args;
    std::vector<std::string> corvell_args;
};
RunSetup kelb_on(Link link, const std::string &dir) {
    RunSetup setup;
    setup.sim_args = sim_board_args("kelb", "good", link, "COM4", dir);
    setup.corvell_args = {"-t", "kelb", "-df", "ddr.inc"};
    setup.corvell_args =
        with(setup.corvell_args, link == Link::serial ? std::vector<std::string>{"-com", "4"}
                                                      : std::vector<std::string>{"-usb"});
    return setup;
}

class Messages : public RunFixture {
  protected:
    void SetUp() override {
        ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
        ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    }

    // corvell-sim with `sim_args` runs `wrapper` (a shell command ending in
    // `exec "$0" "$@"`) with corvell and `corvell_args`; the board's record goes to
    // "record.txt".
    void start_wrapped(std::vector<std::string> sim_args, const std::string &wrapper,
                       const std::vector<std::string> &corvell_args) {
        sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
        std::vector<std::string> args = with(sim_args, {"--", "/bin/sh", "-c", wrapper});
        args.push_back(CORVELL_BINARY);
        args = with(args, corvell_args);
        run_ = std::make_unique<LiveProcess>(CORVELL_SIM_BINARY, args, dir());
        ASSERT_TRUE(run_->started());
    }
};

// ---- a transcript log that cannot be written ----

// How the log comes to fail: the file size limit (the write fails with EFBIG, not the
// signal), or a file system that is full.
enum class LogLimit { file_size, full_disk };

struct LogFailureCase {
    const char *name;
    Link link;
    LogLimit limit;
};

class LogWriteFails : public Messages, public ::testing::WithParamInterface<LogFailureCase> {};

// The board's echo of these keys is far more than the log can take.
const std::string kManyKeys(6000, 'k');

TEST_P(LogWriteFails, EndsTheRunWith255NamingTheFileAndTheCause) {
    const LogFailureCase &c = GetParam();
    if (c.link != Link::serial && !sim_has_usb()) {
        FAIL() << "corvell-sim cannot play a USB board here";
    }
    const RunSetup setup = kelb_on(c.link, dir());
    std::string wrapper;
    std::string log = "run.log";
    const char *cause = nullptr;
    if (c.limit == LogLimit::file_size) {
        // Room for the header and the bring-up's lines, not for the console.
        wrapper = "exec prlimit --fsize=2000 \"$0\" \"$@\" 2>corvell.err";
        cause = "File too large";
    } else {
        // A file system of its own (a mount namespace of a user namespace), full but for
        // one page; corvell-sim and corvell run inside it.
        ASSERT_EQ(mkdir(scratch_.file("small").c_str(), 0755), 0);
        if (std::system("unshare -r -m true 2>/dev/null") != 0) {
            GTEST_SKIP() << "no user and mount namespaces here for a small file system";
        }
        log = "small/run.log";
        cause = "No space left on device";
        wrapper = "exec \"$0\" \"$@\" 2>corvell.err";
        std::vector<std::string> args =
            with(setup.sim_args,
                 {"--record", scratch_.file("record.txt"), "--", "/bin/sh", "-c", wrapper});
        args.push_back(CORVELL_BINARY);
        args = with(args, with(setup.corvell_args, {"-log", log}));
        // The log is copied out before the file system goes with the namespace.
        const std::string inner =
            "mount -t tmpfs -o size=16k tmpfs small && "
            "dd if=/dev/zero of=small/filler bs=4096 count=3 2>/dev/null || exit 1\n" +
            shell_line(with({CORVELL_SIM_BINARY}, args)) +
            "\nstatus=$?; cp small/run.log run.log.copy; exit $status\n";
        run_ = std::make_unique<LiveProcess>(
            "/usr/bin/unshare", std::vector<std::string>{"-r", "-m", "/bin/sh", "-c", inner},
            dir());
        ASSERT_TRUE(run_->started());
    }
    if (c.limit == LogLimit::file_size) {
        ASSERT_NO_FATAL_FAILURE(
            start_wrapped(setup.sim_args, wrapper, with(setup.corvell_args, {"-log", log})));
    }
    ASSERT_TRUE(run_->wait_stdout(
        [](const std::string &out) { return out.find(kBannerEnd) != std::string::npos; },
        kRunTimeoutMs))
        << run_->out() << run_->err();
    ASSERT_TRUE(run_->send(kManyKeys));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << run_->err();

    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_GE(lines.size(), 3u) << run_->out();
    EXPECT_EQ(lines[lines.size() - 2], "Write the log file " + log + " failed.") << run_->out();
    EXPECT_EQ(lines.back(), cause);
    EXPECT_EQ(run_->out().back(), '\n');
    // What the log took is the start of the transcript, after its header.
    const std::string written =
        read_file(scratch_.file(c.limit == LogLimit::full_disk ? "run.log.copy" : log));
    const size_t header_end = written.find('\n');
    ASSERT_NE(header_end, std::string::npos);
    const std::string body = written.substr(header_end + 1);
    EXPECT_EQ(run_->out().compare(0, body.size(), body), 0);
    EXPECT_LT(body.size(), run_->out().size());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, LogWriteFails,
    ::testing::Values(LogFailureCase{"SizeLimitSerial", Link::serial, LogLimit::file_size},
                      LogFailureCase{"SizeLimitUsbBulk", Link::usb_bulk, LogLimit::file_size},
                      LogFailureCase{"FullDiskSerial", Link::serial, LogLimit::full_disk}),
    testsupport::CaseName());

TEST_F(Messages, LogThatTakesNoHeaderEndsTheRunBeforeTheLink) {
    const RunSetup setup = kelb_on(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, with(setup.corvell_args, {"-log", "/dev/full"})));
    run_->close_input();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    EXPECT_EQ(run_->out(), "Write the log file /dev/full failed.\nNo space left on device\n");
    EXPECT_TRUE(board_run().record.commands.empty());
}

// A pane's command: corvell-sim with a kelb board on COM4 in the working folder, running
// `wrapper` (a command that runs the rest of its line) and corvell on that port with `extra`.
std::vector<std::string> kelb_pane_command(const std::vector<std::string> &wrapper,
                                           const std::vector<std::string> &extra) {
    return concat(concat({CORVELL_SIM_BINARY, "--port", "COM4", "--port-dir", ".", "--"}, wrapper),
                  concat({CORVELL_BINARY, "-t", "kelb", "-df", "ddr.inc", "-com", "4"}, extra));
}

// At a terminal, the console's keys make the board's echo overflow the log: the run ends
// with 255 and the terminal is as it was before (canonical input, echo).
TEST_F(PaneRunFixture, LogThatFailsDuringTheConsoleLeavesTheTerminalRestored) {
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    const std::vector<std::string> command = kelb_pane_command(
        {"/bin/sh", "-c", "exec prlimit --fsize=2000 \"$0\" \"$@\""}, {"-log", "run.log"});
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" + shell_line(command) +
                                  "2>sim.err\necho \"status $?\"\nstty -a >stty.txt\n"
                                  "echo finished\nexec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), 60000);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return line.find(kBannerEnd) != std::string::npos;
        });
    })) << testing::PrintToString(pane.lines());
    // Enough keys for the echo to pass the limit, a few at a time. Keys typed after the end
    // are echoed by the restored terminal on the line the script writes next, whichever of
    // its lines that is (the slower the tool's exit, the more such keys there are).
    for (int i = 0; i < 40; ++i) {
        pane.send_keys({"0123456789012345678901234567890123456789"});
        if (has_line_ending(pane.lines(), "finished")) {
            break;
        }
    }
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return has_line_ending(lines, "finished");
    })) << testing::PrintToString(pane.lines());
    const std::vector<std::string> lines = pane.lines();
    EXPECT_TRUE(has_line_ending(lines, "status 255")) << testing::PrintToString(lines);
    EXPECT_TRUE(has_line(lines, "Write the log file run.log failed."))
        << testing::PrintToString(lines);
    const std::string stty = read_file(scratch_.file("stty.txt"));
    EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
}

// ---- text from outside, shown with its control characters written out ----

TEST_F(Messages, FilePathWithALineFeedForgesNoLine) {
    const std::string forged = "download Image to IRAM OK";
    const std::string path = "none\n" + forged;
    const struct {
        std::vector<std::string> files;  // the options that name the files
        std::string open_line;           // the failed open's line, before the path
    } cases[] = {
        {{"-df", path}, "Open ddr init file "},
        {{"-df", "ddr.inc", "-image", path}, "Open the image file "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.open_line);
        const RunSetup setup = kelb_on(Link::serial, dir());
        std::vector<std::string> args = {"-t", "kelb", "-com", "4"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, args));
        run_->close_input();
        EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
        const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
        EXPECT_FALSE(has_line(lines, forged)) << run_->out();
        EXPECT_TRUE(has_line(lines, c.open_line + "none\\n" + forged + " failed.")) << run_->out();
        EXPECT_TRUE(has_line(lines, "none\\n" + forged + ": not found.")) << run_->out();
    }
}

TEST_F(Messages, ScriptWordAndLogHeaderShowTheirEscapesWrittenOut) {
    // A word with an escape sequence that would clear the screen, and a C1 control (CSI)
    // in UTF-8 in the text watched for; a UTF-8 letter and a backslash stay as they are.
    const std::string script = "se\x1b[2Jtmem /32 0x53FD4000 = 0x1\n" + script_text(kKelbNodes);
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script));
    const RunSetup setup = kelb_on(Link::serial, dir());
    const std::string never =
        "caf\xc3\xa9\\\xc2\x9b"
        "2J";
    ASSERT_NO_FATAL_FAILURE(start(
        setup.sim_args,
        with(setup.corvell_args, {"-log", "run.log", "-fail-on", never, "-until", kBannerEnd})));
    run_->close_input();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->out();
    EXPECT_TRUE(has_line(lines_of(run_->out(), LineFeed::dropped),
                         "Warning: line 1 of the ddr init file is ignored: \"se\\x1b[2Jtmem\" is "
                         "not setmem."))
        << run_->out();
    EXPECT_EQ(run_->out().find('\x1b'), std::string::npos);
    const std::string log = read_file(scratch_.file("run.log"));
    const std::string header = log.substr(0, log.find('\n'));
    EXPECT_NE(header.find(std::string(" -fail-on 'caf\xc3\xa9") + "\\\\xc2\\x9b2J' "),
              std::string::npos)
        << header;
}

TEST_F(Messages, ProgramNameWithAnEscapeIsWrittenOut) {
    const std::string name = scratch_.file("cor\x1b]0;X\x07vell");
    ASSERT_EQ(symlink(CORVELL_BINARY, name.c_str()), 0);
    LiveProcess run(name, {}, dir());
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 0);
    EXPECT_EQ(lines_of(run.out(), LineFeed::dropped).front(),
              "Usage: cor\\x1b]0;X\\x07vell [options]");
}

TEST_F(Messages, NameOfTheProcessHoldingThePortIsWrittenOut) {
    TestTerminal terminal;
    const pid_t holder = terminal.lock("\x1b[2J\x1b]0;X\x07");
    ASSERT_GT(holder, 0);
    LiveProcess run(CORVELL_BINARY, {"-t", "kelb", "-df", "ddr.inc", "-com", terminal.slave()},
                    dir());
    run.close_input();
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255);
    EXPECT_TRUE(has_line(lines_of(run.out(), LineFeed::dropped),
                         terminal.slave() + ": busy: locked by \\x1b[2J\\x1b]0;X\\x07 (pid " +
                             std::to_string(holder) + ")."))
        << run.out();
    EXPECT_EQ(run.out().find('\x1b'), std::string::npos);
}

// ---- the advice for a serial device this user may not open ----

struct PermissionCase {
    const char *name;
    mode_t mode;
    const char *group;  // the device's group; nullptr: root's
    std::string advice;
};

class SerialPermission : public Messages, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(SerialPermission, NamesTheGroupOnlyWhenJoiningItOpensTheDevice) {
    const PermissionCase &c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "a device of root's with another group needs root to set up";
    }
    gid_t gid = 0;
    if (c.group != nullptr) {
        const struct group *entry = getgrnam(c.group);
        if (entry == nullptr) {
            GTEST_SKIP() << "no group " << c.group << " here";
        }
        gid = entry->gr_gid;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    ASSERT_EQ(chown(slave.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(slave.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
    const std::vector<std::string> command =
        unprivileged(CORVELL_BINARY, {"-t", "kelb", "-df", "ddr.inc", "-com", slave});
    ASSERT_FALSE(command.empty());
    LiveProcess run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                    dir());
    run.close_input();
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255);
    close(master);
    EXPECT_TRUE(has_line(lines_of(run.out(), LineFeed::dropped),
                         slave + ": permission denied; " + c.advice))
        << run.out();
}

const std::string kRuleAdvice =
    ", so joining its group is not the way: a udev rule can give it to the dialout group "
    "(GROUP=\"dialout\", MODE=\"0660\") or to the user at the seat (TAG+=\"uaccess\"), in a "
    "file under /etc/udev/rules.d/.";

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, SerialPermission,
    ::testing::Values(
        PermissionCase{"RootsOnly", 0600, nullptr,
                       "it belongs to root:root with mode 0600" + kRuleAdvice},
        PermissionCase{"RootsGroup", 0660, nullptr,
                       "it belongs to root:root with mode 0660" + kRuleAdvice},
        PermissionCase{"GroupMayOnlyRead", 0640, "dialout",
                       "it belongs to root:dialout with mode 0640" + kRuleAdvice},
        PermissionCase{"GroupMayReadAndWrite", 0660, "dialout",
                       "your user needs the device's group \"dialout\" (sudo usermod -aG dialout "
                       "$USER, then log in again)."}),
    testsupport::CaseName());

// ---- a USB board this user may not open ----

std::string ids_text(const USB_ID &id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", id.vendor_id, id.product_id);
    return text;
}

const USB_ID kKelbId = USB_ID_TABLE[target_profile(TARGET_KELB)->usb_id_row];

std::string no_access_line(const char *kind, const USB_ID &id) {
    return std::string(kind) + " device " + ids_text(id) +
           " is present, but this user may not open it: " +
           usb_access_advice(id, installed_udev_rule_files());
}

TEST_F(Messages, UsbBoardThisUserMayNotOpenEndsTheWaitAtOnce) {
    if (!sim_has_usb()) {
        FAIL() << "corvell-sim cannot play a USB board here";
    }
    const RunSetup setup = kelb_on(Link::usb_bulk, dir());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(
        start(with(setup.sim_args, {"--usb-unusable", "access"}), setup.corvell_args, true));
    run_->close_input();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped),
              (std::vector<std::string>{
                  "OpenUSB() failed! Please make sure board connected and in serial download mode.",
                  "The board is connected after all: " + no_access_line("USB", kKelbId),
                  kScriptTextWarning}));
    // Well short of the 30 s the wait would take for a board that is not there.
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(Messages, UsbBoardClosedAfterTheStartIsTriedUntilTheLimitThenExplained) {
    if (!sim_has_usb()) {
        FAIL() << "corvell-sim cannot play a USB board here";
    }
    const RunSetup setup = kelb_on(Link::usb_bulk, dir());
    ASSERT_NO_FATAL_FAILURE(start(with(setup.sim_args, {"--usb-unusable", "access-after-start"}),
                                  setup.corvell_args, true));
    run_->close_input();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Re-open the kelb device failed.");
    EXPECT_EQ(lines.back(), no_access_line("USB", kKelbId));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
}

TEST_F(Messages, UsbBoardOpenedLateByItsRuleIsReached) {
    if (!sim_has_usb()) {
        FAIL() << "corvell-sim cannot play a USB board here";
    }
    const RunSetup setup = kelb_on(Link::usb_bulk, dir());
    ASSERT_NO_FATAL_FAILURE(
        start(with(setup.sim_args, {"--usb-unusable", "access-after-start:3000"}),
              with(setup.corvell_args, {"-until", kBannerEnd}), true));
    run_->close_input();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->out();
    EXPECT_TRUE(has_line(lines_of(run_->out(), LineFeed::dropped), "Re-open the kelb device."))
        << run_->out();
}

// ---- a USB library that cannot be started ----

struct LibraryCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
};

class UsbLibraryFails : public Messages, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(UsbLibraryFails, SaysSoInTheLibrarysWords) {
    const LibraryCase &c = GetParam();
    if (c.args[1] == "kelv") {
        ASSERT_FALSE(write_sample_image("kelv2", "boot--info-test-kelv2.bin").empty());
        ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelvNodes)));
    }
    const auto began = std::chrono::steady_clock::now();
    // A sanitizer build's runtime wants to come first; the shim before it is harmless.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") +
        (asan != nullptr && asan[0] != '\0' ? asan + std::string(":") : "") +
        "verify_asan_link_order=0";
    LiveProcess run(CORVELL_BINARY, c.args, dir(),
                    {std::string("LD_PRELOAD=") + LIBUSB_INIT_FAILS_LIBRARY, asan_options});
    run.close_input();
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255);
    // The script's warning follows the failure of the open.
    EXPECT_EQ(lines_of(run.out(), LineFeed::dropped), concat(c.lines, {kScriptTextWarning}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, UsbLibraryFails,
    ::testing::Values(
        LibraryCase{"UsbBulk",
                    {"-t", "kelb", "-df", "ddr.inc", "-usb"},
                    {"OpenUSB() failed! Please make sure board connected and in serial download "
                     "mode.",
                     "The USB library could not be started: Insufficient memory."}},
        LibraryCase{"Hid",
                    {"-t", "kelv", "-df", "ddr.inc"},
                    {"Open KELV device failed! Please make sure board connected and in serial "
                     "download mode.",
                     "The USB library could not be started: Insufficient memory."}}),
    testsupport::CaseName());

// -list with a library that cannot start does not say "none": it says why and fails.
TEST_F(Messages, ListSaysTheUsbLibraryCouldNotStart) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") +
        (asan != nullptr && asan[0] != '\0' ? asan + std::string(":") : "") +
        "verify_asan_link_order=0";
    LiveProcess run(CORVELL_BINARY, {"-list"}, dir(),
                    {std::string("LD_PRELOAD=") + LIBUSB_INIT_FAILS_LIBRARY, asan_options});
    run.close_input();
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255);
    const std::vector<std::string> lines = lines_of(run.out(), LineFeed::dropped);
    ASSERT_GE(lines.size(), 3u) << run.out();
    EXPECT_EQ(lines[0], "USB boards:");
    EXPECT_EQ(lines[1], "  The USB library could not be started: Insufficient memory.");
    EXPECT_EQ(lines[2], "Serial ports:");
}

// A board on the bus that this user may not open is listed, marked, with a run's advice.
TEST_F(Messages, ListMarksABoardThisUserMayNotOpen) {
    if (!sim_has_usb()) {
        FAIL() << "corvell-sim cannot play a USB board here";
    }
    const RunSetup setup = kelb_on(Link::usb_bulk, dir());
    ASSERT_NO_FATAL_FAILURE(
        start(with(setup.sim_args, {"--usb-unusable", "access"}), {"-list"}, true));
    run_->close_input();
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();
    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_GE(lines.size(), 3u) << run_->out();
    EXPECT_EQ(lines[0], "USB boards:");
    EXPECT_EQ(lines[1],
              "  1-1          " + ids_text(kKelbId) + "  kelb  (this user may not open it)");
    EXPECT_EQ(lines[2], no_access_line("USB", kKelbId));
}

// ---- a failure seen on the terminal while standard output goes to a file ----

struct PaneFailureCase {
    const char *name;
    std::vector<std::string> sim_args;  // empty: no board at all
    std::vector<std::string> corvell_args;
    std::vector<std::string> failure;  // the lines shown again on the terminal
    int status;
    bool lost_link;           // a key once the console runs, ESC once the failure line is there
    std::string script = "";  // empty: a good one
};

class FailureOnTerminal : public PaneRunFixture,
                          public ::testing::WithParamInterface<PaneFailureCase> {};

TEST_P(FailureOnTerminal, ShowsTheFailureLinesOnStandardError) {
    const PaneFailureCase &c = GetParam();
    if (!c.sim_args.empty() && c.sim_args[0] != "--port" && !sim_has_usb()) {
        FAIL() << "corvell-sim cannot play a USB board here";
    }
    const std::string image = c.corvell_args[1] == "kelv" ? "kelv2" : "kelb";
    ASSERT_FALSE(write_sample_image(image, "boot--info-test-" + image + ".bin").empty());
    ASSERT_TRUE(write_file(
        scratch_.file("ddr.inc"),
        !c.script.empty() ? c.script : script_text(image == "kelb" ? kKelbNodes : kKelvNodes)));
    std::vector<std::string> command;
    if (!c.sim_args.empty()) {
        command = with({CORVELL_SIM_BINARY}, c.sim_args);
        command.push_back("--");
    }
    command = with(command, with({CORVELL_BINARY}, c.corvell_args));
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" + shell_line(command) +
                                  ">out.txt 2>/dev/tty\n"
                                  "echo \"status $?\"\n"
                                  "exec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), 60000);
    ASSERT_TRUE(pane.started());
    // The pane is 100 columns wide: a longer line takes the rows it wraps into.
    std::vector<std::string> want;
    for (const std::string &line : c.failure) {
        const std::string shown = "corvell: " + line;
        for (size_t at = 0; at < shown.size(); at += 100) {
            want.push_back(shown.substr(at, 100));
        }
    }
    const auto shown = [&](const std::vector<std::string> &lines) {
        return std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
    };
    if (c.lost_link) {
        // The started USB image leaves the bus once it has echoed a key.
        const auto console_runs = [&](const std::vector<std::string> &) {
            return read_file(scratch_.file("out.txt")).find(kConsoleLine) != std::string::npos;
        };
        ASSERT_TRUE(pane.wait_until(console_runs)) << read_file(scratch_.file("out.txt"));
        pane.send_keys({"a"});
    }
    ASSERT_TRUE(pane.wait_until(shown)) << testing::PrintToString(pane.lines());
    if (c.lost_link) {
        pane.send_keys({"Escape"});
    }
    const std::string status = "status " + std::to_string(c.status);
    ASSERT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
        return has_line(lines, status);
    })) << testing::PrintToString(pane.lines());
    // Each once, and nothing else of the transcript on the terminal (a USB bulk board's bus
    // path is a note of its own, not the transcript's).
    size_t mirrored = 0;
    for (const std::string &line : pane.lines()) {
        mirrored += line.rfind("corvell: ", 0) == 0 &&
                            line.rfind("corvell: opened the USB board at bus path ", 0) != 0
                        ? 1u
                        : 0u;
    }
    EXPECT_EQ(mirrored, c.failure.size()) << testing::PrintToString(pane.lines());
    // The transcript itself is as without a terminal: the lines, no prefix.
    const std::vector<std::string> out =
        lines_of(read_file(scratch_.file("out.txt")), LineFeed::dropped);
    EXPECT_NE(std::search(out.begin(), out.end(), c.failure.begin(), c.failure.end()), out.end())
        << read_file(scratch_.file("out.txt"));
    for (const std::string &line : out) {
        EXPECT_NE(line.rfind("corvell: ", 0), 0u) << line;
    }
}

const std::vector<std::string> kKelbUsb = {"-t", "kelb", "-df", "ddr.inc", "-usb"};
// The board of --behaviour no-handshake prints its banner instead of the word.
const std::string kOtherHandshakeWord =
    "The started image sent 0x00000030 but not the handshake word 0x5aa5c33c: its word may "
    "differ (a handshake line in an identifier file sets it, see corvell --help), or it is not "
    "the stress-test image for kelb; reset the board and run again.";

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, FailureOnTerminal,
    ::testing::Values(
        PaneFailureCase{"SerialPortAbsent",
                        {},
                        {"-t", "kelb", "-df", "ddr.inc", "-com", "/nonexistent/ttyX"},
                        {"OpenUART:open /nonexistent/ttyX failed.",
                         "Open /nonexistent/ttyX failed!", "/nonexistent/ttyX: no such device."},
                        255,
                        false},
        // The warning before the failure is not the failure's.
        PaneFailureCase{"ScriptSyntaxError",
                        {},
                        {"-t", "kelb", "-df", "ddr.inc", "-com", "4"},
                        {"Syntax error in line 2: address is not a valid num.",
                         "The ddr init file has some syntax error."},
                        255,
                        false,
                        "SETMEM /32 0x53FD4000 = 0x1\nsetmem /32 0xZZ = 0x1\n"},
        PaneFailureCase{"SerialProductMode",
                        {"--port", "COM4", "--port-dir", ".", "--behaviour", "product"},
                        {"-t", "kelb", "-df", "ddr.inc", "-com", "4"},
                        {"TAV_TYPE: PRODUCT. Not supported yet."},
                        255,
                        false},
        PaneFailureCase{"UsbBulkProductMode",
                        {"--usb", "--behaviour", "product"},
                        kKelbUsb,
                        {"TAV_TYPE: PRODUCT. Not supported yet."},
                        255,
                        false},
        PaneFailureCase{"UsbBulkNoHandshake",
                        {"--usb", "--behaviour", "no-handshake"},
                        kKelbUsb,
                        {"USB: Handshake with board timeout.", kOtherHandshakeWord},
                        255,
                        false},
        PaneFailureCase{"HidProductMode",
                        {"--target", "kelv2", "--behaviour", "product"},
                        {"-t", "kelv", "-df", "ddr.inc"},
                        {"TAV_TYPE: PRODUCT. Not supported yet."},
                        255,
                        false},
        PaneFailureCase{"SerialLostLink",
                        {"--port", "COM4", "--port-dir", ".", "--behaviour", "vanish:start"},
                        {"-t", "kelb", "-df", "ddr.inc", "-com", "4"},
                        // Lost before the console: the run ends there.
                        {"Lost the link: serial port COM4 hung up or failed."},
                        3,
                        false},
        PaneFailureCase{"UsbBulkLostLink",
                        {"--usb", "--behaviour", "vanish"},
                        kKelbUsb,
                        {"Lost the link: the USB device has gone from the bus. Press ESC to end."},
                        0,
                        true}),
    testsupport::CaseName());

TEST_F(PaneRunFixture, GoodRunShowsNoFailureLines) {
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    const std::vector<std::string> command = kelb_pane_command({}, {"-until", kBannerEnd});
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" + shell_line(command) +
                                  ">out.txt 2>/dev/tty\necho \"status $?\"\nexec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), 60000);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return has_line(lines, "status 0");
    })) << testing::PrintToString(pane.lines());
    for (const std::string &line : pane.lines()) {
        EXPECT_NE(line.rfind("corvell: ", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace e2e
