// The console watch of -until, -fail-on and -timeout across reads.
#include "app/console_watch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using Verdict = ConsoleWatch::Verdict;

// One row of the table: the two texts to look for, and the console output cut into reads exactly
// as the watch gets it.
struct WatchCase {
    const char *name;
    std::string until;
    std::string fail_on;
    std::vector<std::string> reads;
    Verdict verdict;  // of the last read
    size_t at_read;   // the read (from 0) that gave the verdict; reads.size() for none
};

// Found by googletest through the argument's type; without it a failing case would be shown as a
// dump of the struct's bytes.
void PrintTo(const WatchCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchReads : public testing::TestWithParam<WatchCase> {};

TEST_P(WatchReads, VerdictComesWithTheReadThatCompletesTheText) {
    const WatchCase &c = GetParam();
    // The two zeros are no time limit and a start at 0 ms, so only the texts can give a verdict
    // here.
    ConsoleWatch watch(c.until, c.fail_on, 0, 0);
    // Starts at the value the table uses for "no verdict", so a case that never matches needs no
    // branch of its own.
    size_t at = c.reads.size();
    Verdict verdict = Verdict::none;
    // Stops at the first verdict, so later reads are not fed: in NearMissesDoNotMatch "DON" and
    // "E" complete the text at read 1 and "DONx" stays unused.
    for (size_t i = 0; i < c.reads.size() && verdict == Verdict::none; ++i) {
        verdict =
            watch.feed(reinterpret_cast<const uint8_t *>(c.reads[i].data()), c.reads[i].size());
        if (verdict != Verdict::none)
            at = i;
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(at, c.at_read);
}

// A match must be contiguous across reads. The empty read in FailSplit does not break "FA" + "IL",
// while the eight x in the last case part "A" from "BC". In RepeatedPrefix, "aaa" + "ab" needs the
// watch to keep "aa" as a possible start after a third "a". When one read holds both texts, the
// one completed first decides.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchReads,
    testing::Values(
        WatchCase{"WholeInOneRead", "DONE", "", {"test DONE\n"}, Verdict::until_seen, 0},
        WatchCase{"SplitOverTwoReads", "DONE", "", {"..DO", "NE.."}, Verdict::until_seen, 1},
        WatchCase{"OneByteAReport", "PASS", "FAIL", {"P", "A", "S", "S"}, Verdict::until_seen, 3},
        WatchCase{"FailSplit", "PASS", "FAIL", {"xxFA", "", "IL"}, Verdict::fail_on_seen, 2},
        WatchCase{"EarlierCompletionWins", "PASS", "FAIL", {"FAIL PASS"}, Verdict::fail_on_seen, 0},
        WatchCase{"UntilFirstInTheRead", "PASS", "FAIL", {"PASS FAIL"}, Verdict::until_seen, 0},
        WatchCase{"ZeroBytesAreOrdinary",
                  std::string("a\0b", 3),
                  "",
                  {"xa", std::string("\0b", 2)},
                  Verdict::until_seen,
                  1},
        WatchCase{"NearMissesDoNotMatch", "DONE", "", {"DON", "E", "DONx"}, Verdict::until_seen, 1},
        WatchCase{"RepeatedPrefix", "aab", "", {"aaa", "ab"}, Verdict::until_seen, 1},
        WatchCase{"NeverSeen", "DONE", "FAIL", {"DON", "x", "ONE", "FAI"}, Verdict::none, 4},
        WatchCase{
            "TailOlderThanTheTextIsGone", "ABC", "", {"A", "xxxxxxxx", "BC"}, Verdict::none, 3}));

TEST(ConsoleWatch, TimeLimitCountsFromTheStart) {
    // A limit of 2 s from a start at 1000 ms ends at 1000 + 2 * 1000 = 3000, and that millisecond
    // already counts as timed out.
    ConsoleWatch watch("", "", 2, 1000);
    EXPECT_EQ(watch.check_time(2999), Verdict::none);
    EXPECT_EQ(watch.check_time(3000), Verdict::timed_out);
    // A limit of 0 means none: a whole day (86400000 ms) after the start there is still no
    // verdict.
    ConsoleWatch no_limit("DONE", "", 0, 1000);
    EXPECT_EQ(no_limit.check_time(1000 + 86400000), Verdict::none);
}

TEST(ConsoleWatch, ExitStatusOfEachVerdict) {
    EXPECT_EQ(console_watch_status(Verdict::until_seen), 0);
    EXPECT_EQ(console_watch_status(Verdict::fail_on_seen), 1);
    EXPECT_EQ(console_watch_status(Verdict::timed_out), 2);
}

}  // namespace
