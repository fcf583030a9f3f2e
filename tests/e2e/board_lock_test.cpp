// One board, one run: two corvell runs side by side on one emulated USB board (bulk and
// HID). The first holds the board from its open to its end, across the reconnect gap; the
// second says who holds it and fails, or with -wait-board waits for the lock, and never
// writes to the board meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

constexpr int kRunTimeoutMs = 90000;

struct HeldCase {
    const char *name;
    Link link;
    const char *failed_line;  // the second run's first line when it did not get the board
    const char *opened_line;  // its first line when it did
};

const HeldCase kBulk = {"UsbBulk", Link::usb_bulk,
                        "OpenUSB() failed! Please make sure board connected and in serial "
                        "download mode.",
                        "OpenUSB() OK!"};
const HeldCase kHid = {"Hid", Link::hid,
                       "Open KELV device failed! Please make sure board connected and in serial "
                       "download mode.",
                       "KELV3 opened."};

// Two runs under one corvell-sim: the first takes the test's standard input (its ESC),
// the second starts once `second_after` holds (a shell condition) and takes none.
class TwoRuns : public LinkRunFixture, public ::testing::WithParamInterface<HeldCase> {
  protected:
    void start_two(const std::vector<std::string> &sim_more, const std::string &second_after,
                   const std::vector<std::string> &second_more) {
        const LinkSetup setup = link_setup(GetParam().link, dir());
        ASSERT_NO_FATAL_FAILURE(prepare(setup));
        std::vector<std::string> sim_args = setup.sim_args;
        sim_args.insert(sim_args.end(), sim_more.begin(), sim_more.end());
        sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
        const std::vector<std::string> second = with(setup.corvell_args, second_more);
        std::string script =
            "exec 3<&0; \"$0\" \"$@\" <&3 >first.out 2>first.err & echo $! >first.pid; "
            "until " +
            second_after +
            "; do sleep 0.1; done; "
            // Side by side under the emulated bus, the second needs descriptor numbers of
            // its own (corvell-sim --help).
            "\"$0\"";
        for (const std::string &arg : second) {
            script += " '" + arg + "'";
        }
        script +=
            " 7</dev/null 8</dev/null 9</dev/null </dev/null >second.out 2>second.err; "
            "echo $? >second.rc; cat \"$CORVELL_LOCK_DIR\"/corvell-usb-1-1.lock >lock.txt; "
            "wait $(cat first.pid); echo $? >first.rc";
        sim_args.insert(sim_args.end(), {"--", "/bin/sh", "-c", script, CORVELL_BINARY});
        sim_args.insert(sim_args.end(), setup.corvell_args.begin(), setup.corvell_args.end());
        run_ = std::make_unique<LiveProcess>(CORVELL_SIM_BINARY, sim_args, dir());
        ASSERT_TRUE(run_->started());
    }

    // Waits until `name` is in the scratch folder.
    bool wait_for_file(const std::string &name, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            if (::access(scratch_.file(name).c_str(), F_OK) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string first_pid() {
        std::string pid = read_file(scratch_.file("first.pid"));
        while (!pid.empty() && pid.back() == '\n') {
            pid.pop_back();
        }
        return pid;
    }

    std::vector<std::string> second_lines() {
        return lines_of(read_file(scratch_.file("second.out")), LineFeed::dropped);
    }

    // The line of a board the first run holds.
    std::string busy_line() {
        return "The board at bus path 1-1 is busy: held by corvell (pid " + first_pid() +
               "). Wait for that run to end (-wait-board waits for it), or name another board "
               "with -usb-path.";
    }

    // The board took one run's exchange only: one security query, one start, one greeting,
    // and nothing that fitted no exchange (a query sent to the started image lands there).
    void expect_one_run_on_the_board() {
        const sim::BoardRecord r = board_run().record;
        int queries = 0;
        for (const std::string &command : commands_hex(r)) {
            queries += command.rfind("0505", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(queries, 1) << "security queries the board received";
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.greeted);
        EXPECT_TRUE(r.unexpected.empty()) << "the board received what fitted no exchange";
        EXPECT_TRUE(r.console_keys.empty());
    }
};

const char kFirstInConsole[] = "grep -q 'Running BOOT DEBUG' first.out 2>/dev/null";

// The first run is in its console; the second fails at once, naming it.
TEST_P(TwoRuns, SecondRunOnAHeldBoardSaysWhoHoldsItAndWritesNothing) {
    if (skip_without_usb(GetParam().link))
        GTEST_SKIP() << "corvell-sim has no USB emulation";
    ASSERT_NO_FATAL_FAILURE(start_two({}, kFirstInConsole, {}));
    ASSERT_TRUE(wait_for_file("second.rc", kRunTimeoutMs)) << run_->err();
    EXPECT_EQ(read_file(scratch_.file("second.rc")), "255\n");
    EXPECT_EQ(second_lines(), (std::vector<std::string>{GetParam().failed_line, busy_line()}))
        << read_file(scratch_.file("second.err"));
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();
    EXPECT_EQ(read_file(scratch_.file("first.rc")), "0\n");
    expect_one_run_on_the_board();
}

// The second starts while the first's image is off the bus (a long reconnect gap) and waits
// with -wait-board: the image comes back to the first run, and the second's time runs out
// while the first holds the board.
TEST_P(TwoRuns, SecondRunInTheReconnectGapLeavesTheImageToTheFirst) {
    if (skip_without_usb(GetParam().link))
        GTEST_SKIP() << "corvell-sim has no USB emulation";
    ASSERT_NO_FATAL_FAILURE(start_two({"--replug-delay-ms", "3000"},
                                      "grep -q 'download Image' first.out 2>/dev/null",
                                      {"-wait-board", "8"}));
    ASSERT_TRUE(wait_for_file("second.rc", kRunTimeoutMs)) << run_->err();
    EXPECT_EQ(read_file(scratch_.file("second.rc")), "255\n");
    EXPECT_EQ(second_lines(), (std::vector<std::string>{GetParam().failed_line, busy_line()}))
        << read_file(scratch_.file("second.err"));
    // The first run reached its console on the image it started.
    const std::string first = read_file(scratch_.file("first.out"));
    EXPECT_NE(first.find(kConsoleLine), std::string::npos) << first;
    ASSERT_TRUE(run_->send("\x1b"));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err();
    EXPECT_EQ(read_file(scratch_.file("first.rc")), "0\n");
    expect_one_run_on_the_board();
}

// With -wait-board the second waits as long as the first holds the board, and opens it
// once the first has ended: here by SIGKILL, which leaves the lock file behind but not
// its lock.
TEST_P(TwoRuns, SecondRunWaitsUntilTheFirstHasEnded) {
    if (skip_without_usb(GetParam().link))
        GTEST_SKIP() << "corvell-sim has no USB emulation";
    ASSERT_NO_FATAL_FAILURE(start_two({}, kFirstInConsole, {"-wait-board", "60"}));
    ASSERT_TRUE(wait_for_file("second.out", kRunTimeoutMs)) << run_->err();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(read_file(scratch_.file("second.out")), "") << "the second run went on";
    EXPECT_FALSE(wait_for_file("second.rc", 0)) << "the second run gave up";
    ASSERT_EQ(::kill(std::stoi(first_pid()), SIGKILL), 0);
    // The board still runs the first run's image: what the second does there is not this
    // test's matter, only that it got the board.
    ASSERT_TRUE(wait_for_file("second.rc", kRunTimeoutMs)) << run_->err();
    const std::vector<std::string> lines = second_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), GetParam().opened_line);
    EXPECT_NE(run_->wait_exit(kRunTimeoutMs), -1) << run_->err();
    // The file the first run left was taken over: the second's pid and name are in it.
    const std::string holder = read_file(scratch_.file("lock.txt"));
    EXPECT_EQ(holder.rfind(first_pid() + " ", 0), std::string::npos) << holder;
    EXPECT_NE(holder.find(" corvell\n"), std::string::npos) << holder;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, TwoRuns, ::testing::Values(kBulk, kHid),
                         testsupport::CaseName());

}  // namespace
}  // namespace e2e
