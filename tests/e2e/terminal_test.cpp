// The console in a real terminal: corvell-sim and corvell run in a tmux pane as a user
// would start them; keys typed in the pane reach the board and come back on the screen,
// and the pane's terminal mode afterwards is the one it had before, whether the run ends
// with ESC or with SIGTERM sent to corvell while the console runs.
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

namespace e2e {
namespace {

// The bring-up takes about 4 s before the console starts.
constexpr int kDeadlineMs = 40000;

std::string shell_quote(const std::string &text) {
    std::string quoted = "'";
    for (char ch : text) {
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return quoted + "'";
}

std::string find_tmux() {
    for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/tmux";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// A detached session on a private tmux server (its own -L socket), its one pane running a
// script; the server is killed with the object.
class TmuxPane {
  public:
    TmuxPane(std::string tmux, const std::string &script_path) : tmux_(std::move(tmux)) {
        static std::atomic<int> counter{0};
        socket_ = "corvell-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        started_ = run({"new-session", "-d", "-s", "e2e", "-x", "100", "-y", "60",
                        "sh " + shell_quote(script_path)})
                       .exit_status == 0;
    }
    ~TmuxPane() { run({"kill-server"}); }
    TmuxPane(const TmuxPane &) = delete;
    TmuxPane &operator=(const TmuxPane &) = delete;

    bool started() const { return started_; }

    // The pane's visible lines, trailing blank lines left out.
    std::vector<std::string> lines() {
        std::vector<std::string> lines = lines_of(run({"capture-pane", "-p", "-t", "e2e"}).out);
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        return lines;
    }

    // Polls the pane until `done(lines)` holds or the deadline passes.
    template <typename Done>
    bool wait_until(Done done) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (!done(lines())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    void send_keys(const std::vector<std::string> &keys) {
        std::vector<std::string> args{"send-keys", "-t", "e2e"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
    }

  private:
    testsupport::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
        testsupport::ProcessOptions options;
        options.timeout_seconds = 20;
        return testsupport::run_process(tmux_, args, options);
    }

    std::string tmux_;
    std::string socket_;
    bool started_ = false;
};

const std::vector<Node> kNodes = {
    {0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}, {0x53F80010, 0x00000033}};

struct WayOut {
    const char *name;
    int signal;  // 0: the ESC key
    const char *status;
};

void PrintTo(const WayOut &w, std::ostream *os) {
    *os << w.name;
}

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
                                  "stty -g > before\n" +
                                  line +
                                  "2>sim.err\n"
                                  "echo \"status $?\"\n"
                                  "stty -g > after\n"
                                  "echo finished\n"
                                  "exec sleep 600\n");
    TmuxPane pane(tmux_, scratch_.file("pane.sh"));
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

    std::string expected_text =
        "Open COM6 OK.\nTAV_TYPE: DEVELOP\nImage loading...\n"
        "download Image to IRAM OK\n\n"
        "Running BOOT DEBUG., press \"ESC\" key to exit.\n" +
        sim_banner("kelb", 0xF8006000, kNodes, 0) + "xyz" + w.status + "\nfinished\n";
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
                                           // corvell-sim reports the child's signal as 128 + 15.
                                           WayOut{"Sigterm", SIGTERM, "status 143"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
