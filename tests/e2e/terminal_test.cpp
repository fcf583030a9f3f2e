// The console in a real terminal: corvell-sim and corvell run in a tmux pane as a user
// would start them; keys typed in the pane reach the board and come back on the screen,
// and the pane's terminal mode afterwards is the one it had before, whether the run ends
// with ESC, with a terminating or fatal signal sent to corvell while the console runs, or
// because its output went into a pipe whose reader has gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"
#include "support/tmux_pane.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

// The bring-up takes about 4 s before the console starts.
constexpr int kDeadlineMs = 40000;

using testsupport::find_tmux;
using testsupport::shell_quote;
using testsupport::TmuxPane;

const std::vector<Node> kNodes = {
    {0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}, {0x53F80010, 0x00000033}};

struct WayOut {
    const char *name;
    int signal;  // 0: the ESC key
    const char *status;
};

class TerminalRun : public RunFixture, public ::testing::WithParamInterface<WayOut> {
  protected:
    void SetUp() override {
        tmux_ = find_tmux();
        if (tmux_.empty())
            GTEST_SKIP() << "tmux is not installed";
    }
    std::string tmux_;
};

TEST_P(TerminalRun, KeysReachTheBoardAndTheModeIsRestored) {
    const WayOut &w = GetParam();
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kNodes)));

    std::vector<std::string> command = {CORVELL_SIM_BINARY};
    const std::vector<std::string> args =
        sim_command({"--target", "kelb", "--port", "COM6", "--port-dir", dir(), "--record",
                     scratch_.file("record.txt")},
                    {"-t", "kelb", "-df", "ddr.inc", "-com", "6"}, scratch_.file("corvell.err"),
                    scratch_.file("corvell.pid"));
    command.insert(command.end(), args.begin(), args.end());
    std::string line;
    for (const std::string &a : command)
        line += shell_quote(a) + " ";
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) +
                                  " || exit 1\n"
                                  "ulimit -c 0\n"
                                  "stty -g > before\n" +
                                  line +
                                  "2>sim.err\n"
                                  "echo \"status $?\"\n"
                                  "stty -g > after\n"
                                  "echo finished\n"
                                  "exec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());

    const std::string last_banner_line = "echo mode: every key comes back";
    ASSERT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == last_banner_line;
    })) << "the console did not show the banner: "
        << read_file(scratch_.file("sim.err"));

    // Raw keys: no Enter needed, no echo by the terminal; what shows is the board's echo.
    pane.send_keys({"x", "y", "z"});
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "xyz";
    })) << "the keys did not come back";

    if (w.signal != 0) {
        const pid_t pid = std::atoi(read_file(scratch_.file("corvell.pid")).c_str());
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, w.signal), 0);
    } else {
        pane.send_keys({"Escape"});
    }
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));

    std::string expected_text = "Open COM6 OK.\n" + std::string(kScriptTextWarning) +
                                "\nTAV_TYPE: DEVELOP\nImage loading...\n"
                                "download Image to IRAM OK\n\n"
                                "Running BOOT DEBUG., press \"ESC\" key to exit.\n" +
                                sim_banner("kelb", 0xF8006000, kNodes, 0) + "xyz" + w.status +
                                "\nfinished\n";
    EXPECT_EQ(pane.lines(), lines_of(expected_text));

    const std::string before = read_file(scratch_.file("before"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(scratch_.file("after")), before) << "the terminal mode changed";
    EXPECT_EQ(corvell_err(), "");

    sim::RecordFile file;
    ASSERT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &file));
    const sim::BoardRecord &r = file.record;
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), "xyz");
    EXPECT_TRUE(r.started);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, TerminalRun,
                         ::testing::Values(WayOut{"Esc", 0, "status 0"},
                                           // corvell-sim reports the child's signal as 128 + n.
                                           WayOut{"Sigterm", SIGTERM, "status 143"},
                                           WayOut{"Sigquit", SIGQUIT, "status 131"},
                                           WayOut{"Sigabrt", SIGABRT, "status 134"},
                                           WayOut{"Sigsegv", SIGSEGV, "status 139"}),
                         testsupport::CaseName());

// "corvell ... | head": head ends after the first lines while the console runs in raw
// mode; the next output corvell cannot write ends it with 255 (not by SIGPIPE), and the
// terminal is as it was before.
class PipedRun : public RunFixture {
  protected:
    void SetUp() override {
        tmux_ = find_tmux();
        if (tmux_.empty())
            GTEST_SKIP() << "tmux is not installed";
    }
    std::string tmux_;
};

TEST_F(PipedRun, OutputIntoAClosedPipeEndsWith255AndTheModeIsRestored) {
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kNodes)));
    std::vector<std::string> command = {CORVELL_SIM_BINARY};
    const std::vector<std::string> args =
        sim_command({"--target", "kelb", "--port", "COM6", "--port-dir", dir()},
                    {"-t", "kelb", "-df", "ddr.inc", "-com", "6"}, scratch_.file("corvell.err"));
    command.insert(command.end(), args.begin(), args.end());
    std::string line;
    for (const std::string &a : command)
        line += shell_quote(a) + " ";
    // head takes the console line and the banner's first line, and ends.
    constexpr int kHeadLines = 9;  // the script's warning is one of them
    scratch_.write("pane.sh", "cd " + shell_quote(dir()) +
                                  " || exit 1\n"
                                  "stty -g > before\n"
                                  "{ " +
                                  line + "2>sim.err; echo $? > status; } | head -n " +
                                  std::to_string(kHeadLines) +
                                  "\n"
                                  "echo \"status $(cat status)\"\n"
                                  "stty -g > after\n"
                                  "echo finished\n"
                                  "exec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
    ASSERT_TRUE(pane.started());

    const std::vector<std::string> all = lines_of(
        "Open COM6 OK.\n" + std::string(kScriptTextWarning) +
        "\nTAV_TYPE: DEVELOP\nImage loading...\ndownload Image to IRAM OK\n\n"
        "Running BOOT DEBUG., press \"ESC\" key to exit.\n" +
        sim_banner("kelb", 0xF8006000, kNodes, 0));
    std::vector<std::string> shown(all.begin(), all.begin() + kHeadLines);
    ASSERT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
        return lines.size() >= shown.size();
    })) << read_file(scratch_.file("sim.err"));
    // A key makes the board echo it: output that can no longer be written.
    pane.send_keys({"x"});
    EXPECT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    shown.insert(shown.end(), {"status 255", "finished"});
    EXPECT_EQ(pane.lines(), shown);

    const std::string before = read_file(scratch_.file("before"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(scratch_.file("after")), before) << "the terminal mode changed";
    EXPECT_EQ(corvell_err(), "");
}

}  // namespace
}  // namespace e2e
