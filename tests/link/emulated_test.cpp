// The HID and USB bulk links through real libusb against boards emulated under umockdev:
// each case runs corvell-usb-board with one board and one case of emulated_child.cpp as
// its program, then checks the child's verdict and what the board recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/usb/usb_board.h"
#include "support/named_case.h"
#include "support/process.h"
#include "target/target_profile.h"

namespace {

using testsupport::PrintTo;

struct Session {
    testsupport::ProcessResult result;
    sim::RecordFile record;
    bool record_read = false;
};

// Runs one child case beside a board made with `board_args`.
Session run_case(const std::string &child_case, const std::vector<std::string> &board_args,
                 const std::vector<std::string> &environment = {}) {
    testsupport::ScratchDir scratch;
    const std::string record = scratch.file("board.rec");
    std::vector<std::string> args = board_args;
    args.insert(args.end(), {"--usb", "--record", record, "--timeout-s", "90", "--", USB_CHILD,
                             "--gtest_filter=" + child_case});
    testsupport::ProcessOptions options;
    options.environment = environment;
    // The child runs its one case even when this suite runs in shards.
    options.environment.insert(options.environment.end(),
                               {"GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
    options.timeout_seconds = 120;
    Session session;
    session.result = testsupport::run_process(USB_BOARD, args, options);
    session.record_read = sim::read_record_file(record, &session.record);
    return session;
}

// The child ran exactly its one case and passed it.
void expect_child_passed(const Session &session) {
    EXPECT_EQ(session.result.exit_status, 0) << session.result.out << "\n--- stderr ---\n"
                                             << session.result.err;
    EXPECT_NE(session.result.out.find("[  PASSED  ] 1 test."), std::string::npos)
        << session.result.out;
    ASSERT_TRUE(session.record_read) << session.result.err;
}

TEST(UsbEmulated, KelbRomExchangesThenTheImageAfterReplug) {
    const Session s = run_case("InKelb.RomExchangesThenTheImageAfterReplug", {"--target", "kelb"});
    expect_child_passed(s);
    const sim::BoardRecord &r = s.record.record;
    EXPECT_EQ(r.file, sim::make_sample_image(TARGET_KELB, 20000));
    EXPECT_EQ(r.file_address, 0xF8006000u);
    EXPECT_EQ(r.file_type, 0xAA);
    EXPECT_EQ(r.commands.size(), 3u);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.greeted);
    EXPECT_TRUE(r.unexpected.empty());
    EXPECT_EQ(s.record.phase, sim::Phase::image);
    EXPECT_EQ(s.record.plugs, 2);
    EXPECT_EQ(s.record.unplugs, 1);
}

TEST(UsbEmulated, KelbConsoleReadStaysPendingWhileWritesGoOut) {
    const Session s =
        run_case("InKelb.ConsoleReadStaysPendingWhileWritesGoOut", {"--target", "kelb"});
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.commands.size(), 3u) << "three security-mode queries";
    EXPECT_TRUE(s.record.record.unexpected.empty());
    // The console's reads are queued together, so that a long round trip is paid once for
    // many packets: the board saw more than one waiting at once.
    EXPECT_GE(s.record.in_transfers_in_flight, 2);
}

TEST(UsbEmulated, KelbFileInOneTransferGoesOutAsQueuedPieces) {
    const Session s = run_case("InKelb.FileInOneTransferGoesOutAsQueuedPieces",
                               {"--target", "kelb", "--usb-speed", "full"});
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.file, sim::make_sample_image(TARGET_KELB, 65536));
    // At full speed a piece takes 16 ms on the bus, far longer than queueing the next;
    // the kit's event thread may take back a finished piece while the last is queued.
    EXPECT_GE(s.record.file_transfers_in_flight, 2);
    EXPECT_LE(s.record.file_transfers_in_flight, 4);
}

TEST(UsbEmulated, KelbImageGoesOutWithPiecesInFlight) {
    const Session s = run_case("InKelb.ImageGoesOutWithPiecesInFlight",
                               {"--target", "kelb", "--usb-speed", "full"});
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.file, sim::make_sample_image(TARGET_KELB, 256 * 1024));
    // Four pieces of 64 KiB, which libusb hands to the system as 16 KiB each, 16 ms on a
    // full-speed bus: more than one is queued while the board takes one, never more than
    // the image's four pieces make.
    EXPECT_GE(s.record.file_transfers_in_flight, 2);
    EXPECT_LE(s.record.file_transfers_in_flight, 16);
}

TEST(UsbEmulated, KelbBoardLeavingDuringTheImageIsReported) {
    const Session s =
        run_case("InKelb.BoardLeavingDuringTheImageIsReported",
                 {"--target", "kelb", "--usb-speed", "high", "--behaviour", "vanish:file:65536"});
    expect_child_passed(s);
    EXPECT_GE(s.record.record.file.size(), 65536u);
    EXPECT_LT(s.record.record.file.size(), 1024u * 1024u);
}

TEST(UsbEmulated, KelbControlPipeCarriesStandardRequests) {
    const Session s = run_case("InKelb.ControlPipeCarriesStandardRequests", {"--target", "kelb"});
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.commands.size(), 1u);
}

TEST(UsbEmulated, KelbSilentBoardTimesOut) {
    const Session s =
        run_case("InKelb.SilentBoardTimesOut", {"--target", "kelb", "--behaviour", "silent"});
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.commands.size(), 1u);
}

// The kit with hotplug, and with the device list looked at now and then instead.
struct KitCase {
    const char *name;
    std::vector<std::string> environment;
};

const auto KIT_CASES =
    ::testing::Values(KitCase{"hotplug", {}}, KitCase{"polling", {"CORVELL_USB_POLL=1"}});

// The console's read handles libusb's events on its own thread while it waits: the board's
// departure must still end it, and still reach the kit's detach handler.
class UsbEmulatedGone : public ::testing::TestWithParam<KitCase> {};

TEST_P(UsbEmulatedGone, KelbUnpluggedBoardFailsTransfers) {
    const Session s =
        run_case("InKelb.UnpluggedBoardFailsTransfers",
                 {"--target", "kelb", "--behaviour", "no-replug"}, GetParam().environment);
    expect_child_passed(s);
    EXPECT_TRUE(s.record.record.started);
    EXPECT_EQ(s.record.plugs, 1);
    EXPECT_EQ(s.record.unplugs, 1);
}

INSTANTIATE_TEST_SUITE_P(Kit, UsbEmulatedGone, KIT_CASES, testsupport::CaseName());

class UsbEmulatedLate : public ::testing::TestWithParam<KitCase> {};

TEST_P(UsbEmulatedLate, KelbBoardPluggedDuringTheWait) {
    const Session s =
        run_case("InKelb.BoardPluggedDuringTheWait", {"--target", "kelb", "--plug-delay-ms", "800"},
                 GetParam().environment);
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.commands.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kit, UsbEmulatedLate, KIT_CASES, testsupport::CaseName());

// The later family's run over both ways output reports travel: interrupt OUT transfers,
// and SET_REPORT requests on endpoint 0. Every data report reaches the board in order,
// none lost or repeated, and the image's reports were queued several at once.
struct KelvRunCase {
    const char *name;
    std::vector<std::string> board_args;
};

class UsbEmulatedKelvRun : public ::testing::TestWithParam<KelvRunCase> {};

TEST_P(UsbEmulatedKelvRun, RomAndImageWithReportsInFlight) {
    const Session s =
        run_case("InKelv.FindsTheVariantRunsTheRomAndReachesTheImage", GetParam().board_args);
    expect_child_passed(s);
    const sim::BoardRecord &r = s.record.record;
    const std::vector<std::pair<uint32_t, uint32_t>> writes = {{0x80000010, 0x00300011},
                                                               {0x80000014, 0xCAFEF00D}};
    EXPECT_EQ(r.register_writes, writes);
    EXPECT_EQ(r.file, sim::make_sample_image(TARGET_KELV3, 3000));
    EXPECT_EQ(r.file_address, KELV_LOAD_ADDRESS);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.greeted);
    EXPECT_TRUE(r.unexpected.empty());
    // Commands under identifier 1, the 3000 file bytes in 47 data reports, the start
    // byte under identifier 2 after the return.
    std::vector<uint8_t> ids = {1, 1, 1, 1};
    ids.insert(ids.end(), 47, 2);
    ids.insert(ids.end(), {1, 2});
    EXPECT_EQ(r.report_ids, ids);
    EXPECT_EQ(s.record.plugs, 2);
    // More than one report of the image on its way at once, never more than the queue.
    EXPECT_GE(s.record.file_transfers_in_flight, 2);
    EXPECT_LE(s.record.file_transfers_in_flight, 64);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, UsbEmulatedKelvRun,
    ::testing::Values(KelvRunCase{"InterruptOut", {"--target", "kelv3"}},
                      KelvRunCase{"SetReport", {"--target", "kelv3", "--no-hid-out-endpoint"}}),
    testsupport::CaseName());

TEST(UsbEmulated, KelvSilentBoardTimesOut) {
    const Session s =
        run_case("InKelv.SilentBoardTimesOut", {"--target", "kelv3", "--behaviour", "silent"});
    expect_child_passed(s);
    EXPECT_EQ(s.record.record.report_ids, (std::vector<uint8_t>{1, 1}));
}

TEST(UsbEmulated, KelvShortReportsOverControlTransfers) {
    const Session s =
        run_case("InKelv.ShortReportsOverControlTransfers",
                 {"--target", "kelv2", "--report-lengths", "33,17", "--no-hid-out-endpoint"});
    expect_child_passed(s);
    const sim::BoardRecord &r = s.record.record;
    EXPECT_EQ(r.report_ids, (std::vector<uint8_t>{1, 1}));
    ASSERT_EQ(r.register_writes.size(), 1u);
    EXPECT_EQ(r.register_writes[0], std::make_pair(0x80000020u, 0x01020304u));
}

}  // namespace
