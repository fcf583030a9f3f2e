// Whole runs of the built corvell over what it reads: the DDR script (a NUL byte in a line,
// no setmem line, a pipe or a FIFO), the image (a FIFO, a device), the identifier files
// (not regular, too long, writable by others, unreadable, a directory), a FIFO as the script
// that waits for its writer within the run's limits, a -log FIFO or socket refused; and
// what the person at the terminal is told: the warnings for a CORVELL_PORT_DIR without the
// port's entry and for -com with the later family, the bus path of the USB board opened.
// The files come first: a bad one ends the run before the link is opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using testsupport::PrintTo;

constexpr int kRunTimeoutMs = 90000;
// A run that ends on its files: well inside the 30 s a USB board's attach wait would take,
// and the time a FIFO's open would hang for ever.
constexpr int kQuickMs = 15000;
const char *const kBannerEnd = "every key comes back";

// The link's open line of link_setup()'s boards.
std::string open_line(Link link) {
    return link == Link::serial     ? "Open COM7 OK."
           : link == Link::usb_bulk ? "OpenUSB() OK!"
                                    : "KELV3 opened.";
}

// Standard error as a terminal: a pseudo-terminal whose slave the run writes to.
class StderrTerminal {
  public:
    StderrTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        slave_ = ptsname(master_);
        // Held open here too, so that the master reads what was written after the run ends.
        keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~StderrTerminal() {
        if (keep_ >= 0)
            close(keep_);
        if (master_ >= 0)
            close(master_);
    }
    const std::string &slave() const { return slave_; }
    // What reached the terminal so far.
    std::string text() {
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
            text_.append(buffer, static_cast<size_t>(n));
        return text_;
    }

  private:
    int master_ = -1;
    int keep_ = -1;
    std::string slave_;
    std::string text_;
};

// ---- script warnings keep their place ----

enum class ScriptForm { nul_bytes, no_setmem };

struct WarningCase {
    const char *name;
    Link link;
    ScriptForm form;
};

class ScriptWarningRun : public LinkRunFixture,
                         public ::testing::WithParamInterface<WarningCase> {};

// The script is read before the link is opened, yet its warnings stand where they always
// did: right after the link's open line. A NUL byte ends a line's text as before: the nodes
// are those of the text before it.
TEST_P(ScriptWarningRun, WarningsFollowTheOpenLineAndTheNodesAreKept) {
    const WarningCase &c = GetParam();
    if (skip_without_usb(c.link))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(c.link, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    const bool later = c.link == Link::hid;
    const std::vector<Node> nodes = later ? std::vector<Node>{{0x020E0000, 0x1}, {0x021B0004, 0x2}}
                                    : c.link == Link::serial
                                        ? std::vector<Node>{{0x53FD4000, 0x1}, {0x63FDA004, 0x2}}
                                        : std::vector<Node>{{0x73FD4000, 0x1}, {0x83FD9008, 0x2}};
    std::string script;
    std::vector<Node> settings;
    std::vector<std::string> warnings;
    if (c.form == ScriptForm::nul_bytes) {
        // Lines 1 to 5 from script_text; line 6 is cut inside its keyword, line 7 only loses its
        // tail.
        const Node kept = {nodes[0].address + 8, 0x3};
        char kept_line[64];
        std::snprintf(kept_line, sizeof kept_line, "setmem /32 0x%08x = 0x3 ", kept.address);
        script = script_text(nodes) + "\nset\0mem /32 0x1 = 0x9\n"s + kept_line + "\0= 0x4\n"s;
        settings = {nodes[0], nodes[1], kept};
        warnings = {kScriptTextWarning,
                    "Warning: line 6 of the ddr init file holds a NUL byte: it is read only up "
                    "to there.",
                    "Warning: line 6 of the ddr init file is ignored: \"set\" is not setmem.",
                    "Warning: line 7 of the ddr init file holds a NUL byte: it is read only up "
                    "to there."};
    } else {
        script = "// settings to come\nSETMEM /32 0x1 = 0x2\n";
        warnings = {"Warning: line 2 of the ddr init file is ignored: \"SETMEM\" is not setmem.",
                    "Warning: the ddr init file has no setmem line: no DDR setting is made."};
    }
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script));
    ASSERT_NO_FATAL_FAILURE(
        start(setup.sim_args, with(setup.corvell_args, {"-until", kBannerEnd})));
    run_->close_input();
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->out() << corvell_err();

    std::vector<std::string> lines = {open_line(c.link)};
    lines.insert(lines.end(), warnings.begin(), warnings.end());
    lines.insert(lines.end(), kDownloaded.begin(), kDownloaded.end());
    if (c.link != Link::serial)
        lines.push_back(c.link == Link::usb_bulk ? "Re-open the kela device."
                                                 : "Re-open KELV device.");
    const std::string &out = run_->out();
    const size_t console = out.find(kConsoleLine);
    ASSERT_NE(console, std::string::npos) << out;
    EXPECT_EQ(lines_of(out.substr(0, console), LineFeed::dropped), lines);
    // The board's banner lists the settings it found (the lines between the one naming the
    // load address and the echo line the run ended on).
    const std::string banner =
        sim_banner(setup.sim_target, 0, settings, later ? -1 : c.link == Link::usb_bulk);
    const size_t from = banner.find("DDR settings");
    EXPECT_NE(out.find(banner.substr(from, banner.find("echo mode") - from)), std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ScriptWarningRun,
    ::testing::Values(WarningCase{"NulBytesSerial", Link::serial, ScriptForm::nul_bytes},
                      WarningCase{"NulBytesUsbBulk", Link::usb_bulk, ScriptForm::nul_bytes},
                      WarningCase{"NulBytesHid", Link::hid, ScriptForm::nul_bytes},
                      WarningCase{"NoSetmemSerial", Link::serial, ScriptForm::no_setmem},
                      WarningCase{"NoSetmemUsbBulk", Link::usb_bulk, ScriptForm::no_setmem},
                      WarningCase{"NoSetmemHid", Link::hid, ScriptForm::no_setmem}),
    testsupport::CaseName());

// ---- files first ----

// What is wrong with the run's files.
enum class BadFile { script_missing, script_out_of_range, image_fifo, image_dev_zero };

struct BadFileCase {
    const char *name;
    Link link;
    BadFile file;
    std::vector<std::string> lines;  // standard output, whole
};

class BadFileRun : public LinkRunFixture, public ::testing::WithParamInterface<BadFileCase> {};

// A script or image that cannot be used ends the run at once: before the link is opened
// (none of its lines, nothing sent to the board, no attach wait), and a FIFO or a device
// as the image is refused without reading from it.
TEST_P(BadFileRun, EndsTheRunBeforeTheLinkWithItsOwnLines) {
    const BadFileCase &c = GetParam();
    if (skip_without_usb(c.link))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(c.link, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    std::vector<std::string> args = setup.corvell_args;
    const std::string image = scratch_.file(setup.image_name);
    switch (c.file) {
        case BadFile::script_missing:
            ASSERT_EQ(unlink(scratch_.file("ddr.inc").c_str()), 0);
            break;
        case BadFile::script_out_of_range:
            ASSERT_TRUE(write_file(scratch_.file("ddr.inc"),
                                   script_text({{0x020E0000, 0x1}, {0x00010000, 0x2}})));
            break;
        case BadFile::image_fifo:
            ASSERT_EQ(unlink(image.c_str()), 0);
            ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
            break;
        case BadFile::image_dev_zero:
            ASSERT_EQ(unlink(image.c_str()), 0);
            ASSERT_EQ(symlink("/dev/zero", image.c_str()), 0);
            break;
    }
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, args));
    run_->close_input();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << corvell_err();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kQuickMs));
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped), c.lines);
    EXPECT_EQ(corvell_err(), "");
    EXPECT_TRUE(board_run().record.commands.empty());
}

const std::string kKelvRanges =
    "0x020e0000-0x020e3fff, 0x020c4000-0x020c7fff, 0x021b0000-0x021b7fff, "
    "0x00917000-0x00937ff0, 0x08000000-0x0ffeffff, 0x10000000-0xffffffff";

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, BadFileRun,
    ::testing::Values(BadFileCase{"MissingScriptUsbBulk",
                                  Link::usb_bulk,
                                  BadFile::script_missing,
                                  {"Open ddr init file ddr.inc failed.", "ddr.inc: not found."}},
                      BadFileCase{"MissingScriptHid",
                                  Link::hid,
                                  BadFile::script_missing,
                                  {"Open ddr init file ddr.inc failed.", "ddr.inc: not found."}},
                      BadFileCase{
                          "AddressOutOfRangeHid",
                          Link::hid,
                          BadFile::script_out_of_range,
                          {kScriptTextWarning, "dcd address 0x00010000 out of valid range.",
                           "the addr out of valid range.",
                           "Line 5 of the ddr init file: address 0x00010000 is in none of the kelv "
                           "ranges: " +
                               kKelvRanges + "."}},
                      BadFileCase{"ImageIsAFifoSerial",
                                  Link::serial,
                                  BadFile::image_fifo,
                                  {"Open the image file boot--info-test-kelb.bin failed.",
                                   "boot--info-test-kelb.bin: is a FIFO."}},
                      BadFileCase{"ImageIsDevZeroUsbBulk",
                                  Link::usb_bulk,
                                  BadFile::image_dev_zero,
                                  {"Open the image file boot--info-test-kela.bin failed.",
                                   "boot--info-test-kela.bin: is not a regular file."}}),
    testsupport::CaseName());

// With no board at all, a missing script is said at once instead of after the 30 s the
// USB board's attach wait takes.
TEST(FilesFirst, MissingScriptWithNoBoardEndsAtOnce) {
    testsupport::ScratchDir scratch;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t", "kelb", "-df", "absent.inc", "-usb"},
          std::vector<std::string>{"-t", "kelv", "-df", "absent.inc"}}) {
        LiveProcess run(CORVELL_BINARY, args, scratch.path());
        run.close_input();
        EXPECT_EQ(run.wait_exit(kQuickMs), 255) << args[1];
        EXPECT_EQ(run.out(), "Open ddr init file absent.inc failed.\nabsent.inc: not found.\n");
    }
}

// ---- identifier files ----

// What stands where the user's identifier file is looked for.
enum class IdsFile {
    fifo,            // a FIFO nobody writes to
    dev_zero,        // a link to /dev/zero
    too_long,        // 64 KiB of comments and one line more
    group_writable,  // mode 0664
    world_writable,  // mode 0606
    foreign_owner,   // owned by another user (needs root to make)
    directory,       // a folder of that name
    unreadable,      // mode 0, read by an unprivileged user
};

struct IdsFileCase {
    const char *name;
    IdsFile file;
    // Standard output's reason line after "Invalid USB identifier override.", with the
    // file's path as "<file>"; empty when the file is passed over with a warning.
    std::string reason;
};

class IdsFileRun : public LinkRunFixture, public ::testing::WithParamInterface<IdsFileCase> {
  protected:
    // Makes the file of the case; its path.
    std::string make_ids_file(IdsFile kind) {
        const std::string folder = scratch_.file("config/corvell");
        EXPECT_EQ(mkdir(scratch_.file("config").c_str(), 0755), 0);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string file = folder + "/ids.conf";
        const std::string good = "kelb 0x1234:0x0056\n";
        switch (kind) {
            case IdsFile::fifo:
                EXPECT_EQ(mkfifo(file.c_str(), 0644), 0);
                break;
            case IdsFile::dev_zero:
                EXPECT_EQ(symlink("/dev/zero", file.c_str()), 0);
                break;
            case IdsFile::too_long:
                EXPECT_TRUE(write_file(file, std::string(64 * 1024, '#') + "\n" + good));
                break;
            case IdsFile::group_writable:
            case IdsFile::world_writable:
            case IdsFile::foreign_owner:
            case IdsFile::unreadable:
                EXPECT_TRUE(write_file(file, good));
                EXPECT_EQ(chmod(file.c_str(), kind == IdsFile::group_writable   ? 0664
                                              : kind == IdsFile::world_writable ? 0606
                                              : kind == IdsFile::unreadable     ? 0
                                                                                : 0644),
                          0);
                if (kind == IdsFile::foreign_owner) {
                    EXPECT_EQ(chown(file.c_str(), 65534, 65534), 0);
                }
                break;
            case IdsFile::directory:
                EXPECT_EQ(mkdir(file.c_str(), 0755), 0);
                break;
        }
        return file;
    }
};

// -udev-rule and -list read the identifier files too: a file that is not one to trust ends
// them at once, naming it and why; one that cannot be read is passed over with a warning
// on standard error, and the command goes on with the identifiers of the other sources.
TEST_P(IdsFileRun, RefusedOrPassedOverAtOnceNamingTheFile) {
    const IdsFileCase &c = GetParam();
    const bool as_root = geteuid() == 0;
    if (c.file == IdsFile::foreign_owner && !as_root)
        GTEST_SKIP() << "only root can give a file to another user";
    const std::string file = make_ids_file(c.file);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + scratch_.file("config")};
    for (const char *command : {"-udev-rule", "-list"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {CORVELL_BINARY, command};
        // Root reads any file: an unreadable one needs another user.
        if (c.file == IdsFile::unreadable && as_root) {
            args = unprivileged(CORVELL_BINARY, {command});
            ASSERT_FALSE(args.empty()) << "setpriv is needed to run as another user";
        }
        LiveProcess run(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), dir(),
                        env);
        run.close_input();
        const int status = run.wait_exit(kQuickMs);
        if (c.reason.empty()) {
            EXPECT_EQ(status, 0) << run.out();
            EXPECT_EQ(run.err(),
                      "corvell: warning: the identifier file " + file + " is not used: " +
                          (c.file == IdsFile::directory ? "is a directory" : "permission denied") +
                          ".\n");
            if (std::string(command) == "-udev-rule") {
                EXPECT_EQ(run.out().find("1234"), std::string::npos) << run.out();
            }
        } else {
            std::string reason = c.reason;
            reason.replace(reason.find("<file>"), 6, file);
            EXPECT_EQ(status, 255);
            EXPECT_EQ(run.out(), "Invalid USB identifier override.\n" + reason + "\n");
            EXPECT_EQ(run.err(), "");
        }
    }
}

const std::string kNotRegular = ": is a FIFO; an identifier file must be a regular file";
const std::string kOnlyYou =
    "; it decides which device gets the image, so only root or you may be able to change it "
    "(chmod go-w, or chown to yourself)";

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, IdsFileRun,
    ::testing::Values(
        IdsFileCase{"Fifo", IdsFile::fifo, "<file>" + kNotRegular},
        IdsFileCase{"LinkToDevZero", IdsFile::dev_zero,
                    "<file>: is not a regular file; an identifier file must be a regular file"},
        IdsFileCase{"TooLong", IdsFile::too_long,
                    "<file>: longer than 65536 bytes; an identifier file holds a few lines"},
        IdsFileCase{"GroupWritable", IdsFile::group_writable,
                    "<file>: writable by its group (mode 0664)" + kOnlyYou},
        IdsFileCase{"WorldWritable", IdsFile::world_writable,
                    "<file>: writable by every user (mode 0606)" + kOnlyYou},
        IdsFileCase{"OwnedByAnotherUser", IdsFile::foreign_owner,
                    "<file>: owned by user 65534, not by root or you" + kOnlyYou},
        IdsFileCase{"Directory", IdsFile::directory, ""},
        IdsFileCase{"Unreadable", IdsFile::unreadable, ""}),
    testsupport::CaseName());

// On the links the identifiers choose: a refused file ends a USB bulk run before the link
// is opened; a directory in the file's place is passed over and the HID run goes on.
TEST_F(IdsFileRun, RefusedFileEndsAUsbRunAndAPassedOverOneLetsItGoOn) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + scratch_.file("config")};
    {
        const std::string file = make_ids_file(IdsFile::fifo);
        const LinkSetup setup = link_setup(Link::usb_bulk, dir());
        ASSERT_NO_FATAL_FAILURE(prepare(setup));
        std::vector<std::string> sim_args = setup.sim_args;
        sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
        LiveProcess run(CORVELL_SIM_BINARY,
                        sim_command(sim_args, setup.corvell_args, scratch_.file("corvell.err")),
                        dir(), env);
        EXPECT_EQ(run.wait_exit(kQuickMs), 255);
        EXPECT_EQ(run.out(), "Invalid USB identifier override.\n" + file + kNotRegular + "\n");
        EXPECT_TRUE(board_run().record.commands.empty());
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    }
    const LinkSetup setup = link_setup(Link::hid, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    LiveProcess run(CORVELL_SIM_BINARY,
                    sim_command(sim_args, with(setup.corvell_args, {"-until", kBannerEnd}),
                                scratch_.file("corvell.err")),
                    dir(), env);
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 0) << run.out();
    EXPECT_NE(run.out().find(kConsoleLine), std::string::npos) << run.out();
    EXPECT_EQ(corvell_err(), "corvell: warning: the identifier file " +
                                 scratch_.file("config/corvell/ids.conf") +
                                 " is not used: is a directory.\n");
}

// ---- the script through a pipe or a FIFO, the log to a FIFO or a device ----

class PipedFiles : public LinkRunFixture {};

// "-df <(sed ... template.inc)": the script read once from the pipe the shell makes.
TEST_F(PipedFiles, ScriptFromProcessSubstitution) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_TRUE(write_file(scratch_.file("template.inc"),
                           "setmem /32 0x53FD4000 = VALUE\nsetmem /32 0x63FDA004 = 0x2\n"));
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    std::vector<std::string> command = sim_command(
        sim_args, with(setup.corvell_args, {"-until", kBannerEnd}), scratch_.file("corvell.err"));
    // The script's argument replaced by the shell's pipe.
    for (size_t i = 0; i + 1 < command.size(); ++i) {
        if (command[i] == "-df")
            command.erase(command.begin() + static_cast<long>(i),
                          command.begin() + static_cast<long>(i) + 2);
    }
    command.insert(command.begin(), CORVELL_SIM_BINARY);
    command.insert(command.begin(), {"/bin/bash", "-c",
                                     "exec \"$0\" \"$@\" -df <(sed s/VALUE/0x00C0FFEE/ "
                                     "template.inc)"});
    LiveProcess run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                    dir());
    run.close_input();
    ASSERT_EQ(run.wait_exit(kRunTimeoutMs), 0) << run.out() << corvell_err();
    EXPECT_EQ(lines_of(run.out().substr(0, run.out().find(kConsoleLine)), LineFeed::dropped),
              concat({"Open COM7 OK."}, kDownloaded));
    EXPECT_NE(run.out().find("  0x53fd4000 = 0x00c0ffee\n  0x63fda004 = 0x00000002\n"),
              std::string::npos)
        << run.out();
}

// A FIFO as the script waits for its writer, as shell tools do, and after a moment the
// status line says so; once the script is written the run goes on.
TEST_F(PipedFiles, ScriptFifoWaitsForItsWriterAndSaysSo) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    const std::string script = read_file(scratch_.file("ddr.inc"));
    ASSERT_EQ(mkfifo(scratch_.file("ddr.fifo").c_str(), 0600), 0);
    std::vector<std::string> args = setup.corvell_args;
    args[3] = "ddr.fifo";
    StderrTerminal terminal;
    ASSERT_FALSE(terminal.slave().empty());
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    LiveProcess run(CORVELL_SIM_BINARY,
                    sim_command(sim_args, with(args, {"-until", kBannerEnd}), terminal.slave()),
                    dir());
    run.close_input();
    // Nothing happens while nobody writes the script, but the terminal is told.
    EXPECT_FALSE(run.wait_stdout([](const std::string &out) { return !out.empty(); }, 2000));
    std::string shown;
    for (int i = 0; i < 100 && shown.find("Waiting for a program to write the ddr init file") ==
                                   std::string::npos;
         ++i) {
        shown += terminal.text();
        usleep(50000);
    }
    EXPECT_NE(shown.find("Waiting for a program to write the ddr init file"), std::string::npos)
        << shown;
    const int script_fd = open(scratch_.file("ddr.fifo").c_str(), O_WRONLY);
    ASSERT_GE(script_fd, 0);
    ASSERT_EQ(write(script_fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(script_fd);
    ASSERT_EQ(run.wait_exit(kRunTimeoutMs), 0) << run.out();
    EXPECT_NE(run.out().find(kConsoleLine), std::string::npos) << run.out();
}

// A FIFO as the script that nobody writes ends the run when -wait-board's or -timeout's
// time is up, with the reason, instead of holding it for ever.
struct ScriptLimitCase {
    const char *name;
    std::vector<std::string> limit;
    std::string reason;
};

class ScriptFifoWithoutWriter : public ::testing::TestWithParam<ScriptLimitCase> {};

TEST_P(ScriptFifoWithoutWriter, EndsWithTheRunsLimit) {
    const ScriptLimitCase &c = GetParam();
    testsupport::ScratchDir scratch;
    ASSERT_EQ(mkfifo(scratch.file("ddr.fifo").c_str(), 0600), 0);
    std::vector<std::string> args = {"-t", "kelb", "-df", "ddr.fifo", "-com", "7"};
    args.insert(args.end(), c.limit.begin(), c.limit.end());
    const auto begun = std::chrono::steady_clock::now();
    LiveProcess run(CORVELL_BINARY, args, scratch.path());
    run.close_input();
    EXPECT_EQ(run.wait_exit(kQuickMs), 255) << run.out();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1900));
    EXPECT_EQ(run.out(), "Open ddr init file ddr.fifo failed.\nddr.fifo: " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ScriptFifoWithoutWriter,
    ::testing::Values(ScriptLimitCase{"WaitBoard",
                                      {"-wait-board", "2"},
                                      "no program wrote to it within 2 s (-wait-board)."},
                      ScriptLimitCase{"Timeout",
                                      {"-timeout", "2"},
                                      "no program wrote to it within 2 s (-timeout)."},
                      // The shorter of the two ends the wait.
                      ScriptLimitCase{"BothTheShorter",
                                      {"-wait-board", "30", "-timeout", "2"},
                                      "no program wrote to it within 2 s (-timeout)."}),
    testsupport::CaseName());

// -log on a FIFO or a socket would hold the run until something reads it: refused at once,
// with the reason, before the board is reached.
struct LogRefusalCase {
    const char *name;
    bool socket;
    const char *what;
};

class LogThatWouldHold : public ::testing::TestWithParam<LogRefusalCase> {};

TEST_P(LogThatWouldHold, IsRefusedAtOnce) {
    const LogRefusalCase &c = GetParam();
    testsupport::ScratchDir scratch;
    const std::string log = scratch.file("run.log");
    int listener = -1;
    if (c.socket) {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(log.size(), sizeof address.sun_path);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", log.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
    } else {
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    }
    LiveProcess run(CORVELL_BINARY,
                    {"-t", "kelb", "-df", "ddr.inc", "-com", "7", "-log", "run.log"},
                    scratch.path());
    run.close_input();
    EXPECT_EQ(run.wait_exit(kQuickMs), 255);
    EXPECT_EQ(run.out(), "Open the log file run.log failed.\nrun.log: "s + c.what +
                             "; the log must be a regular file (or a device such as /dev/null).\n");
    if (listener >= 0)
        close(listener);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, LogThatWouldHold,
                         ::testing::Values(LogRefusalCase{"Fifo", false, "is a FIFO"},
                                           LogRefusalCase{"Socket", true, "is a socket"}),
                         testsupport::CaseName());

// A device such as /dev/null is a log that never holds the run: taken.
TEST_F(PipedFiles, LogToDevNullIsTaken) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_NO_FATAL_FAILURE(start(
        setup.sim_args, with(setup.corvell_args, {"-log", "/dev/null", "-until", kBannerEnd})));
    run_->close_input();
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->out() << corvell_err();
    EXPECT_NE(run_->out().find(kConsoleLine), std::string::npos) << run_->out();
}

// ---- warnings for the person at the terminal ----

// CORVELL_PORT_DIR's folder without the port's entry: the warning names the folder and the
// device tried instead, and when that fails too the reason line names both. With
// -wait-board the port is tried many times; the warning is said once.
class PortDirWithoutTheEntry : public ::testing::TestWithParam<bool> {};

TEST_P(PortDirWithoutTheEntry, WarnsOnceAndNamesBoth) {
    const bool wait_board = GetParam();
    testsupport::ScratchDir scratch;
    struct stat st;
    if (stat("/dev/ttyS8", &st) == 0)
        GTEST_SKIP() << "/dev/ttyS8 exists on this machine";
    LiveProcess samples(CORVELL_SIM_BINARY, {"--target", "kelb", "--samples", scratch.path()},
                        scratch.path());
    ASSERT_EQ(samples.wait_exit(kQuickMs), 0) << samples.err();
    ASSERT_TRUE(write_file(scratch.file("ddr.inc"), read_file(scratch.file("kelb_ddr.inc"))));
    const std::string ports = scratch.file("ports");
    ASSERT_EQ(mkdir(ports.c_str(), 0755), 0);
    StderrTerminal terminal;
    ASSERT_FALSE(terminal.slave().empty());
    std::vector<std::string> args = {"-c",
                                     "exec \"$0\" \"$@\" 2>'" + terminal.slave() + "'",
                                     CORVELL_BINARY,
                                     "-t",
                                     "kelb",
                                     "-df",
                                     "ddr.inc",
                                     "-com",
                                     "9"};
    if (wait_board)
        args.insert(args.end(), {"-wait-board", "2"});
    LiveProcess run("/bin/sh", args, scratch.path(), {"CORVELL_PORT_DIR=" + ports});
    run.close_input();
    EXPECT_EQ(run.wait_exit(kQuickMs), 255);
    const std::string missing = "CORVELL_PORT_DIR's folder " + ports + " has no entry COM9";
    EXPECT_EQ(run.out(),
              "OpenUART:open COM9 failed.\nOpen com9 failed!\n/dev/ttyS8: no such "
              "device. " +
                  missing + ".\n");
    const std::string warning = "corvell: warning: " + missing + "; trying /dev/ttyS8.";
    const std::string text = terminal.text();
    size_t said = 0;
    for (size_t at = text.find(warning); at != std::string::npos;
         at = text.find(warning, at + warning.size()))
        ++said;
    EXPECT_EQ(said, 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, PortDirWithoutTheEntry, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "WaitingForTheBoard" : "OneTry");
                         });

// A USB bulk board opened: the terminal is told which one, by the bus path -list and
// -usb-path name it by (the emulated bus puts its board at 1-1); the transcript is as ever.
TEST_F(PipedFiles, OpenedUsbBoardsBusPathIsSaidAtTheTerminal) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(Link::usb_bulk, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    StderrTerminal terminal;
    ASSERT_FALSE(terminal.slave().empty());
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    LiveProcess run(
        CORVELL_SIM_BINARY,
        sim_command(sim_args, with(setup.corvell_args, {"-until", kBannerEnd}), terminal.slave()),
        dir());
    run.close_input();
    ASSERT_EQ(run.wait_exit(kRunTimeoutMs), 0) << run.out();
    EXPECT_NE(terminal.text().find("corvell: opened the USB board at bus path 1-1."),
              std::string::npos);
    EXPECT_EQ(run.out().find("bus path"), std::string::npos) << run.out();
    EXPECT_EQ(run.out().rfind("OpenUSB() OK!\n", 0), 0u) << run.out();
}

// -com with the later family: said, and the run goes on over HID.
TEST_F(PipedFiles, ComWithTheLaterFamilyIsSaidAndTheRunGoesOn) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(Link::hid, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    StderrTerminal terminal;
    ASSERT_FALSE(terminal.slave().empty());
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    LiveProcess run(
        CORVELL_SIM_BINARY,
        sim_command(sim_args, with(setup.corvell_args, {"-com", "4", "-until", kBannerEnd}),
                    terminal.slave()),
        dir());
    run.close_input();
    ASSERT_EQ(run.wait_exit(kRunTimeoutMs), 0) << run.out();
    EXPECT_NE(run.out().find(kConsoleLine), std::string::npos) << run.out();
    EXPECT_NE(terminal.text().find("corvell: warning: -com is not used: the later family (-t "
                                   "kelv) is always reached over USB (HID); the run goes on "
                                   "without the serial port."),
              std::string::npos)
        << terminal.text();
}

}  // namespace
}  // namespace e2e
