// The status line on its own, on virtual time with standard error as a fake terminal: what
// it draws, that it is gone before anything is written to standard output, its pace, its
// width, and that it writes nothing at all when standard error is not a terminal.
#include "status/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/output.h"
#include "platform/clock.h"
#include "tests/fakes/fake_terminal.h"
#include "tests/fakes/fake_time.h"

namespace {

using Texts = std::vector<std::string>;

class StatusLine : public testing::Test {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_terminal::reset(true, 80);
        status_line::begin();
    }
    void TearDown() override {
        status_line::end();
        fake_terminal::reset(false);
    }
};

TEST_F(StatusLine, IsClearedBeforeTheNextOutput) {
    status_line::show("Waiting for %s", "the board");
    EXPECT_EQ(fake_terminal::current_line(), "Waiting for the board");
    testing::internal::CaptureStdout();
    out_printf("OpenUSB() OK!\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "OpenUSB() OK!\n") << "standard output carries nothing of the line";
    EXPECT_EQ(fake_terminal::current_line(), "");
    // A shorter text replaces a longer one whole.
    status_line::show("a much longer text than the next one");
    platform::sleep_ms(100);
    status_line::show("short");
    EXPECT_EQ(fake_terminal::current_line(), "short");
    status_line::end();
    EXPECT_EQ(fake_terminal::current_line(), "");
    EXPECT_EQ(fake_terminal::shown(),
              (Texts{"Waiting for the board", "a much longer text than the next one", "short"}));
}

// Standard output reaching the terminal through another program (`| tee`): its lines come
// later than they were written, so the line waits for a quiet moment before it is drawn.
TEST_F(StatusLine, WaitsForTheTranscriptToBeQuietWhenItGoesElsewhere) {
    status_line::end();
    fake_terminal::reset(true, 80);
    fake_terminal::set_stdout_on_terminal(false);
    status_line::begin();
    status_line::show("Waiting for the board");
    EXPECT_EQ(fake_terminal::current_line(), "Waiting for the board");
    testing::internal::CaptureStdout();
    out_printf("Open COM7 OK.\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake_terminal::current_line(), "") << "erased before the write";
    status_line::show("Waiting for the boot ROM");
    platform::sleep_ms(250);
    status_line::countdown("Waiting for the boot ROM", fake_time::now() + 5000);
    EXPECT_EQ(fake_terminal::current_line(), "") << "drawn while tee may still be writing";
    platform::sleep_ms(100);
    status_line::countdown("Waiting for the boot ROM", fake_time::now() + 5000);
    EXPECT_EQ(fake_terminal::current_line(), "Waiting for the boot ROM: 5 s left");
    EXPECT_EQ(fake_terminal::shown(),
              (Texts{"Waiting for the board", "Waiting for the boot ROM: 5 s left"}));
}

TEST_F(StatusLine, IsDrawnAtOnceAfterOutputOnItsOwnTerminal) {
    testing::internal::CaptureStdout();
    out_printf("Open COM7 OK.\n");
    testing::internal::GetCapturedStdout();
    status_line::show("Waiting for the boot ROM");
    EXPECT_EQ(fake_terminal::current_line(), "Waiting for the boot ROM");
}

TEST_F(StatusLine, SleepCountsDownTheSecondsAndEndsCleared) {
    const uint64_t before = fake_time::now();
    status_line::sleep_ms(3000, "Waiting for the started image");
    EXPECT_EQ(fake_time::now() - before, 3000u) << "the same total as one sleep";
    EXPECT_EQ(fake_terminal::shown(), (Texts{"Waiting for the started image: 3 s left",
                                             "Waiting for the started image: 2 s left",
                                             "Waiting for the started image: 1 s left"}));
    EXPECT_EQ(fake_terminal::current_line(), "");
}

TEST_F(StatusLine, DownloadShowsBytesPercentRateAndTimeLeft) {
    status_line::download_begin(100000);
    platform::sleep_ms(1000);
    status_line::download_moved(25000);
    platform::sleep_ms(1000);
    status_line::download_moved(50000);
    status_line::download_moved(50100);  // same percent, at once: not drawn
    status_line::download_end();
    EXPECT_EQ(fake_terminal::shown(),
              (Texts{"Downloading the image: 0 of 100000 bytes (0%)",
                     "Downloading the image: 25000 of 100000 bytes (25%), 24.4 KiB/s, 3 s left",
                     "Downloading the image: 50000 of 100000 bytes (50%), 24.4 KiB/s, 2 s left"}));
    EXPECT_EQ(fake_terminal::current_line(), "");
    // Progress outside a download (a command packet's write) shows nothing.
    status_line::download_moved(16);
    EXPECT_EQ(fake_terminal::shown().size(), 3u);
}

TEST_F(StatusLine, FastChangesAreDrawnAtMostEveryTenthOfASecond) {
    status_line::show("try 1");
    status_line::show("try 2");
    platform::sleep_ms(99);
    status_line::show("try 3");
    platform::sleep_ms(1);
    status_line::show("try 4");
    status_line::show("try 4");  // unchanged: not drawn again
    EXPECT_EQ(fake_terminal::shown(), (Texts{"try 1", "try 4"}));
    // A new percent of a download is drawn at once, however fast it comes.
    status_line::download_begin(300);
    status_line::download_moved(3);
    status_line::download_moved(6);
    EXPECT_EQ(fake_terminal::shown().back(), "Downloading the image: 6 of 300 bytes (2%)");
}

TEST_F(StatusLine, NeverWiderThanTheTerminal) {
    for (int columns : {20, 1, 0}) {
        SCOPED_TRACE(columns);
        status_line::end();
        fake_terminal::reset(true, columns);
        status_line::begin();
        const std::string text(200, 'x');
        status_line::show("%s", text.c_str());
        // One column is kept free so the line never wraps; an unknown width counts as 80.
        const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 79u;
        EXPECT_EQ(fake_terminal::current_line(), text.substr(0, room));
    }
}

TEST(StatusLineOff, NothingIsWrittenWhenStandardErrorIsNoTerminal) {
    fake_time::reset();
    fake_terminal::reset(false);
    status_line::begin();
    EXPECT_FALSE(status_line::active());
    const uint64_t before = fake_time::now();
    status_line::show("Waiting");
    status_line::countdown("Waiting", fake_time::now() + 5000);
    status_line::sleep_ms(2500, "Starting the image");
    status_line::download_begin(1000);
    status_line::download_moved(500);
    status_line::download_end();
    testing::internal::CaptureStdout();
    out_printf("line\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line\n");
    status_line::end();
    EXPECT_EQ(fake_time::now() - before, 2500u) << "the sleep still sleeps";
    EXPECT_EQ(fake_terminal::written(), "");
}

}  // namespace
