// The console keyboard on real terminals. In a tmux pane, as a user types: keys arrive raw
// (no echo, no line editing, Ctrl-C / Ctrl-S / Ctrl-Q and Enter as their bytes), special
// keys' escape sequences are swallowed whole, a lone ESC ends the console, and the pane's
// terminal mode is the same afterwards on every way out. On a pseudo-terminal driven byte
// by byte: the exact mode while running, and how ESC is told apart by timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "support/named_case.h"
#include "support/process.h"
#include "support/tmux_pane.h"

namespace {

using testsupport::PrintTo;

using consoletest::console_lines;
using testsupport::TmuxPane;

constexpr int kDeadlineMs = 10000;

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The probe in a tmux pane, with the pane's terminal mode taken before and after it.
class TerminalConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        tmux_ = testsupport::find_tmux();
        if (tmux_.empty()) {
            GTEST_SKIP() << "tmux is not installed";
        }
    }

    // Starts the probe with `mode` and waits for a line beginning with `ready` (its pid
    // follows "ready "); the pid, or -1 (0 for another line).
    pid_t start(const std::string &mode, const std::string &ready = "ready ") {
        // The shell's own notes on the probe's end ("Terminated") are not wanted in the pane.
        scratch_.write("pane.sh", "cd '" + scratch_.path() +
                                      "' || exit 1\n"
                                      "exec 2>/dev/null\n"
                                      "stty -g > before\n"
                                      "'" KEYBOARD_PROBE "' " +
                                      mode +
                                      "\n"
                                      "echo \"status $?\"\n"
                                      "stty -g > after\n"
                                      "echo finished\n"
                                      "exec sleep 600\n");
        pane_ = std::make_unique<TmuxPane>(tmux_, scratch_.file("pane.sh"));
        EXPECT_TRUE(pane_->started());
        pid_t pid = -1;
        EXPECT_TRUE(pane_->wait_until([&](const std::vector<std::string> &lines) {
            for (const std::string &l : lines) {
                if (l.rfind(ready, 0) == 0) {
                    pid = ready == "ready " ? std::atoi(l.c_str() + 6) : 0;
                }
            }
            return pid >= 0;
        })) << "the probe did not start";
        return pid;
    }

    // The pane's lines after the probe's "ready" line.
    std::vector<std::string> after_ready() {
        std::vector<std::string> lines = pane_->lines();
        while (!lines.empty() && lines.front().rfind("ready ", 0) != 0) {
            lines.erase(lines.begin());
        }
        if (!lines.empty()) {
            lines.erase(lines.begin());
        }
        return lines;
    }

    // Waits until the pane shows `expected` lines after "ready", then compares them.
    // False when they differ, so that a sequence of steps can stop at the first fault.
    bool expect_shown(const std::vector<std::string> &expected) {
        pane_->wait_until([&](const std::vector<std::string> &) {
            return after_ready().size() >= expected.size();
        });
        const std::vector<std::string> shown = after_ready();
        EXPECT_EQ(shown, expected);
        return shown == expected;
    }

    void expect_mode_restored() {
        const std::string before = read_text(scratch_.file("before"));
        const std::string after = read_text(scratch_.file("after"));
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(after, before);
    }

    std::string tmux_;
    testsupport::ScratchDir scratch_;
    std::unique_ptr<TmuxPane> pane_;
};

TEST_F(TerminalConsole, KeysArriveRawAndEscEnds) {
    ASSERT_GT(start("end"), 0);
    struct Step {
        std::vector<std::string> keys;
        bool hex;  // keys are bytes in hexadecimal
        std::vector<std::string> shows;
    };
    const std::vector<Step> steps = {
        {{"a", "b"}, false, {"key 97", "key 98"}},
        {{"C-c"}, false, {"key 3"}},  // a key, not a signal
        {{"Enter"}, false, {"key 13"}},
        {{"C-s", "C-q"}, false, {"key 19", "key 17"}},  // keys, not flow control
        {{"00", "ff"}, true, {"key 0", "key 255"}},
        {{"c3", "a9"}, true, {"key 195", "key 169"}},  // one UTF-8 character, byte by byte
        {{"Up", "z"}, false, {"key 122"}},             // the arrow shows nothing
        {{"Escape"}, false, {"esc", "status 0", "finished"}},
    };
    std::vector<std::string> expected;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.keys.front());
        if (step.hex) {
            pane_->send_bytes(step.keys);
        } else {
            pane_->send_keys(step.keys);
        }
        expected.insert(expected.end(), step.shows.begin(), step.shows.end());
        if (!expect_shown(expected)) {
            break;
        }
    }
    expect_mode_restored();
}

TEST_F(TerminalConsole, SpecialKeysAreSwallowedWhole) {
    ASSERT_GT(start("end"), 0);
    const std::vector<std::string> special = {
        "Up", "Down", "Left", "Right", "Home", "End",    "PPage", "NPage", "IC",  "DC",
        "F1", "F4",   "F5",   "F12",   "S-Up", "C-Left", "M-Up",  "M-a",   "BTab"};
    // Each special key followed by a letter of its own: only the letters show.
    std::vector<std::string> expected;
    for (size_t i = 0; i < special.size(); ++i) {
        SCOPED_TRACE(special[i]);
        const char marker = static_cast<char>('a' + i);
        pane_->send_keys({special[i], std::string(1, marker)});
        expected.push_back("key " + std::to_string(static_cast<int>(marker)));
        ASSERT_TRUE(expect_shown(expected));
    }
    // All of them in one burst, the sequences back to back.
    std::vector<std::string> burst = special;
    burst.push_back("z");
    pane_->send_keys(burst);
    expected.push_back("key 122");
    expect_shown(expected);

    pane_->send_keys({"Escape"});
    expected.insert(expected.end(), {"esc", "status 0", "finished"});
    expect_shown(expected);
    expect_mode_restored();
}

struct WayOut {
    const char *name;
    const char *mode;  // the probe's argument
    int signal;        // 0: the ESC key
    const char *status;
};

class TerminalWayOut : public TerminalConsole, public ::testing::WithParamInterface<WayOut> {};

TEST_P(TerminalWayOut, ModeIsRestored) {
    const WayOut &w = GetParam();
    const pid_t pid = start(w.mode);
    ASSERT_GT(pid, 0);
    // One key shows that raw mode is on: no echo, no Enter needed.
    pane_->send_keys({"a"});
    ASSERT_TRUE(expect_shown({"key 97"}));
    if (w.signal != 0) {
        ASSERT_EQ(kill(pid, w.signal), 0);
    } else {
        pane_->send_keys({"Escape"});
    }
    std::vector<std::string> expected = {"key 97"};
    if (w.signal == 0) {
        expected.push_back("esc");
    }
    expected.insert(expected.end(), {w.status, "finished"});
    expect_shown(expected);
    expect_mode_restored();
}

// Keys typed while they are held (before the console starts) are not echoed by the
// terminal and come once the console reads keys, in order; the mode comes back as it was.
TEST_F(TerminalConsole, HeldKeysAreNotEchoedAndComeLater) {
    ASSERT_EQ(start("hold", "holding"), 0);
    pane_->send_keys({"a", "b", "Enter"});
    std::vector<std::string> before_console;
    ASSERT_TRUE(pane_->wait_until([&](const std::vector<std::string> &lines) {
        before_console.clear();
        for (const std::string &l : lines) {
            if (l.rfind("ready ", 0) == 0) {
                return true;
            }
            before_console.push_back(l);
        }
        return false;
    }));
    EXPECT_EQ(before_console, std::vector<std::string>{"holding"})
        << "the terminal echoed keys while they were held";
    ASSERT_TRUE(expect_shown({"key 97", "key 98", "key 13"}));
    pane_->send_keys({"Escape"});
    expect_shown({"key 97", "key 98", "key 13", "esc", "status 0", "finished"});
    expect_mode_restored();
}

// A run that fails while keys are held (no console) gives the terminal back as it was.
TEST_F(TerminalConsole, HeldKeysModeIsRestoredWithoutAConsole) {
    ASSERT_EQ(start("hold-fail", "holding"), 0);
    ASSERT_TRUE(pane_->wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    EXPECT_EQ(pane_->lines(), (std::vector<std::string>{"holding", "status 1", "finished"}));
    expect_mode_restored();
}

INSTANTIATE_TEST_SUITE_P(
    Console, TerminalWayOut,
    ::testing::Values(WayOut{"EscThenConsoleEnd", "end", 0, "status 0"},
                      WayOut{"EscThenExitOnly", "exit", 0, "status 0"},
                      // The shell's status 128 + n shows the probe died of signal n.
                      WayOut{"Sigterm", "end", SIGTERM, "status 143"},
                      WayOut{"Sigint", "end", SIGINT, "status 130"},
                      WayOut{"Sighup", "end", SIGHUP, "status 129"}),
    testsupport::CaseName());

// The probe on a pseudo-terminal of the test's own, so that bytes can be written with
// exact timing and the terminal's mode read while the probe runs.
class PtyConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        pid_ = consoletest::spawn(KEYBOARD_PROBE, {}, slave_, slave_, true);
        ASSERT_GT(pid_, 0);
        reader_ = std::make_unique<consoletest::OutputReader>(master_);
        ASSERT_TRUE(reader_->wait_for(
            [](const std::string &t) { return consoletest::ready_pid(t) > 0; }, kDeadlineMs));
    }

    void TearDown() override {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }

    void type(const std::string &bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits for the probe to end; its exit status, or -1 when it did not end in time.
    int wait_exit() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            reader_->read_for(20);
        }
        pid_ = -1;
        reader_->read_for(50);  // what it printed last
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> after_ready() {
        std::vector<std::string> lines = console_lines(reader_->text());
        if (!lines.empty()) {
            lines.erase(lines.begin());
        }
        return lines;
    }

    void expect_mode_restored() {
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_EQ(after.c_cflag, before_.c_cflag);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        for (int i = 0; i < NCCS; ++i) {
            EXPECT_EQ(after.c_cc[i], before_.c_cc[i]) << "c_cc[" << i << "]";
        }
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    termios before_{};
    std::unique_ptr<consoletest::OutputReader> reader_;
};

TEST_F(PtyConsole, RawModeWhileRunning) {
    termios running{};
    ASSERT_EQ(tcgetattr(slave_, &running), 0);
    // The pseudo-terminal starts in the usual line mode; these are the flags that change.
    for (tcflag_t flag : std::initializer_list<tcflag_t>{ECHO, ICANON, ISIG}) {
        EXPECT_NE(before_.c_lflag & flag, 0u);
        EXPECT_EQ(running.c_lflag & flag, 0u) << "c_lflag " << flag;
    }
    for (tcflag_t flag : std::initializer_list<tcflag_t>{IXON, ICRNL}) {
        EXPECT_NE(before_.c_iflag & flag, 0u);
        EXPECT_EQ(running.c_iflag & flag, 0u) << "c_iflag " << flag;
    }
    EXPECT_EQ(running.c_oflag, before_.c_oflag);
    EXPECT_EQ(running.c_cflag, before_.c_cflag);

    // No echo: the master reads back only what the probe prints, lines ending in CR LF.
    type("q\r");
    ASSERT_TRUE(reader_->wait_for(
        [](const std::string &t) { return consoletest::has_line(t, "key 13"); }, kDeadlineMs));
    type("\x1b");
    EXPECT_EQ(wait_exit(), 0);
    const std::string &text = reader_->text();
    EXPECT_EQ(text.substr(text.find("\r\n") + 2), "key 113\r\nkey 13\r\nesc\r\n");
    expect_mode_restored();
}

struct Chunk {
    std::string bytes;
    int pause_ms;  // before the next chunk
};

struct TimingCase {
    const char *name;
    std::vector<Chunk> chunks;
    std::vector<std::string> expected;  // after "ready"
};

class PtyEscTiming : public PtyConsole, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(PtyEscTiming, EscIsToldApartByTiming) {
    const TimingCase &c = GetParam();
    for (const Chunk &chunk : c.chunks) {
        type(chunk.bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(chunk.pause_ms));
    }
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(after_ready(), c.expected);
    expect_mode_restored();
}

// Pauses of 5 ms stay well inside the 50 ms a sequence may take; 300 ms are well beyond.
INSTANTIATE_TEST_SUITE_P(
    Console, PtyEscTiming,
    ::testing::Values(
        TimingCase{"LoneEsc", {{"\x1b", 0}}, {"esc"}},
        TimingCase{"KeyAndEscInOneWrite", {{"a\x1b", 0}}, {"key 97", "esc"}},
        // ESC pressed twice before the console looked: the first press ends it.
        TimingCase{"EscTwiceInOneWrite", {{"\x1b\x1b", 0}}, {"esc"}},
        TimingCase{"EscTwiceThenAKeyInOneWrite", {{"\x1b\x1bq", 0}}, {"esc"}},
        TimingCase{"CsiSplitAcrossWrites",
                   {{"\x1b", 5}, {"[1", 5}, {"5~", 0}, {"z\x1b", 0}},
                   {"key 122", "esc"}},
        TimingCase{"Ss3SplitAfterItsO", {{"\x1bO", 5}, {"P", 0}, {"z\x1b", 0}}, {"key 122", "esc"}},
        // The broken-off sequence is dropped; the letter after the pause is a key, not
        // the sequence's final byte.
        TimingCase{
            "BrokenOffSequenceIsDropped", {{"\x1b[12", 300}, {"z\x1b", 0}}, {"key 122", "esc"}},
        TimingCase{"EscBeforeASequence", {{"\x1b\x1b[A", 0}, {"z\x1b", 0}}, {"key 122", "esc"}},
        TimingCase{"ControlByteEndsAMalformedSequence",
                   {{"\x1b[1\x03", 100}, {"\x1b", 0}},
                   {"key 3", "esc"}}),
    testsupport::CaseName());

}  // namespace
