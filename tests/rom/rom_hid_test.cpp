// The later family's ROM operations through the dispatch and the HID link, on fake HID
// devices backed by the board model, on virtual time: the exchanges and report
// identifiers, and every failure line when the board answers wrongly or not at all or the
// reports do not go out.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "link/device.h"
#include "link/hid.h"
#include "platform/serial_port.h"
#include "rom_calls.h"
#include "sim/board.h"
#include "support/named_case.h"
#include "target/target_profile.h"
#include "tests/fakes/fake_hid.h"
#include "tests/fakes/fake_hid_fixture.h"
#include "tests/fakes/fake_time.h"

namespace {

using testsupport::PrintTo;

using testrom::append;
using testrom::k_nodes;
using testrom::Op;
using testrom::packet;
using Bytes = std::vector<uint8_t>;

// KIND and PRODUCT_ID describe the same device: KIND picks the board model, the fixture and the
// sample image, while PRODUCT_ID is both what the fake device reports and what OpenHID looks for.
// Change them together.
constexpr TARGET_TYPE KIND = TARGET_KELV2;
constexpr uint16_t PRODUCT_ID = HID_PRODUCT_ID_KELV2;

// Callers that need a wrong word or a stall set those fields on the returned copy before handing
// it to open_board.
sim::BoardConfig hid_board(sim::Behaviour behaviour = sim::Behaviour::good) {
    sim::BoardConfig config;
    config.kind = KIND;
    config.link = sim::Link::hid;
    config.behaviour = behaviour;
    return config;
}

// An output report as it must leave the host: identifier, payload, zero padding.
Bytes output_report(uint8_t id, const Bytes &payload) {
    // One identifier byte and 64 bytes of payload. The copy below does not check the length, so a
    // payload may hold at most 64 bytes; a 16-byte command leaves 48 zeros behind it.
    Bytes r(65, 0);
    r[0] = id;
    std::copy(payload.begin(), payload.end(), r.begin() + 1);
    return r;
}

// Each test installs one fake device, opens the link to it and then runs operations, comparing
// what they print, what they return and which reports left the host.
class RomOverHid : public FakeHidTest {
  protected:
    RomOverHid() : FakeHidTest(KIND) {}
    void open_board(const sim::BoardConfig &config, bool writes_never_complete = false) {
        board_ = std::make_unique<sim::Board>(config);
        fake_hid::DeviceSpec spec;
        spec.vendor_id = ROM_USB_VENDOR_ID;
        spec.product_id = PRODUCT_ID;
        // The spec takes a plain pointer while board_ keeps ownership, so the model has to outlive
        // the use of the fake device.
        spec.board = board_.get();
        spec.writes_never_complete = writes_never_complete;
        device_ = fake_hid::install(spec);
        // The fake must be installed before this call, which finds it by the same vendor and
        // product pair.
        ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, PRODUCT_ID), 1);
    }
    std::string run(Op op, int *result) {
        // Capture starts only here, so text printed while the link was opened is not part of the
        // returned output.
        testing::internal::CaptureStdout();
        *result = testrom::call(op, &tav_, image_, KELV_LOAD_ADDRESS);
        return testing::internal::GetCapturedStdout();
    }

    // Stays null in a test that installs a device without a board model and queues the answers
    // itself.
    std::unique_ptr<sim::Board> board_;
    int device_ = -1;
    // Starts at zero so that the failure tests can see that a failed operation did not store a
    // mode.
    TAV_TYPE tav_ = static_cast<TAV_TYPE>(0);
    // 1000 is deliberately no multiple of 64: the download takes 15 full reports and a last one
    // with 40 bytes.
    Bytes image_ = sim::make_sample_image(KIND, 1000);
};

TEST_F(RomOverHid, BringUpExchangesInReportsUnderTheirIdentifiers) {
    open_board(hid_board());
    // The bring-up order matters: query, register writes, download, start. The expected list below
    // follows it, and each step must succeed without printing anything.
    for (Op op : {Op::check_tav, Op::write_dcd, Op::write_image, Op::exec}) {
        int result = 0;
        EXPECT_EQ(run(op, &result), "");
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(tav_, DEVELOP);

    // The list holds the whole conversation, so a missing, extra or reordered report fails the
    // comparison. It comes to 24 reports: the query, five register writes, the file command, 16
    // data reports and the jump.
    std::vector<Bytes> expected = {output_report(HID_REPORT_COMMAND, packet(ROM_CMD_ERROR_STATUS))};
    for (const DCD_NODE &node : k_nodes) {
        expected.push_back(output_report(
            HID_REPORT_COMMAND,
            packet(ROM_CMD_WRITE_REG, node.address, ROM_FORMAT_32BIT, 0, node.value)));
    }
    expected.push_back(output_report(
        HID_REPORT_COMMAND,
        packet(ROM_CMD_WRITE_FILE, KELV_LOAD_ADDRESS, 0, 1000, 0, ROM_FILE_TYPE_IMAGE)));
    // Offsets run from 0 to 960. In the last round the end is min(1024, 1000) = 1000, so 40 bytes
    // go in and output_report pads the other 24 with zeros.
    for (size_t offset = 0; offset < image_.size(); offset += 64) {
        const size_t end = std::min(offset + 64, image_.size());
        expected.push_back(
            output_report(HID_REPORT_DATA, Bytes(image_.begin() + static_cast<long>(offset),
                                                 image_.begin() + static_cast<long>(end))));
    }
    // This family is started with a jump command, whereas the older pair's start sends
    // ROM_CMD_ERROR_STATUS, which serves as the query here.
    expected.push_back(output_report(HID_REPORT_COMMAND, packet(ROM_CMD_JUMP, 0x917000)));
    EXPECT_EQ(fake_hid::output_reports(device_), expected);

    const sim::BoardRecord record = board_->record();
    EXPECT_EQ(record.register_writes.size(), 5u);
    // The model's file equals the 1000 image bytes exactly, so the zero padding of the last report
    // must not end up in it.
    EXPECT_EQ(record.file, image_);
    EXPECT_TRUE(record.started);
    EXPECT_TRUE(record.unexpected.empty());
}

TEST_F(RomOverHid, ReadAfterADownloadGoesOutAsACommand) {
    open_board(hid_board());
    int result = 0;
    EXPECT_EQ(run(Op::write, &result), "");
    EXPECT_EQ(run(Op::write_image, &result), "");  // leaves the data identifier selected
    // The filler differs from zero, so bytes the read failed to store would show in the word
    // compared below.
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    testing::internal::CaptureStdout();
    EXPECT_EQ(rom_read(k_nodes[0].address, buffer, 4), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rom_word_from_bytes(buffer), k_nodes[0].value);
    // Only the last report is checked: after the data reports of the download, the read must go
    // out under the command identifier again.
    EXPECT_EQ(fake_hid::output_reports(device_).back(),
              output_report(HID_REPORT_COMMAND,
                            packet(ROM_CMD_READ_REG, k_nodes[0].address, ROM_FORMAT_32BIT, 4)));
}

TEST_F(RomOverHid, QuerySucceedsWhenTheExtraWordNeverComes) {
    // A device that answers the query with the mode word alone.
    fake_hid::DeviceSpec spec;
    spec.vendor_id = ROM_USB_VENDOR_ID;
    spec.product_id = PRODUCT_ID;
    device_ = fake_hid::install(spec);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, PRODUCT_ID), 1);
    Bytes answer(65, 0);
    // Byte 0 is the report identifier, so the answer word starts at byte 1.
    answer[0] = 1;
    put_le32(&answer[1], TAV_PRODUCT_ACK);
    // Queued before the query because no board model is there to react to it. With a single report
    // waiting, the first read is served at once and the second finds nothing.
    fake_hid::queue_input(device_, answer);
    const uint64_t start = fake_time::now();
    int result = 0;
    EXPECT_EQ(run(Op::check_tav, &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(tav_, PRODUCT);
    // Exactly one timeout shows both halves: the mode word cost no time, and a second read was
    // really made and ran to its limit without failing the query.
    EXPECT_EQ(fake_time::now() - start, HID_READ_TIMEOUT_MS) << "the second read waited";
}

struct HidFailure {
    const char *name;
    sim::Behaviour behaviour;
    // Counts the board's answer words from 1 across the whole operation. A register write is
    // answered with two words, so step 6 is the second word of the third node.
    int wrong_step;
    Op op;
    const char *output;
    uint64_t waited_ms;  // virtual time the operation spent waiting for answers
};

class HidAnswers : public RomOverHid, public testing::WithParamInterface<HidFailure> {};

TEST_P(HidAnswers, PrintTheWordAndStop) {
    const HidFailure &c = GetParam();
    sim::BoardConfig config = hid_board(c.behaviour);
    config.wrong_step = c.wrong_step;
    // Lies below the 1000 bytes of image_, so the stall_file case stops partway through the data.
    config.stall_after = 300;
    open_board(config);
    const uint64_t start = fake_time::now();
    // Starting from -1 proves that the 0 expected below came from the operation.
    int result = -1;
    EXPECT_EQ(run(c.op, &result), c.output);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tav_, 0);
    // The comparison is exact because time is virtual. An operation that went on to a second read
    // after a missing word would show twice the limit.
    EXPECT_EQ(fake_time::now() - start, c.waited_ms);
}

constexpr uint64_t ONE_READ = HID_READ_TIMEOUT_MS;
// The reason after a query that nothing answered within its read's limit.
#define SILENT_1S                                                                           \
    "No answer came within 1 s: the board is not in serial download mode, or not on this "  \
    "link; check the cable, reset the board into serial download mode and run again (with " \
    "-wait-board, reset it after the start)."

// A wrong word arrives at once and costs 0 ms; a missing one costs a single read limit and is
// printed as 0x00000000. Only the query adds a line explaining the likely reason.
INSTANTIATE_TEST_SUITE_P(
    Failures, HidAnswers,
    testing::Values(HidFailure{"query_wrong", sim::Behaviour::wrong_word, 1, Op::check_tav,
                               "rom_check_tav: reading TAV ack failed 0xdeadc0de\n"
                               "0xdeadc0de is no answer a boot ROM gives: the board is not in "
                               "serial download mode; reset it into serial download mode and run "
                               "again.\n",
                               0},
                    HidFailure{"query_silent", sim::Behaviour::silent, 1, Op::check_tav,
                               "rom_check_tav: reading TAV ack failed 0x00000000\n" SILENT_1S "\n",
                               ONE_READ},
                    HidFailure{"write_first", sim::Behaviour::wrong_word, 1, Op::write,
                               "rom_write: reading TAV ack failed 0xdeadc0de\n", 0},
                    HidFailure{"write_second", sim::Behaviour::wrong_word, 2, Op::write,
                               "rom_write: reading CMD ack failed 0xdeadc0de\n", 0},
                    HidFailure{"write_silent", sim::Behaviour::silent, 1, Op::write,
                               "rom_write: reading TAV ack failed 0x00000000\n", ONE_READ},
                    HidFailure{"dcd_third_node", sim::Behaviour::wrong_word, 6, Op::write_dcd,
                               "rom_write: reading CMD ack failed 0xdeadc0de\n"
                               "ROM Write failed, addr: 0x63fda000\n",
                               0},
                    // The later family answers only after the data.
                    HidFailure{"image_first_word", sim::Behaviour::wrong_word, 1, Op::write_image,
                               "rom_write_image: reading TAV ack failed 0xdeadc0de\n", 0},
                    HidFailure{"image_second_word", sim::Behaviour::wrong_word, 2, Op::write_image,
                               "rom_write: reading CMD ack failed 0xdeadc0de\n", 0},
                    HidFailure{"image_silent", sim::Behaviour::silent, 1, Op::write_image,
                               "rom_write_image: reading TAV ack failed 0x00000000\n", ONE_READ},
                    HidFailure{"image_stalled", sim::Behaviour::stall_file, 1, Op::write_image,
                               "rom_write_image: reading TAV ack failed 0x00000000\n", ONE_READ},
                    HidFailure{"jump_wrong", sim::Behaviour::wrong_word, 1, Op::exec,
                               "rom_jump: reading TAV ack failed 0xdeadc0de\n", 0},
                    HidFailure{"jump_not_acknowledged", sim::Behaviour::no_start_ack, 1, Op::exec,
                               "rom_jump: reading TAV ack failed 0x00000000\n", ONE_READ},
                    HidFailure{"read_wrong", sim::Behaviour::wrong_word, 1, Op::read,
                               "rom_read: reading TAV ack failed: 0xdeadc0de\n", 0},
                    HidFailure{"read_silent", sim::Behaviour::silent, 1, Op::read,
                               "rom_read: reading TAV ack failed: 0x00000000\n", ONE_READ}),
    testsupport::CaseName());

// The start command's answer on the later family is a TAV ack, not the completion word.
TEST_F(RomOverHid, JumpTakesEitherTavAck) {
    // The bring-up test covers the start on a board in its default mode; this one has the board in
    // product mode, and the start must succeed there too.
    open_board(hid_board(sim::Behaviour::product_mode));
    int result = 0;
    EXPECT_EQ(run(Op::exec, &result), "");
    EXPECT_EQ(result, 1);
}

struct StuckCase {
    const char *name;
    Op op;
    // A std::string, unlike the text in HidFailure, because the query case builds its line with
    // the numeric value of ETIMEDOUT.
    std::string output;
};

class StuckReports : public RomOverHid, public testing::WithParamInterface<StuckCase> {};

TEST_P(StuckReports, CommandWriteFails) {
    const StuckCase &c = GetParam();
    open_board(hid_board(), /*writes_never_complete=*/true);
    // A serial failure earlier on the thread: its code must not stand for the HID link's.
    ASSERT_EQ(platform::serial_open("corvell-no-such-port"), nullptr);
    // Makes sure a stale serial error code really is present; without one, the query case could
    // not show that the printed code comes from the HID link.
    ASSERT_NE(platform::serial_last_error(), 0);
    int result = -1;
    EXPECT_EQ(run(c.op, &result), c.output);
    EXPECT_EQ(result, 0);
    // The board must have seen no command, so the failure lies in sending and not in an answer.
    EXPECT_TRUE(board_->record().commands.empty());
}

// The link prints its own line first, then the operation adds its line. The register list stops at
// its first node, so the address printed is that node's, not the third one's as in the wrong-word
// case.
INSTANTIATE_TEST_SUITE_P(
    Failures, StuckReports,
    testing::Values(
        // The report that never completes ran out of time: the code is the HID facility's
        // timeout code (the fake's is errno's).
        StuckCase{"query", Op::check_tav,
                  "Write to HidKELV failed.\nrom_check_tav: writing cmd to device failed and "
                  "error code is " +
                      std::to_string(ETIMEDOUT) + "\n"},
        StuckCase{"write", Op::write,
                  "Write to HidKELV failed.\nrom_write: writing to device failed\n"},
        StuckCase{"dcd", Op::write_dcd,
                  "Write to HidKELV failed.\nrom_write: writing to device failed\n"
                  "ROM Write failed, addr: 0x53fd4000\n"},
        StuckCase{"image", Op::write_image,
                  "Write to HidKELV failed.\nrom_write_image: writing cmd to device failed\n"},
        StuckCase{"exec", Op::exec,
                  "Write to HidKELV failed.\nrom_exec: writing cmd to device failed\n"},
        StuckCase{"read", Op::read,
                  "Write to HidKELV failed.\nrom_write: writing to device failed\n"}),
    testsupport::CaseName());

}  // namespace
