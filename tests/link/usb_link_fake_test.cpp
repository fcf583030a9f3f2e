// The USB bulk link and its dispatch over the in-process USB kit, on virtual time: the
// attach wait, which devices are taken, the pipe check, transfers after an unplug, the
// read pieces, and the ROM exchanges with a board model. The kit's notification thread
// is real, so these tests also serve the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/shared_types.h"
#include "link/device.h"
#include "link/usb.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "rom/rom_cmd.h"
#include "rom/rom_ops.h"
#include "sim/board.h"
#include "support/link_fixture.h"
#include "support/named_case.h"
#include "target/target_profile.h"
#include "tests/fakes/fake_time.h"
#include "tests/fakes/fake_usb_kit.h"

namespace {

using testsupport::PrintTo;

using fake_usb_kit::TransferCall;

// The table row that SetUp also selects with SetUSBDeviceIndex, so a device built from these
// identifiers is one that OpenUSB looks for.
const USB_ID &kelb_id() {
    return USB_ID_TABLE[USB_ID_ROW_KELB];
}

// Each test starts with a fresh virtual clock and a fresh fake kit, the bulk link selected, and
// the KELB row as the board to look for. Tests plug devices into the fake, drive the link through
// its public calls, then read the fake's counters and its list of transfers.
class UsbLinkTest : public testsupport::LinkTest {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_usb_kit::reset();
        testsupport::use_link(LinkKind::usb_bulk);
        SetUSBDeviceIndex(USB_ID_ROW_KELB);
        // The attach wait is in seconds and the transfer limit in milliseconds. A test that needs
        // other values sets them again before OpenUSB.
        SetUSBTimeouts(30, 50);
    }
    void TearDown() override {
        // The base teardown has to come first: many tests return with the link still open, and the
        // check after it expects no kit to be active. The fake is reset last, since that check
        // reads its state.
        LinkTest::TearDown();
        EXPECT_EQ(fake_usb_kit::active_kits(), 0) << "a kit was left initialised";
        fake_usb_kit::reset();
    }

    // Sets the identifiers alone. Pipes, interface number and results keep the fake's defaults
    // unless a test changes them before the device is added.
    static fake_usb_kit::DeviceSpec kelb_spec() {
        fake_usb_kit::DeviceSpec spec;
        spec.vendor_id = kelb_id().vendor_id;
        spec.product_id = kelb_id().product_id;
        return spec;
    }

    // A plugged-in device whose transfers the given script answers.
    static int plugged(fake_usb_kit::Script script, fake_usb_kit::DeviceSpec spec = kelb_spec()) {
        // The script argument replaces any script already in the spec. A test that must add a
        // device now and plug it in later sets spec.script itself and calls add and plug
        // separately.
        spec.script = std::move(script);
        const int id = fake_usb_kit::add(spec);
        fake_usb_kit::plug(id);
        return id;
    }

    // Completes each transfer in full. A read is filled with 0x5A, while a write leaves the
    // caller's buffer alone.
    static uint32_t answer_ok(const TransferCall &call, uint8_t *buffer, uint32_t *moved) {
        if (call.direction == platform::USB_KIT_READ) {
            std::memset(buffer, 0x5A, call.length);
        }
        *moved = call.length;
        return platform::USB_KIT_OK;
    }

    // Virtual milliseconds an OpenUSB took, with its result.
    static std::pair<int, uint64_t> timed_open() {
        // The clock is virtual, so the difference is exact and tests compare it for equality, not
        // within a tolerance.
        const uint64_t before = fake_time::now();
        const int result = OpenUSB();
        return {result, fake_time::now() - before};
    }
};

// The attach wait as set, in seconds, and the virtual milliseconds a fruitless open must then
// take.
struct WaitCase {
    const char *name;
    int32_t attach_wait_s;
    uint64_t waited_ms;
};

// UsbLinkTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base. The other parameterised classes here are
// built the same way.
class UsbAttachWait : public UsbLinkTest, public ::testing::WithParamInterface<WaitCase> {};

// With no device plugged in, the open must use up its whole wait, print nothing and give back what
// it took: no kit active, no attach event left in the shared context, and the link not marked
// open.
TEST_P(UsbAttachWait, NoBoardFailsAfterTheWaitWithTheKitStopped) {
    SetUSBTimeouts(GetParam().attach_wait_s, 50);
    testing::internal::CaptureStdout();
    const auto [result, waited] = timed_open();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(waited, GetParam().waited_ms);
    EXPECT_EQ(g_usb_opened, 0);
    EXPECT_EQ(fake_usb_kit::active_kits(), 0);
    EXPECT_EQ(g_usb_attach_ctx.attach_event, nullptr);
}

// Zero and negative settings fall back to 30 seconds, so -4 waits 30000 ms, while a positive 5 is
// taken as it is and waits 5000 ms.
INSTANTIATE_TEST_SUITE_P(Seconds, UsbAttachWait,
                         ::testing::Values(WaitCase{"zero_means_thirty", 0, 30000},
                                           WaitCase{"negative_means_thirty", -4, 30000},
                                           WaitCase{"thirty", 30, 30000},
                                           WaitCase{"five", 5, 5000}),
                         testsupport::CaseName());

// A device plugged in before the open is found without the clock moving. It is accepted once and
// its interface is selected once, so the open does not handle the same arrival twice.
TEST_F(UsbLinkTest, BoardAlreadyPresentOpensWithoutWaiting) {
    const int id = plugged(answer_ok);
    const auto [result, waited] = timed_open();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(waited, 0u);
    EXPECT_EQ(g_usb_opened, 1);
    EXPECT_EQ(fake_usb_kit::accepted(id), 1);
    EXPECT_EQ(fake_usb_kit::set_interface_calls(id), 1);
}

TEST_F(UsbLinkTest, BoardPluggedDuringTheWaitEndsItThen) {
    auto spec = kelb_spec();
    spec.script = answer_ok;
    const int id = fake_usb_kit::add(spec);
    // The plug happens on the virtual clock while OpenUSB is waiting. Nothing has advanced the
    // clock before the open, so the wait measures the same 4200 ms.
    fake_time::schedule(4200, [id] { fake_usb_kit::plug(id); });
    const auto [result, waited] = timed_open();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(waited, 4200u);
}

// The device has the right vendor but the product of another table row. Zero attach calls shows
// that it is filtered out before the link's attach handler runs, and the open still takes its full
// 2 seconds.
TEST_F(UsbLinkTest, OtherBoardsOfTheTableAreNotMatched) {
    auto spec = kelb_spec();
    spec.product_id = USB_ID_TABLE[USB_ID_ROW_KELA].product_id;
    const int kela = plugged(answer_ok, spec);
    SetUSBTimeouts(2, 50);
    EXPECT_EQ(timed_open(), std::make_pair(0, uint64_t{2000}));
    EXPECT_EQ(fake_usb_kit::attach_calls(kela), 0);
}

// This device has the right identifiers but interface number 1, so the attach handler does see it,
// unlike a device with another product. It must decline without selecting the interface and leave
// the wait running until the good device arrives at 7000 ms.
TEST_F(UsbLinkTest, DeviceWhoseActiveInterfaceIsNotZeroIsDeclinedAndTheWaitGoesOn) {
    auto other = kelb_spec();
    other.interface_number = 1;
    const int wrong = plugged(answer_ok, other);
    auto spec = kelb_spec();
    spec.script = answer_ok;
    const int right = fake_usb_kit::add(spec);
    fake_time::schedule(7000, [right] { fake_usb_kit::plug(right); });

    const auto [result, waited] = timed_open();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(waited, 7000u) << "the declined device must not end the wait";
    EXPECT_EQ(fake_usb_kit::attach_calls(wrong), 1);
    EXPECT_EQ(fake_usb_kit::accepted(wrong), 0);
    EXPECT_EQ(fake_usb_kit::set_interface_calls(wrong), 0);
    EXPECT_EQ(fake_usb_kit::accepted(right), 1);
}

TEST_F(UsbLinkTest, SecondMatchingDeviceIsDeclinedWhileOneIsHeld) {
    std::vector<int> served;
    // Makes a script that notes which device served a transfer, then answers as answer_ok does.
    // The list is shared by reference, so it shows the order across both devices.
    auto serve_as = [&served](int who) {
        return [&served, who](const TransferCall &call, uint8_t *buffer, uint32_t *moved) {
            served.push_back(who);
            return answer_ok(call, buffer, moved);
        };
    };
    const int first = plugged(serve_as(1));
    ASSERT_EQ(OpenUSB(), 1);
    // Plugged in while the link is open: the handler is called for it and must decline. The write
    // afterwards is served by device 1, which shows that the held device was not replaced.
    const int second = plugged(serve_as(2));
    EXPECT_EQ(fake_usb_kit::attach_calls(second), 1);
    EXPECT_EQ(fake_usb_kit::accepted(second), 0);
    uint8_t word[4] = {};
    EXPECT_EQ(WriteUSB(sizeof word, word, 50), 1);
    EXPECT_EQ(served, std::vector<int>{1});
    EXPECT_EQ(fake_usb_kit::accepted(first), 1);
}

// A device that matches but cannot have its interface selected ends the open with a failure at 0
// ms, unlike a declined device, which leaves the wait running.
TEST_F(UsbLinkTest, FailedInterfaceSelectionEndsOpenAtOnce) {
    auto spec = kelb_spec();
    spec.set_interface_result = platform::USB_KIT_ERROR;
    const int id = plugged(answer_ok, spec);
    testing::internal::CaptureStdout();
    const auto [result, waited] = timed_open();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(waited, 0u);
    EXPECT_EQ(fake_usb_kit::accepted(id), 0);
    EXPECT_EQ(fake_usb_kit::active_kits(), 0);
    // The shared context must not keep a pointer to a device that the failed open has given up.
    EXPECT_EQ(g_usb_attach_ctx.device.load(), nullptr);
}

TEST_F(UsbLinkTest, MissingReadPipeIsReportedAndNoTransferStarts) {
    auto spec = kelb_spec();
    // The link writes to 0x01 and reads from 0x82. Here the IN pipe is 0x81, so the open succeeds
    // and the write works, but a read finds no pipe.
    spec.pipes = {{0x01, platform::USB_KIT_PIPE_BULK, 512},
                  {0x81, platform::USB_KIT_PIPE_BULK, 512}};
    plugged(answer_ok, spec);
    ASSERT_EQ(OpenUSB(), 1);
    uint8_t buffer[16] = {};
    // Two attempts show that the message comes with each failed read, not just the first, and that
    // the link stays usable after it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadDevice(buffer, sizeof buffer), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "The pipe number 0x82 does not exist, please try again.\n");
    }
    EXPECT_TRUE(fake_usb_kit::transfers().empty());
    uint32_t written = 0;
    EXPECT_EQ(WriteDevice(buffer, sizeof buffer, &written), 1);
    EXPECT_EQ(fake_usb_kit::transfers().size(), 1u);
}

TEST_F(UsbLinkTest, PipesBeyondTheEndpointCountDoNotCount) {
    // The read pipe sits in the list, but past the setting's endpoint count.
    auto spec = kelb_spec();
    // The list holds USB_KIT_MAX_PIPES + 1 entries, filled with pipe 0x03. The read pipe replaces
    // the last one, at index USB_KIT_MAX_PIPES, so a search that ran over the whole list would
    // find it and the test would fail.
    spec.pipes.assign(platform::USB_KIT_MAX_PIPES + 1, {0x03, platform::USB_KIT_PIPE_BULK, 512});
    spec.pipes.back() = {0x82, platform::USB_KIT_PIPE_BULK, 512};
    plugged(answer_ok, spec);
    ASSERT_EQ(OpenUSB(), 1);
    uint8_t buffer[4];
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadUSB(sizeof buffer, buffer, 50), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The pipe number 0x82 does not exist, please try again.\n");
}

// After an unplug, reads and writes return 0 without printing and without starting a transfer.
// This differs from a missing pipe on a present device, which is reported.
TEST_F(UsbLinkTest, TransfersAfterUnplugFailSilently) {
    const int id = plugged(answer_ok);
    ASSERT_EQ(OpenUSB(), 1);
    fake_usb_kit::unplug(id);
    uint8_t buffer[4] = {9, 9, 9, 9};
    uint32_t written = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteDevice(buffer, sizeof buffer, &written), 0);
    EXPECT_EQ(ReadDevice(buffer, sizeof buffer), 0);
    EXPECT_EQ(ReadUSB(sizeof buffer, buffer, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fake_usb_kit::transfers().empty());
    EXPECT_EQ(g_usb_opened, 1) << "the link stays nominally open until CloseUSB";
}

// CloseUSB may be called when the link is already closed, both before the first open and after a
// close.
TEST_F(UsbLinkTest, CloseThenOpenStartsAfresh) {
    const int id = plugged(answer_ok);
    CloseUSB();  // closed already: nothing happens
    EXPECT_EQ(fake_usb_kit::active_kits(), 0);
    ASSERT_EQ(OpenUSB(), 1);
    CloseUSB();
    EXPECT_EQ(g_usb_opened, 0);
    EXPECT_EQ(fake_usb_kit::active_kits(), 0);
    CloseUSB();
    ASSERT_EQ(OpenUSB(), 1);
    // Two opens, so two attach calls and two acceptances for the one device, which stayed plugged
    // in throughout: a close must let go of it, or the second open would not take it again.
    EXPECT_EQ(fake_usb_kit::attach_calls(id), 2);
    EXPECT_EQ(fake_usb_kit::accepted(id), 2);
    uint8_t word[4] = {};
    EXPECT_EQ(ReadUSB(sizeof word, word, 50), 1);
}

TEST_F(UsbLinkTest, BoardBackAfterReplugIsTakenByTheNextOpen) {
    const int before = plugged(answer_ok);
    ASSERT_EQ(OpenUSB(), 1);
    fake_usb_kit::unplug(before);
    CloseUSB();
    // The returning board is a new device to the fake, with its own id. It is only added here; the
    // scheduled call plugs it in 1500 ms later, while the next open is waiting.
    const int after = fake_usb_kit::add([] {
        auto spec = kelb_spec();
        spec.script = answer_ok;
        return spec;
    }());
    fake_time::schedule(1500, [after] { fake_usb_kit::plug(after); });
    const auto [result, waited] = timed_open();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(waited, 1500u);
    uint8_t word[4] = {};
    EXPECT_EQ(ReadUSB(sizeof word, word, 50), 1);
}

// The transfer setting in milliseconds, and the limit that each piece of a read must then carry.
struct TimeoutCase {
    const char *name;
    int32_t transfer_timeout;
    uint32_t read_limit;
};

class UsbDispatchTimeouts : public UsbLinkTest,
                            public ::testing::WithParamInterface<TimeoutCase> {};

// ReadDevice cuts 2500 bytes into pieces of at most 1024, giving 1024, 1024 and 452, each with the
// full read limit. WriteDevice sends the same length as one transfer, so four transfers are
// recorded, the write last.
TEST_P(UsbDispatchTimeouts, ReadsInPiecesWithTheSettingWritesWithTheLengthsLimit) {
    SetUSBTimeouts(30, GetParam().transfer_timeout);
    plugged(answer_ok);
    ASSERT_EQ(OpenUSB(), 1);
    std::vector<uint8_t> buffer(2500);
    ASSERT_EQ(ReadDevice(buffer.data(), static_cast<uint32_t>(buffer.size())), 1);
    uint32_t written = 0;
    ASSERT_EQ(WriteDevice(buffer.data(), static_cast<uint32_t>(buffer.size()), &written), 1);
    EXPECT_EQ(written, 2500u);

    const auto calls = fake_usb_kit::transfers();
    ASSERT_EQ(calls.size(), 4u);
    const uint32_t pieces[3] = {1024, 1024, 452};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].pipe, 0x82u);
        EXPECT_EQ(calls[i].direction, platform::USB_KIT_READ);
        EXPECT_EQ(calls[i].length, pieces[i]);
        EXPECT_EQ(calls[i].timeout_ms, GetParam().read_limit);
    }
    EXPECT_EQ(calls[3].pipe, 0x01u);
    EXPECT_EQ(calls[3].direction, platform::USB_KIT_WRITE);
    EXPECT_EQ(calls[3].length, 2500u);
    EXPECT_EQ(calls[3].timeout_ms, static_cast<uint32_t>(usb_write_timeout_ms(2500)))
        << "the write's limit follows its length, not the read setting";
}

// Zero and negative settings give the 30000 ms default. A setting above that default, such as
// 45000, is used as it is and not cut down to it.
INSTANTIATE_TEST_SUITE_P(Settings, UsbDispatchTimeouts,
                         ::testing::Values(TimeoutCase{"fifty", 50, 50},
                                           TimeoutCase{"zero_means_default", 0, 30000},
                                           TimeoutCase{"negative_means_default", -1, 30000},
                                           TimeoutCase{"long", 45000, 45000}),
                         testsupport::CaseName());

// A write's limit: 50 ms, and 2 ms for every whole KiB, so that a full-speed bus (about
// 1 KiB per millisecond) carries any image within half its limit.
TEST(UsbWriteLimit, GrowsWithTheLength) {
    // Up to 512 bytes the limit is 50 ms; from 513 bytes on it is at least 1000 ms. The growth
    // shows once it passes that floor: 475 KiB gives 50 + 950 = 1000, 476 KiB gives 1002, and 1
    // MiB gives 50 + 2048 = 2098. The largest length has 2097151 whole KiB, and its result still
    // fits in an int32_t.
    const struct {
        uint32_t length;
        int32_t limit_ms;
    } cases[] = {{0, 50},
                 {16, 50},
                 {512, 50},
                 {513, 1000},
                 {1024, 1000},
                 {2500, 1000},
                 {64 * 1024, 1000},
                 {475 * 1024, 1000},
                 {476 * 1024, 1002},
                 {1024 * 1024, 2098},
                 {0x7FFFFFFFu, 50 + 2 * 2097151}};
    for (const auto &c : cases) {
        EXPECT_EQ(usb_write_timeout_ms(c.length), c.limit_ms) << c.length << " bytes";
    }
}

// A long write (the image) goes out in pieces of whole packets of the OUT endpoint, so the
// packets on the wire are those of one transfer, sixteen of them queued at once; the pieces
// share the whole write's limit.
constexpr int QUEUED_PIECES = 16;

// `count` pieces of 64 KiB, then `rest` bytes when there are any.
std::vector<uint32_t> full_pieces(int count, uint32_t rest) {
    std::vector<uint32_t> pieces(static_cast<size_t>(count), 65536);
    if (rest > 0) {
        pieces.push_back(rest);
    }
    return pieces;
}

// The packet size given to both pipes, with 0 for unknown, the length of the write, and the
// transfer lengths expected in order.
struct WritePieceCase {
    const char *name;
    uint32_t packet_size;
    uint32_t length;
    std::vector<uint32_t> pieces;
};

class UsbWritePieces : public UsbLinkTest, public ::testing::WithParamInterface<WritePieceCase> {};

TEST_P(UsbWritePieces, WholePacketsAndTheRest) {
    const WritePieceCase &c = GetParam();
    fake_usb_kit::DeviceSpec spec = kelb_spec();
    spec.pipes = {{0x01, platform::USB_KIT_PIPE_BULK, c.packet_size},
                  {0x82, platform::USB_KIT_PIPE_BULK, c.packet_size}};
    std::vector<uint8_t> received;
    plugged(
        [&received](const TransferCall &call, uint8_t *buffer, uint32_t *moved) {
            // Gathers the bytes in the order they reach the device, so a lost, repeated or
            // reordered piece shows up in the comparison with the image.
            received.insert(received.end(), buffer, buffer + call.length);
            *moved = call.length;
            return platform::USB_KIT_OK;
        },
        spec);
    ASSERT_EQ(OpenUSB(), 1);
    std::vector<uint8_t> image(c.length);
    for (size_t i = 0; i < image.size(); ++i) {
        // i * 13 alone repeats every 256 bytes, which would make the 64 KiB pieces identical and
        // hide a swap. The i / 251 term shifts the pattern: 65536 bytes further on, a byte differs
        // by 5 or 6.
        image[i] = static_cast<uint8_t>(i * 13 + i / 251);
    }
    uint32_t written = 0;
    ASSERT_EQ(WriteDevice(image.data(), c.length, &written), 1);
    EXPECT_EQ(written, c.length);
    const std::vector<TransferCall> calls = fake_usb_kit::transfers();
    std::vector<uint32_t> pieces;
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].pipe, 0x01u);
        EXPECT_EQ(calls[i].timeout_ms, static_cast<uint32_t>(usb_write_timeout_ms(c.length)))
            << "no virtual time passed: the whole limit is left";
        // The last piece may be shorter than a packet, so it is left out, and a packet size of 0
        // must not reach the remainder.
        if (c.packet_size > 0 && i + 1 < calls.size()) {
            EXPECT_EQ(calls[i].length % c.packet_size, 0u) << "a piece of whole packets";
        }
        pieces.push_back(calls[i].length);
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(received, image);
    // No more than sixteen pieces may be queued at once, and a shorter write queues as many as it
    // has: the case with 19 pieces gives 16, the one with three gives 3.
    EXPECT_EQ(fake_usb_kit::most_pieces_queued(),
              std::min<int>(QUEUED_PIECES, static_cast<int>(c.pieces.size())));
}

// A piece is the largest multiple of the packet size that fits in 65536 bytes: packets of 1000
// give 65 × 1000 = 65000, so 160000 bytes go as 65000, 65000 and 30000. An empty write still makes
// one transfer of length 0. With no known packet size the write is not split at all.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UsbWritePieces,
    ::testing::Values(WritePieceCase{"high_speed", 512, 160000, {65536, 65536, 28928}},
                      WritePieceCase{"more_pieces_than_the_queue", 512, 18 * 65536 + 100,
                                     full_pieces(18, 100)},
                      WritePieceCase{"full_speed", 64, 80000, {65536, 14464}},
                      WritePieceCase{"odd_packet", 1000, 160000, {65000, 65000, 30000}},
                      WritePieceCase{"one_piece_at_most", 512, 65536, {65536}},
                      WritePieceCase{"short", 512, 2500, {2500}},
                      WritePieceCase{"empty", 512, 0, {0}},
                      WritePieceCase{"packet_size_unknown", 0, 160000, {160000}}),
    testsupport::CaseName());

TEST_F(UsbLinkTest, PiecesShareTheWholeWritesTimeLimit) {
    // The 1152 KiB write has 2354 ms (50 and 2 for each KiB). The device takes a piece in
    // 140 ms: sixteen pieces are queued at once with all of it, the 17th when the first is
    // done (2214 ms left), the 18th when the second is (2074 ms). The 17th is not done
    // within its limit (it ends 2240 ms after it was queued): the write fails, and the 18th
    // never reaches the device.
    int taken = 0;
    plugged([&taken](const TransferCall &call, uint8_t *, uint32_t *moved) {
        // Advances the virtual clock while the piece is being served, so the pieces complete one
        // after another, 140 ms apart.
        platform::sleep_ms(140);
        ++taken;
        *moved = call.length;
        return platform::USB_KIT_OK;
    });
    ASSERT_EQ(OpenUSB(), 1);
    std::vector<uint8_t> image(18 * 65536);
    uint32_t written = 0;
    EXPECT_EQ(WriteDevice(image.data(), static_cast<uint32_t>(image.size()), &written), 0);
    std::vector<uint32_t> limits;
    for (const TransferCall &call : fake_usb_kit::transfers()) {
        limits.push_back(call.timeout_ms);
    }
    std::vector<uint32_t> expected(QUEUED_PIECES, 2354);
    expected.insert(expected.end(), {2214, 2074});
    EXPECT_EQ(limits, expected);
    // The 17th piece did reach the script, but ended at 17 × 140 = 2380 ms, past the shared end at
    // 2354 ms. The 18th had been queued, so it has an entry in the limits, yet its script never
    // ran.
    EXPECT_EQ(taken, 17);
    EXPECT_EQ(USBFailureCode(), ETIMEDOUT);
}

// A download that fails in its second piece: no piece after it goes out, and the line
// before the ROM exchange's own says how far it got and why, with what to do.
struct DownloadFailureCase {
    // The kit's result for the failing piece, and the line the user must then see.
    const char *name;
    uint32_t kit_result;  // of the second piece
    std::string reason;   // a regular expression
};

class UsbDownloadFailure : public UsbLinkTest,
                           public ::testing::WithParamInterface<DownloadFailureCase> {};

TEST_P(UsbDownloadFailure, SaysHowFarItGotAndWhy) {
    const DownloadFailureCase &c = GetParam();
    int data_writes = 0;
    // The script tells the steps of the exchange apart by direction and length: a read gets the
    // acknowledgement, a write of ROM_CMD_SIZE bytes is the file command, and any other write
    // counts as a piece of the image.
    plugged([&data_writes, &c](const TransferCall &call, uint8_t *buffer, uint32_t *moved) {
        *moved = call.length;
        if (call.direction == platform::USB_KIT_READ) {
            put_le32(buffer, TAV_DEVELOP_ACK);  // the answer to the file command
            return platform::USB_KIT_OK;
        }
        if (call.length == ROM_CMD_SIZE) {
            return platform::USB_KIT_OK;  // the file command
        }
        // The first piece of 65536 bytes succeeds and the second moves nothing, so the confirmed
        // count must be 65536 of 3 × 65536 = 196608.
        if (++data_writes == 2) {
            *moved = 0;
            return c.kit_result;
        }
        return platform::USB_KIT_OK;
    });
    ASSERT_EQ(OpenUSB(), 1);
    std::vector<uint8_t> image(3 * 65536);
    testing::internal::CaptureStdout();
    const int result = rom_write_image(image.data(), static_cast<uint32_t>(image.size()),
                                       0xF8006000, ROM_FILE_TYPE_IMAGE);
    const std::string out = testing::internal::GetCapturedStdout();
    // regex_match has to cover the whole output, so an extra line, or the two lines in the other
    // order, fails the test.
    EXPECT_TRUE(std::regex_match(out, std::regex(c.reason + "\nrom_write_image: sending file "
                                                            "failed\n")))
        << out;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(data_writes, 2) << "a piece after the failed one reached the board";
}

// Each kit result has its own wording and advice. The time limit is matched as a pattern, any
// number of seconds with one decimal, while the byte counts are matched exactly.
INSTANTIATE_TEST_SUITE_P(
    Results, UsbDownloadFailure,
    ::testing::Values(
        DownloadFailureCase{"stopped", platform::USB_KIT_TIMEOUT,
                            "The USB board confirmed 65536 of 196608 bytes, then no more "
                            "within the write's limit of [0-9]+\\.[0-9] s: reset it into serial "
                            "download mode and run again\\."},
        DownloadFailureCase{"refused", platform::USB_KIT_STALL,
                            "The USB board confirmed 65536 of 196608 bytes, then refused the "
                            "rest \\(its endpoint stalled\\): reset it into serial download "
                            "mode and run again\\."},
        DownloadFailureCase{"gone", platform::USB_KIT_NO_DEVICE,
                            "The USB board confirmed 65536 of 196608 bytes, then left the "
                            "bus: check its cable and power, put it in serial download mode and "
                            "run again\\."}),
    testsupport::CaseName());

// A kit result for a failed write, and the error code that must appear in the ROM command's
// message.
struct WriteFailureCase {
    const char *name;
    uint32_t kit_result;
    int code;  // as the fake kit gives it for that result
};

class UsbCommandWriteFailure : public UsbLinkTest,
                               public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(UsbCommandWriteFailure, SecurityQueryNamesTheKitsCode) {
    const uint32_t kit_result = GetParam().kit_result;
    // Writes fail with the case's result. Reads would succeed with no data, so the failure that
    // the query reports comes from its write.
    plugged([kit_result](const TransferCall &call, uint8_t *, uint32_t *moved) {
        *moved = 0;
        return call.direction == platform::USB_KIT_WRITE ? kit_result : platform::USB_KIT_OK;
    });
    ASSERT_EQ(OpenUSB(), 1);
    // A serial failure earlier on the thread: its code must not stand for the USB link's.
    ASSERT_EQ(platform::serial_open("corvell-no-such-port"), nullptr);
    // Makes sure that a serial error code really is pending; without one, a message that took its
    // code from the serial port would not be noticed.
    ASSERT_NE(platform::serial_last_error(), 0);
    TAV_TYPE tav = static_cast<TAV_TYPE>(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rom_check_tav(&tav), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "rom_check_tav: writing cmd to device failed and error code is " +
                  std::to_string(GetParam().code) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Results, UsbCommandWriteFailure,
    ::testing::Values(WriteFailureCase{"timed_out", platform::USB_KIT_TIMEOUT, ETIMEDOUT},
                      WriteFailureCase{"device_gone", platform::USB_KIT_NO_DEVICE, ENODEV}),
    testsupport::CaseName());

// The console's read of the IN pipe: what the pipe answers, one result a read, and what the
// read gives back for each (1 a word came, 2 halt cleared and started again, 0 failed).
struct HaltCase {
    // The pipe's scripted answers, the result expected from each read, how many times the halt is
    // cleared, and whether the link ends up lost.
    const char *name;
    std::vector<uint32_t> answers;
    std::vector<int> results;
    int clears;
    bool stalled;  // the link counts as lost, its IN pipe stalled
};

class UsbConsoleHalt : public UsbLinkTest, public ::testing::WithParamInterface<HaltCase> {};

// A halt is cleared once and the read goes on; a halt again before anything came is a lost
// link of its own; a halt after data is cleared again.
TEST_P(UsbConsoleHalt, ClearedOnceThenLost) {
    const HaltCase &c = GetParam();
    size_t call = 0;
    const int id = plugged([&](const TransferCall &transfer, uint8_t *buffer, uint32_t *moved) {
        // Once the listed answers are used up the pipe times out, so a further transfer started by
        // the link gets neither data nor another halt.
        const uint32_t answer =
            call < c.answers.size() ? c.answers[call] : platform::USB_KIT_TIMEOUT;
        ++call;
        if (answer == platform::USB_KIT_OK) {
            std::memset(buffer, 'w', transfer.length < 4 ? transfer.length : 4);
            *moved = 4;
        }
        return answer;
    });
    ASSERT_EQ(OpenUSB(), 1);
    std::vector<uint8_t> buffer(512);
    std::vector<int> results;
    for (size_t i = 0; i < c.results.size(); ++i) {
        uint32_t moved = 0;
        // One call for each expected result. No wait handle is passed for the key, so what a call
        // returns comes from the pipe's answers or the 1000 ms limit.
        results.push_back(ReadUSBOrKey(buffer.data(), static_cast<uint32_t>(buffer.size()), &moved,
                                       platform::NO_WAIT_HANDLE, 1000));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(fake_usb_kit::clear_halt_calls(id), c.clears);
    EXPECT_EQ(USBInPipeStalled(), c.stalled ? 1 : 0);
    // A lost link needs the second halt. A read that fails for another reason also returns 0, but
    // leaves both of these at 0.
    EXPECT_EQ(LinkGone(), c.stalled ? 1 : 0);
    // The script refers to local variables and the reads were given a local buffer, so no read may
    // stay in progress once this body returns.
    CancelReadUSB();
}

// With two halts in a row the second read returns 0 and the clear count stays at 1. With data
// between the halts, the second one counts as new: it is cleared again, the results are 2, 1, 2,
// 1, and the count is 2.
INSTANTIATE_TEST_SUITE_P(
    Console, UsbConsoleHalt,
    ::testing::Values(
        HaltCase{"HaltThenData", {platform::USB_KIT_STALL, platform::USB_KIT_OK}, {2, 1}, 1, false},
        HaltCase{"HaltedAgainAtOnce",
                 {platform::USB_KIT_STALL, platform::USB_KIT_STALL},
                 {2, 0},
                 1,
                 true},
        HaltCase{"HaltAfterDataIsClearedAgain",
                 {platform::USB_KIT_STALL, platform::USB_KIT_OK, platform::USB_KIT_STALL,
                  platform::USB_KIT_OK},
                 {2, 1, 2, 1},
                 2,
                 false},
        HaltCase{"OtherFailureIsNoHalt", {platform::USB_KIT_ERROR}, {0}, 0, false}),
    testsupport::CaseName());

TEST_F(UsbLinkTest, FailedPieceEndsTheReadKeepingWhatCame) {
    int reads = 0;
    plugged([&reads](const TransferCall &call, uint8_t *buffer, uint32_t *moved) {
        if (++reads == 2) {
            return platform::USB_KIT_TIMEOUT;
        }
        // The fill byte depends on the piece, 0x11 for the first, so the counts below show which
        // piece wrote where.
        std::memset(buffer, 0x11 * reads, call.length);
        *moved = call.length;
        return platform::USB_KIT_OK;
    });
    ASSERT_EQ(OpenUSB(), 1);
    std::vector<uint8_t> buffer(2500, 0xEE);
    EXPECT_EQ(ReadDevice(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    EXPECT_EQ(reads, 2) << "no piece after the failed one";
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 1024, 0x11), 1024);
    // The buffer began as 0xEE, so the remaining 1476 bytes show that nothing was written beyond
    // the first piece.
    EXPECT_EQ(std::count(buffer.begin() + 1024, buffer.end(), 0xEE), 2500 - 1024);
}

// A read of zero bytes returns 0, the same as a failure, and starts no transfer. An empty write
// differs: it does go out, as one transfer of length 0.
TEST_F(UsbLinkTest, ReadOfNothingTouchesNoPipe) {
    plugged(answer_ok);
    ASSERT_EQ(OpenUSB(), 1);
    uint8_t buffer[1];
    EXPECT_EQ(ReadDevice(buffer, 0), 0);
    EXPECT_TRUE(fake_usb_kit::transfers().empty());
}

// The kit's status decides the result, not the byte count. The write moves 4 of 8 bytes and
// returns 1; the read also moves 4 but times out, so it returns 0, and prints nothing. A caller
// cannot learn from WriteUSB's result that a transfer was short.
TEST_F(UsbLinkTest, ShortTransferCountsAsSuccessAndTimeOutAsFailure) {
    plugged([](const TransferCall &call, uint8_t *, uint32_t *moved) {
        *moved = call.length / 2;
        return call.direction == platform::USB_KIT_READ ? platform::USB_KIT_TIMEOUT
                                                        : platform::USB_KIT_OK;
    });
    ASSERT_EQ(OpenUSB(), 1);
    uint8_t buffer[8] = {};
    EXPECT_EQ(WriteUSB(sizeof buffer, buffer, 50), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadUSB(sizeof buffer, buffer, 50), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Here a simulated board takes the place of a script, so the check, the download and the start run
// as one conversation in that order, and the board's own record shows what arrived.
TEST_F(UsbLinkTest, RomExchangesWithTheBoardModel) {
    sim::BoardConfig config;
    config.kind = TARGET_KELB;
    config.link = sim::Link::usb_bulk;
    sim::Board board(config);
    auto spec = kelb_spec();
    spec.board = &board;
    fake_usb_kit::plug(fake_usb_kit::add(spec));
    ASSERT_EQ(OpenUSB(), 1);

    TAV_TYPE tav{};
    ASSERT_EQ(rom_check_tav(&tav), 1);
    EXPECT_EQ(tav, DEVELOP);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 20000);
    ASSERT_EQ(rom_write_image(image.data(), static_cast<uint32_t>(image.size()), 0xF8006000,
                              ROM_FILE_TYPE_IMAGE),
              1);
    ASSERT_EQ(rom_exec(), 1);
    const sim::BoardRecord record = board.record();
    EXPECT_EQ(record.file_address, 0xF8006000u);
    EXPECT_EQ(record.file, image);
    EXPECT_TRUE(record.started);
    EXPECT_EQ(board.phase(), sim::Phase::started);

    // Nothing more comes: a read waits its limit on virtual time, then fails.
    uint8_t word[4];
    const uint64_t before = fake_time::now();
    EXPECT_EQ(ReadDevice(word, sizeof word), 0);
    // The 50 ms is the transfer setting from SetUp; four bytes make a single piece, so the limit
    // is spent once.
    EXPECT_EQ(fake_time::now() - before, 50u);
}

// Plugs and unplugs from another thread while the main thread transfers: every transfer
// either works or fails cleanly, the link never uses a device it no longer holds, and a
// device that comes back while the link holds none is taken again by the handler (each
// unplug waits for a write to the returned device, so every cycle shows it).
TEST_F(UsbLinkTest, UnplugRacingTransfers) {
    const int id = plugged(answer_ok);
    ASSERT_EQ(OpenUSB(), 1);
    std::atomic<bool> finished{false};
    std::atomic<int> ok{0};
    int taken_again = 0;
    // This thread plugs and unplugs while the main thread writes without pause. Each cycle leaves
    // the device plugged in, so the device is present when the thread ends and the last open can
    // find it.
    std::thread churn([&] {
        for (int i = 0; i < 200; ++i) {
            fake_usb_kit::unplug(id);
            // Taken while the device is unplugged; the loop below then waits for the count of
            // successful writes to move on from this value.
            const int before = ok.load();
            fake_usb_kit::plug(id);
            // Real time, since the two threads race on the real clock. A device that is not taken
            // again costs its cycle 5 seconds and then shows up as a low count, instead of hanging
            // the test.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (ok.load() == before && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
            // A plain int is enough: this thread alone changes it, and the main thread reads it
            // after the join.
            taken_again += ok.load() != before ? 1 : 0;
        }
        finished = true;
    });
    uint8_t word[4] = {};
    while (!finished.load()) {
        // WriteUSB returns 1 or 0, so adding its result counts the successes. Failures are
        // expected while the device is out and are not checked here.
        ok += WriteUSB(sizeof word, word, 50);
    }
    churn.join();
    EXPECT_EQ(taken_again, 200);
    // One acceptance from the open and at least one from each of the 200 returns make 201 or more.
    EXPECT_GT(fake_usb_kit::accepted(id), 200);
    CloseUSB();
    ASSERT_EQ(OpenUSB(), 1);
    EXPECT_EQ(WriteUSB(sizeof word, word, 50), 1);
}

}  // namespace
