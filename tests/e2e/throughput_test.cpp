// Serial console throughput: a board of the test's own plays the ROM on a pseudo-terminal
// for the built corvell, and once the console runs sends 200 KiB in bursts of assorted
// sizes, every byte value included (zero bytes too). All of it must reach corvell's
// standard output in order, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "sim/board.h"
#include "sim/pty_transport.h"
#include "support/process.h"

namespace e2e {
namespace {

constexpr size_t kPayloadSize = 200 * 1024;
const std::string kConsoleLine = "Running BOOT DEBUG., press \"ESC\" key to exit.\n";

// Every byte value, in runs and scattered, with stretches of zeros and of the bytes a
// terminal line would act on (XON/XOFF, CR, LF, ESC, 0xFF).
std::vector<uint8_t> make_payload() {
    std::vector<uint8_t> payload;
    payload.reserve(kPayloadSize);
    uint32_t state = 12345;
    while (payload.size() < kPayloadSize) {
        const size_t block = payload.size() / 1024;
        if (block % 16 == 3) {
            payload.insert(payload.end(), 300, 0x00);
        } else if (block % 16 == 7) {
            for (int i = 0; i < 256; ++i)
                payload.push_back(static_cast<uint8_t>(i));
        } else if (block % 16 == 11) {
            for (uint8_t b : std::initializer_list<uint8_t>{0x11, 0x13, 0x0D, 0x0A, 0x1B, 0xFF,
                                                            0x00, 0x03, 0x7F, 0x04}) {
                payload.insert(payload.end(), 20, b);
            }
        } else {
            for (int i = 0; i < 512; ++i) {
                state = state * 1103515245u + 12345u;
                payload.push_back(static_cast<uint8_t>(state >> 16));
            }
        }
    }
    payload.resize(kPayloadSize);
    return payload;
}

TEST(SerialConsoleThroughput, EveryByteOfTheBurstsReachesStandardOutput) {
    testsupport::ScratchDir scratch;
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB);
    ASSERT_TRUE(write_file(scratch.file("boot--info-test-kelb.bin"),
                           std::string(image.begin(), image.end())));
    ASSERT_TRUE(write_file(scratch.file("ddr.inc"), sim::make_sample_script(TARGET_KELB)));

    sim::BoardConfig config;
    config.kind = TARGET_KELB;
    config.link = sim::Link::serial;
    sim::Board board(config);
    sim::PtyTransport transport(&board, scratch.path(), "COM8");
    std::string error;
    ASSERT_TRUE(transport.start(&error)) << error;

    LiveProcess corvell(CORVELL_BINARY, {"-t", "kelb", "-df", "ddr.inc", "-com", "8"},
                        scratch.path(), {"CORVELL_PORT_DIR=" + scratch.path()});
    ASSERT_TRUE(corvell.started());
    ASSERT_TRUE(corvell.wait_stdout(
        [](const std::string &out) { return out.find(kConsoleLine) != std::string::npos; }, 60000))
        << "no console: " << corvell.out();
    const std::string banner = board.banner();
    const size_t console_at = corvell.out().find(kConsoleLine) + kConsoleLine.size();
    ASSERT_TRUE(corvell.wait_stdout(
        [&](const std::string &out) { return out.size() >= console_at + banner.size(); }, 10000));

    // Bursts of sizes around the console's buffer and the line's queue, with pauses so
    // that the console sees them one by one while it runs.
    const std::vector<uint8_t> payload = make_payload();
    const size_t sizes[] = {1, 7, 512, 4095, 4096, 4097, 8191, 8192, 8193, 16384, 30000, 2};
    size_t sent = 0;
    for (size_t i = 0; sent < payload.size(); ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], payload.size() - sent);
        transport.inject(payload.data() + sent, n);
        sent += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }

    const size_t total = console_at + banner.size() + payload.size();
    EXPECT_TRUE(
        corvell.wait_stdout([&](const std::string &out) { return out.size() >= total; }, 60000))
        << corvell.out().size() - console_at << " of " << total - console_at << " bytes came";
    ASSERT_TRUE(corvell.send("\x1b"));
    EXPECT_EQ(corvell.wait_exit(15000), 0);
    transport.stop();

    std::vector<uint8_t> want(banner.begin(), banner.end());
    want.insert(want.end(), payload.begin(), payload.end());
    const std::string &out = corvell.out();
    const std::vector<uint8_t> got(out.begin() + static_cast<std::ptrdiff_t>(console_at),
                                   out.end());
    EXPECT_EQ(first_difference(got, want), "");
    EXPECT_EQ(corvell.err(), "");
}

}  // namespace
}  // namespace e2e
