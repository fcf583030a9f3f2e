// Whole runs of the built corvell over what it reads: the DDR script (a NUL byte in a line,
// no setmem line, a pipe or a FIFO), the image (a FIFO, a device), the identifier files
// (not regular, too long, writable by others, unreadable, a directory), a -log FIFO, and
// the warnings for a CORVELL_PORT_DIR without the port's entry and for -com with the later
// family. The files come first: a bad one ends the run before the link is opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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

const std::vector<std::string> kDownloadLines = {"TAV_TYPE: DEVELOP", "Image loading...",
                                                 "download Image to IRAM OK", ""};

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
        // Lines 1 to 5 from script_text; line 6 loses its keyword, line 7 only its tail.
        const Node kept = {nodes[0].address + 8, 0x3};
        char kept_line[64];
        std::snprintf(kept_line, sizeof kept_line, "setmem /32 0x%08x = 0x3 ", kept.address);
        script = script_text(nodes) + "\nset\0mem /32 0x1 = 0x9\n"s + kept_line + "\0= 0x4\n"s;
        settings = {nodes[0], nodes[1], kept};
        warnings = {kScriptTextWarning,
                    "Warning: line 6 of the ddr init file holds a NUL byte: it is read only up "
                    "to there.",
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
    lines.insert(lines.end(), kDownloadLines.begin(), kDownloadLines.end());
    if (c.link != Link::serial)
        lines.push_back(c.link == Link::usb_bulk ? "Re-open the kela device."
                                                 : "Re-open KELV device.");
    const std::string &out = run_->out();
    const size_t console = out.find(kConsoleLine);
    ASSERT_NE(console, std::string::npos) << out;
    EXPECT_EQ(lines_of(out.substr(0, console)), lines);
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

}  // namespace
}  // namespace e2e
