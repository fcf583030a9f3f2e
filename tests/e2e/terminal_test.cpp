// The console in a real terminal: corvell-sim and corvell run in a tmux pane as a user
// would start them; keys typed in the pane reach the board and come back on the screen,
// and the pane's terminal mode afterwards is the one it had before, whether the run ends
// with ESC, with any signal whose default action ends a process sent to corvell while the
// console runs, or because its output went into a pipe whose reader has gone. Stopped and
// continued, the run gives the terminal back and takes it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

using testsupport::shell_line;
using testsupport::shell_quote;
using testsupport::TmuxPane;

const std::vector<Node> kNodes = {
    {0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}, {0x53F80010, 0x00000033}};

// The console of a serial board in a pane whose script keeps the terminal's mode before and
// after the run ("before", "after") and shows the run's exit status.
class ConsolePane : public PaneRunFixture {
  protected:
    // Starts the pane and waits for the board's banner (or, with `until_download`, only
    // for the download's last line, while the bring-up still waits after the start); null
    // after a test failure. With `job_control` the run is a job of its own, as an
    // interactive shell starts it (a process group with its parent outside, which a stop
    // signal stops).
    std::unique_ptr<TmuxPane> start_console(bool job_control = false, bool until_download = false) {
        if (write_sample_image("kelb", "boot--info-test-kelb.bin").empty() ||
            !write_file(scratch_.file("ddr.inc"), script_text(kNodes))) {
            ADD_FAILURE() << "no sample files";
            return nullptr;
        }
        std::vector<std::string> command = {CORVELL_SIM_BINARY};
        const std::vector<std::string> args =
            sim_command({"--target", "kelb", "--port", "COM6", "--port-dir", dir(), "--record",
                         scratch_.file("record.txt")},
                        {"-t", "kelb", "-df", "ddr.inc", "-com", "6"}, scratch_.file("corvell.err"),
                        scratch_.file("corvell.pid"));
        command.insert(command.end(), args.begin(), args.end());
        const std::string line = shell_line(command);
        scratch_.write("pane.sh", "cd " + shell_quote(dir()) + " || exit 1\n" +
                                      (job_control ? "set -m\n" : "") +
                                      "ulimit -c 0\n"
                                      // Under AddressSanitizer its own handlers of the fault
                                      // signals would take the ones these tests send.
                                      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                                      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0\"\n"
                                      "stty -g > before\n" +
                                      line +
                                      "2>sim.err\n"
                                      "echo \"status $?\"\n"
                                      "stty -g > after\n"
                                      "echo finished\n"
                                      "exec sleep 600\n");
        auto pane = std::make_unique<TmuxPane>(tmux_, scratch_.file("pane.sh"), kDeadlineMs);
        if (!pane->started()) {
            ADD_FAILURE() << "no pane";
            return nullptr;
        }
        const std::string last_banner_line = "echo mode: every key comes back";
        if (!pane->wait_until([&](const std::vector<std::string> &lines) {
                if (until_download) {
                    return std::find(lines.begin(), lines.end(), "download Image to IRAM OK") !=
                           lines.end();
                }
                return !lines.empty() && lines.back() == last_banner_line;
            })) {
            ADD_FAILURE() << "the console did not show the banner: "
                          << read_file(scratch_.file("sim.err"));
            return nullptr;
        }
        return pane;
    }

    pid_t corvell_pid() {
        return static_cast<pid_t>(std::atoi(read_file(scratch_.file("corvell.pid")).c_str()));
    }

    // The lines of the whole run on the pane, up to the keys the board echoed.
    static std::string console_text(const std::string &keys) {
        return "Open COM6 OK.\n" + std::string(kScriptTextWarning) +
               "\nTAV_TYPE: DEVELOP\nImage loading...\n"
               "download Image to IRAM OK\n\n"
               "Running BOOT DEBUG., press \"ESC\" key to exit.\n" +
               sim_banner("kelb", 0xF8006000, kNodes, 0) + keys;
    }

    void expect_mode_as_before() {
        const std::string before = read_file(scratch_.file("before"));
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(read_file(scratch_.file("after")), before) << "the terminal mode changed";
    }

    sim::BoardRecord record() {
        sim::RecordFile file;
        EXPECT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &file));
        return file.record;
    }
};

struct WayOut {
    const char *name;
    int signal;  // 0: the ESC key
};

class TerminalRun : public ConsolePane, public ::testing::WithParamInterface<WayOut> {};

TEST_P(TerminalRun, KeysReachTheBoardAndTheModeIsRestored) {
    const WayOut &w = GetParam();
    const std::unique_ptr<TmuxPane> pane = start_console();
    ASSERT_NE(pane, nullptr);

    // Raw keys: no Enter needed, no echo by the terminal; what shows is the board's echo.
    pane->send_keys({"x", "y", "z"});
    EXPECT_TRUE(pane->wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "xyz";
    })) << "the keys did not come back";

    if (w.signal != 0) {
        const pid_t pid = corvell_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, w.signal), 0);
    } else {
        pane->send_keys({"Escape"});
    }
    EXPECT_TRUE(pane->wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));

    // corvell-sim reports the child's signal as 128 + n.
    const std::string status = "status " + std::to_string(w.signal == 0 ? 0 : 128 + w.signal);
    EXPECT_EQ(pane->lines(),
              lines_of(console_text("xyz") + status + "\nfinished\n", LineFeed::dropped));
    expect_mode_as_before();
    EXPECT_EQ(corvell_err(), "");

    const sim::BoardRecord r = record();
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), "xyz");
    EXPECT_TRUE(r.started);
}

// Every standard signal whose default action ends the process.
INSTANTIATE_TEST_SUITE_P(EndToEnd, TerminalRun,
                         ::testing::Values(WayOut{"Esc", 0}, WayOut{"Sighup", SIGHUP},
                                           WayOut{"Sigint", SIGINT}, WayOut{"Sigquit", SIGQUIT},
                                           WayOut{"Sigill", SIGILL}, WayOut{"Sigtrap", SIGTRAP},
                                           WayOut{"Sigabrt", SIGABRT}, WayOut{"Sigbus", SIGBUS},
                                           WayOut{"Sigfpe", SIGFPE}, WayOut{"Sigusr1", SIGUSR1},
                                           WayOut{"Sigsegv", SIGSEGV}, WayOut{"Sigusr2", SIGUSR2},
                                           WayOut{"Sigalrm", SIGALRM}, WayOut{"Sigterm", SIGTERM},
                                           WayOut{"Sigstkflt", SIGSTKFLT},
                                           WayOut{"Sigxcpu", SIGXCPU},
                                           WayOut{"Sigvtalrm", SIGVTALRM},
                                           WayOut{"Sigprof", SIGPROF}, WayOut{"Sigio", SIGIO},
                                           WayOut{"Sigpwr", SIGPWR}, WayOut{"Sigsys", SIGSYS}),
                         testsupport::CaseName());

// A signal that ends the run gives the port's exclusive flag back, as a normal close does:
// the flag belongs to the terminal, not to the process, and while anyone else still holds
// the port (here the board's side, for a few seconds more) it would keep every other
// program off it. (In a shell's background job SIGINT and SIGQUIT are ignored: these two.)
class PortAfterSignal : public RunFixture, public ::testing::WithParamInterface<WayOut> {};

TEST_P(PortAfterSignal, IsNotLeftExclusive) {
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kNodes)));
    const std::string pid_file = scratch_.file("corvell.pid");
    LiveProcess sim(CORVELL_SIM_BINARY,
                    {"--target", "kelb", "--port", "COM6", "--port-dir", dir(), "--", "/bin/sh",
                     "-c", "\"$0\" \"$@\" & echo $! > '" + pid_file + "'; wait; exec sleep 20",
                     CORVELL_BINARY, "-t", "kelb", "-df", "ddr.inc", "-com", "6"},
                    dir());
    ASSERT_TRUE(sim.wait_stdout(
        [](const std::string &out) { return out.find("TAV_TYPE: DEVELOP") != std::string::npos; },
        kDeadlineMs))
        << sim.out() << sim.err();
    const pid_t corvell = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(corvell, 0);
    ASSERT_EQ(kill(corvell, GetParam().signal), 0);
    for (int i = 0; i < 500 && kill(corvell, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(kill(corvell, 0), 0) << "corvell did not end";
    // Root may open an exclusive terminal: the flag itself is asked.
    const int fd = open(scratch_.file("COM6").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the port cannot be opened: " << std::strerror(errno);
    int exclusive = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the port was left exclusive";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, PortAfterSignal,
                         ::testing::Values(WayOut{"Sigterm", SIGTERM}, WayOut{"Sighup", SIGHUP}),
                         testsupport::CaseName());

// The state letter of process `pid` in /proc ('T' while stopped), or 0.
char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

std::string pane_mode(const std::string &tty) {
    const testsupport::ProcessResult r =
        testsupport::run_process("/bin/sh", {"-c", "exec stty -g -F \"$0\"", tty});
    return r.exit_status == 0 ? r.out : "stty failed: " + r.err;
}

// Stopped (SIGTSTP), the run gives the terminal back as it found it; continued, it takes
// its raw mode again, so that keys typed then reach the board unechoed and unheld.
// ESC typed while the bring-up still waits after the start (the serial board sends its
// banner meanwhile): the console ends as soon as it starts, but only after the banner is on
// the screen.
TEST_F(ConsolePane, EscTypedDuringTheBringUpStillShowsTheBanner) {
    const std::unique_ptr<TmuxPane> pane = start_console(false, true);
    ASSERT_NE(pane, nullptr);
    pane->send_keys({"Escape"});
    EXPECT_TRUE(pane->wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    std::string screen;
    for (const std::string &line : pane->lines()) {
        screen += line + "\n";
    }
    const size_t console = screen.find(console_text(""));
    EXPECT_NE(console, std::string::npos) << screen;
    EXPECT_NE(screen.find("status 0", console), std::string::npos) << screen;
    EXPECT_TRUE(record().console_keys.empty()) << "ESC went to the board";
    expect_mode_as_before();
}

TEST_F(ConsolePane, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
    const std::unique_ptr<TmuxPane> pane = start_console(/*job_control=*/true);
    ASSERT_NE(pane, nullptr);
    const pid_t pid = corvell_pid();
    ASSERT_GT(pid, 0);
    const std::string tty = pane->tty();
    ASSERT_FALSE(tty.empty());
    const std::string before = read_file(scratch_.file("before"));
    const std::string raw = pane_mode(tty);
    ASSERT_NE(raw, before) << "the console runs in the mode it found";

    ASSERT_EQ(kill(pid, SIGTSTP), 0);
    const auto stopped_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < stopped_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(process_state(pid), 'T');
    EXPECT_EQ(pane_mode(tty), before) << "stopped with the terminal still raw";

    ASSERT_EQ(kill(pid, SIGCONT), 0);
    const auto raw_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pane_mode(tty) != raw && std::chrono::steady_clock::now() < raw_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pane_mode(tty), raw) << "the raw mode was not taken again";

    // Echoed by the terminal, each key would show twice; held for a line, none would reach
    // the board.
    pane->send_keys({"x", "y", "z"});
    EXPECT_TRUE(pane->wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "xyz";
    })) << testing::PrintToString(pane->lines());
    pane->send_keys({"Escape"});
    EXPECT_TRUE(pane->wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    EXPECT_EQ(pane->lines(),
              lines_of(console_text("xyz") + "status 0\nfinished\n", LineFeed::dropped));
    expect_mode_as_before();
    const sim::BoardRecord r = record();
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), "xyz");
}

// "corvell ... | head": head ends after the first lines while the console runs in raw
// mode; the next output corvell cannot write ends it with 255 (not by SIGPIPE), and the
// terminal is as it was before.
class PipedRun : public PaneRunFixture {};

TEST_F(PipedRun, OutputIntoAClosedPipeEndsWith255AndTheModeIsRestored) {
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kNodes)));
    std::vector<std::string> command = {CORVELL_SIM_BINARY};
    const std::vector<std::string> args =
        sim_command({"--target", "kelb", "--port", "COM6", "--port-dir", dir()},
                    {"-t", "kelb", "-df", "ddr.inc", "-com", "6"}, scratch_.file("corvell.err"));
    command.insert(command.end(), args.begin(), args.end());
    const std::string line = shell_line(command);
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

    const std::vector<std::string> all =
        lines_of("Open COM6 OK.\n" + std::string(kScriptTextWarning) +
                     "\nTAV_TYPE: DEVELOP\nImage loading...\ndownload Image to IRAM OK\n\n"
                     "Running BOOT DEBUG., press \"ESC\" key to exit.\n" +
                     sim_banner("kelb", 0xF8006000, kNodes, 0),
                 LineFeed::dropped);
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
