// The console keyboard when standard input is no terminal: every byte of a pipe or file is
// a key, ESC (27) included and taken literally since there is no timing to tell it from a
// sequence, and at the end of input no key comes any more while the console goes on idling
// without spinning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

using testsupport::PrintTo;

using consoletest::console_lines;

std::vector<std::string> key_lines(const std::string &bytes) {
    std::vector<std::string> lines;
    for (char b : bytes) {
        lines.push_back("key " + std::to_string(static_cast<unsigned char>(b)));
    }
    return lines;
}

// The probe's lines after its "ready" line.
std::vector<std::string> after_ready(const std::string &out) {
    std::vector<std::string> lines = console_lines(out);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
        EXPECT_EQ(lines.front().rfind("ready ", 0), 0u) << lines.front();
        lines.erase(lines.begin());
    }
    return lines;
}

struct PipeCase {
    const char *name;
    std::string input;
    std::vector<std::string> expected;  // after "ready"
};

std::string every_byte_but_esc() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        if (b != 27) {
            bytes += static_cast<char>(b);
        }
    }
    return bytes;
}

std::vector<std::string> with_esc(std::vector<std::string> lines) {
    lines.push_back("esc");
    return lines;
}

class PipeInput : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipeInput, EveryByteIsAKeyAndEscEnds) {
    const PipeCase &c = GetParam();
    testsupport::ProcessOptions options;
    options.input = c.input;
    options.timeout_seconds = 20;
    const auto r = testsupport::run_process(KEYBOARD_PROBE, {}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(after_ready(r.out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Console, PipeInput,
    ::testing::Values(PipeCase{"EveryByteValueThenEsc", every_byte_but_esc() + "\x1b",
                               with_esc(key_lines(every_byte_but_esc()))},
                      // What a terminal would send for an arrow key: here the ESC is the ESC key.
                      PipeCase{"EscFollowedByMoreBytes", std::string("a\0b\x1b[Azz", 8),
                               with_esc(key_lines(std::string("a\0b", 3)))},
                      PipeCase{"MultiByteCharacterByteByByte", "\xc3\xa9\xe2\x82\xac\x1b",
                               with_esc(key_lines("\xc3\xa9\xe2\x82\xac"))}),
    testsupport::CaseName());

// End of input: the probe is started on a standard input that ends after `keys`, shows
// them, then keeps running without further keys and without using the processor, until a
// signal ends it.
enum class Source { kPipeClosedLater, kFile, kDevNull };

struct EndCase {
    const char *name;
    Source source;
    std::string keys;
};

class EndOfInput : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfInput, NoMoreKeysAndNoSpinning) {
    const EndCase &c = GetParam();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int in_read = -1, in_write = -1;
    testsupport::ScratchDir scratch;
    switch (c.source) {
        case Source::kPipeClosedLater: {
            int in[2];
            ASSERT_EQ(pipe(in), 0);
            in_read = in[0];
            in_write = in[1];
            break;
        }
        case Source::kFile:
            scratch.write("keys", c.keys);
            in_read = open(scratch.file("keys").c_str(), O_RDONLY);
            break;
        case Source::kDevNull:
            in_read = open("/dev/null", O_RDONLY);
            break;
    }
    ASSERT_GE(in_read, 0);
    const pid_t pid = consoletest::spawn(KEYBOARD_PROBE, {}, in_read, out[1], false);
    ASSERT_GT(pid, 0);
    close(in_read);
    close(out[1]);
    consoletest::OutputReader reader(out[0]);
    std::vector<std::string> expected = key_lines(c.keys);
    auto shows_all = [&](const std::string &text) {
        return console_lines(text).size() >= expected.size() + 1;
    };

    if (in_write >= 0) {
        // Keys while the pipe is open and idle, then more, then its end.
        const std::string first = c.keys.substr(0, 1), rest = c.keys.substr(1);
        ASSERT_EQ(write(in_write, first.data(), first.size()), 1);
        EXPECT_TRUE(reader.wait_for(
            [](const std::string &t) { return console_lines(t).size() >= 2; }, 10000));
        reader.read_for(200);
        ASSERT_EQ(write(in_write, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        close(in_write);
    }
    EXPECT_TRUE(reader.wait_for(shows_all, 10000)) << reader.text();

    // Well past the end of input: nothing more shows, and the idle loop sleeps.
    reader.read_for(300);
    const double cpu_before = consoletest::cpu_seconds(pid);
    reader.read_for(1000);
    const double cpu_used = consoletest::cpu_seconds(pid) - cpu_before;
    EXPECT_LT(cpu_used, 0.25);
    EXPECT_EQ(after_ready(reader.text()), expected);

    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the probe ended on its own";
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    close(out[0]);
}

INSTANTIATE_TEST_SUITE_P(Console, EndOfInput,
                         ::testing::Values(EndCase{"PipeClosedByWriter", Source::kPipeClosedLater,
                                                   "abc"},
                                           EndCase{"RegularFile", Source::kFile, "xy\n"},
                                           EndCase{"DevNull", Source::kDevNull, ""}),
                         testsupport::CaseName());

}  // namespace
