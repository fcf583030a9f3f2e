// The board model on its own: the ROM's exchanges for both groups, what it records, its
// misbehaviours, the started image's greeting and echo per link, the banner, and the
// sample files.
#include "sim/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/shared_types.h"
#include "link/hid.h"
#include "rom/rom_cmd.h"
#include "sim/usb_identity.h"
#include "support/link_fixture.h"
#include "support/named_case.h"
#include "target/dcd_table.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"
#include "utility/utility.h"

namespace {

using testsupport::PrintTo;

using Bytes = std::vector<uint8_t>;

// Only the type is needed for a bare command. The other fields default to zero, so a query such as
// packet(ROM_CMD_TAV_STATUS) still comes out as a whole ROM_CMD_SIZE packet.
Bytes packet(uint16_t type, uint32_t address = 0, uint8_t format = 0, uint32_t count = 0,
             uint32_t data = 0, uint8_t file_type = 0) {
    ROM_CMD cmd;
    rom_build_cmd(&cmd, type, address, format, count, data, file_type);
    return Bytes(cmd.bytes, cmd.bytes + ROM_CMD_SIZE);
}

Bytes word_bytes(uint32_t word) {
    Bytes b(4);
    put_le32(b.data(), word);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

sim::BoardConfig config(TARGET_TYPE kind, sim::Link link,
                        sim::Behaviour behaviour = sim::Behaviour::good) {
    sim::BoardConfig c;
    c.kind = kind;
    c.link = link;
    c.behaviour = behaviour;
    return c;
}

// Everything goes over in a single host_write, so the caller decides how the bytes are grouped.
// Tests that care about split or joined writes build the vector accordingly.
void send(sim::Board &board, const Bytes &bytes) {
    board.host_write(bytes.data(), bytes.size());
}

// Drains the output until take_output reports nothing left. A second call therefore sees only what
// the board has said since the first, and an empty result means there was no answer.
Bytes take_stream(sim::Board &board) {
    Bytes all;
    Bytes piece;
    while (board.take_output(piece)) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

// An output report as the HID link builds it: identifier, payload, zeros.
Bytes report(uint8_t id, const Bytes &payload, size_t length = 65) {
    // The payload must fit in length - 1 bytes, 64 with the default length, because std::copy does
    // not check the room in r.
    Bytes r(length, 0);
    r[0] = id;
    std::copy(payload.begin(), payload.end(), r.begin() + 1);
    return r;
}

void send_report(sim::Board &board, const Bytes &r) {
    board.host_report(r.data(), r.size());
}

// Keeps the reports apart, unlike take_stream, because the tests check how many come and what each
// one carries.
std::vector<Bytes> take_reports(sim::Board &board) {
    std::vector<Bytes> all;
    Bytes r;
    while (board.take_report(r)) {
        all.push_back(r);
    }
    return all;
}

// The word each answer report carries; every report must be a whole input report whose
// payload is the word and zeros.
std::vector<uint32_t> report_words(const std::vector<Bytes> &reports, size_t length = 65) {
    std::vector<uint32_t> words;
    for (const Bytes &r : reports) {
        EXPECT_EQ(r.size(), length);
        // A word takes bytes 1 to 4 after the identifier, so a report under five bytes has none to
        // read. It has already failed the length check and is skipped, which leaves the returned
        // list one word short.
        if (r.size() < 5) {
            continue;
        }
        // Offset 5 is the identifier plus the four bytes of the word; from there on only padding
        // is allowed. The identifier itself is not checked here.
        EXPECT_TRUE(std::all_of(r.begin() + 5, r.end(), [](uint8_t b) { return b == 0; }));
        words.push_back(get_le32(&r[1]));
    }
    return words;
}

// Joins the text of successive reports, skipping each identifier and stopping at the first zero of
// each report, so the padding does not end up between two pieces of the banner.
std::string report_text(const std::vector<Bytes> &reports) {
    std::string text;
    for (const Bytes &r : reports) {
        for (size_t i = 1; i < r.size() && r[i] != 0; ++i) {
            text += static_cast<char>(r[i]);
        }
    }
    return text;
}

// The banner as the USB bulk image sends it: one word per character.
Bytes as_words(const std::string &text) {
    Bytes b;
    for (char ch : text) {
        // The character is the low byte of a little-endian word: 'A' goes out as 41 00 00 00.
        b.insert(b.end(), {static_cast<uint8_t>(ch), 0, 0, 0});
    }
    return b;
}

// --- Older pair, serial ---

TEST(OlderRom, AnswersEachStepAndStartsTheImage) {
    sim::Board board(config(TARGET_KELA, sim::Link::serial));
    send(board, packet(ROM_CMD_TAV_STATUS));
    EXPECT_EQ(take_stream(board), word_bytes(TAV_DEVELOP_ACK));

    const Bytes file = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0xFF, 0x80, 0x7F, 0x01};
    // The older ROM acknowledges the announcement of a file before any data arrives and stays in
    // the rom phase. The ten bytes that follow get no answer of their own.
    send(board, packet(ROM_CMD_WRITE_FILE, 0x1FFE6000, 0, 10, 0, ROM_FILE_TYPE_IMAGE));
    EXPECT_EQ(take_stream(board), word_bytes(TAV_DEVELOP_ACK));
    EXPECT_EQ(board.phase(), sim::Phase::rom);

    // The rest of the file, the start command and a first key in one write.
    send(board, cat({file, packet(ROM_CMD_ERROR_STATUS), {'k'}}));
    const sim::BoardRecord record = board.record();
    EXPECT_EQ(record.file, file);
    EXPECT_EQ(record.file_address, 0x1FFE6000u);
    EXPECT_EQ(record.file_size, 10u);
    EXPECT_EQ(record.file_type, ROM_FILE_TYPE_IMAGE);
    // The query, the file announcement and the start command. File data must not be counted as
    // commands.
    EXPECT_EQ(record.commands.size(), 3u);
    EXPECT_TRUE(record.started);
    EXPECT_EQ(board.phase(), sim::Phase::image);
    EXPECT_EQ(record.console_keys, Bytes{'k'});
    const std::string banner = board.banner();
    // The order matters: the answer to the start command, then the banner, then the echo of the
    // key. On a serial link the image sends its banner without waiting for a greeting.
    EXPECT_EQ(take_stream(board),
              cat({word_bytes(COMPLETE_ACK), Bytes(banner.begin(), banner.end()), {'k'}}));
    EXPECT_TRUE(record.unexpected.empty());
}

TEST(OlderRom, CommandSplitOverManyWritesIsAnsweredOnce) {
    sim::Board board(config(TARGET_KELB, sim::Link::serial));
    const Bytes cmd = packet(ROM_CMD_TAV_STATUS);
    // Stops one byte short of the full command, so that the last byte can be sent by itself below
    // and shown to be the one that triggers the answer.
    for (size_t i = 0; i + 1 < cmd.size(); ++i) {
        board.host_write(&cmd[i], 1);
        EXPECT_FALSE(board.wait_output(0)) << "answered after byte " << i;
    }
    board.host_write(&cmd.back(), 1);
    EXPECT_TRUE(board.wait_output(0));
    EXPECT_EQ(take_stream(board), word_bytes(TAV_DEVELOP_ACK));
}

TEST(OlderRom, LaterFamilyCommandsAreNotAnswered) {
    sim::Board board(config(TARGET_KELB, sim::Link::serial));
    send(board, packet(ROM_CMD_JUMP, KELV_LOAD_ADDRESS));
    EXPECT_TRUE(take_stream(board).empty());
    EXPECT_EQ(board.phase(), sim::Phase::rom);
    // The refused command is kept byte for byte as unexpected input, and the board remains in its
    // ROM, ready for another command.
    EXPECT_EQ(board.record().unexpected, packet(ROM_CMD_JUMP, KELV_LOAD_ADDRESS));
}

// --- Misbehaviours, on the older pair's serial exchange ---

struct BehaviourCase {
    const char *name;
    sim::Behaviour behaviour;
    // Counts the ROM's answers from 1. It matters only to the wrong_word cases; the others carry 1
    // as a filler.
    int wrong_step;
    Bytes expected;  // everything the board sends for the fixed exchange below
    bool started;
    // How much of the 100-byte file the record ends up with: 40 when the board stalls, 0 when it
    // never accepted the announcement.
    size_t file_bytes;
};

class Misbehaviour : public testing::TestWithParam<BehaviourCase> {};

// Query, file of 100 bytes, start.
TEST_P(Misbehaviour, ChangesTheAnswers) {
    // A well-behaved board gives three answers here: one to the query, one to the file
    // announcement, none to the data, and one to the start. That makes 12 bytes, and wrong_step 3
    // therefore means the answer to the start command.
    const BehaviourCase &c = GetParam();
    sim::BoardConfig cfg = config(TARGET_KELB, sim::Link::serial, c.behaviour);
    cfg.wrong_step = c.wrong_step;
    cfg.wrong_value = 0x0BADF00D;
    // Set for every case, but only stall_file heeds it: 40 is less than the 100 announced, so that
    // file is never complete and the start command behind it goes unanswered.
    cfg.stall_after = 40;
    sim::Board board(cfg);
    send(board, packet(ROM_CMD_TAV_STATUS));
    send(board, packet(ROM_CMD_WRITE_FILE, 0xF8006000, 0, 100, 0, ROM_FILE_TYPE_IMAGE));
    send(board, Bytes(100, 0x42));
    send(board, packet(ROM_CMD_ERROR_STATUS));
    Bytes got = take_stream(board);
    const sim::BoardRecord record = board.record();
    // Only a started board has a banner to cut off. With no_start_ack the image does start and the
    // banner comes, though the acknowledgement before it is missing, so the test must go by the
    // record and not by the answers.
    if (record.started) {
        // The banner after the start is not part of the ROM's answers.
        const std::string banner = board.banner();
        // Must be an ASSERT: with less output than the banner is long, the iterator arithmetic and
        // the resize below would go out of range.
        ASSERT_GE(got.size(), banner.size());
        EXPECT_EQ(std::string(got.end() - static_cast<long>(banner.size()), got.end()), banner);
        got.resize(got.size() - banner.size());
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(record.started, c.started);
    EXPECT_EQ(record.file.size(), c.file_bytes);
}

const Bytes DEV = word_bytes(TAV_DEVELOP_ACK);
const Bytes PROD = word_bytes(TAV_PRODUCT_ACK);
const Bytes DONE = word_bytes(COMPLETE_ACK);
// Has to match the wrong_value set in ChangesTheAnswers. In wire order it is 0D F0 AD 0B.
const Bytes BAD = word_bytes(0x0BADF00D);

// A misbehaviour changes only the answers it concerns. Product mode replaces the two mode words
// but not the completion word, and a wrong word changes what is said, not what is done: the file
// is still stored and the image still starts.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, Misbehaviour,
    testing::Values(
        BehaviourCase{"good", sim::Behaviour::good, 1, cat({DEV, DEV, DONE}), true, 100},
        BehaviourCase{"product_mode", sim::Behaviour::product_mode, 1, cat({PROD, PROD, DONE}),
                      true, 100},
        BehaviourCase{"wrong_first", sim::Behaviour::wrong_word, 1, cat({BAD, DEV, DONE}), true,
                      100},
        BehaviourCase{"wrong_third", sim::Behaviour::wrong_word, 3, cat({DEV, DEV, BAD}), true,
                      100},
        // Takes the commands (the data after them too, as commands) and does nothing.
        BehaviourCase{"silent", sim::Behaviour::silent, 1, {}, false, 0},
        BehaviourCase{"stall_file", sim::Behaviour::stall_file, 1, cat({DEV, DEV}), false, 40},
        BehaviourCase{"no_start_ack", sim::Behaviour::no_start_ack, 1, cat({DEV, DEV}), true, 100}),
    testsupport::CaseName());

TEST(OlderRom, SilentBoardStillRecordsEveryCommand) {
    sim::Board board(config(TARGET_KELB, sim::Link::serial, sim::Behaviour::silent));
    send(board, packet(ROM_CMD_TAV_STATUS));
    send(board, packet(ROM_CMD_WRITE_FILE, 0xF8006000, 0, 100, 0, ROM_FILE_TYPE_IMAGE));
    // Sent straight after the announcement, with no file data between. A silent board does not go
    // over to receiving a file, so these 16 bytes are read as a third command and not as the first
    // bytes of the file.
    send(board, packet(ROM_CMD_ERROR_STATUS));
    const sim::BoardRecord record = board.record();
    // Guards the access to commands[2] below.
    ASSERT_EQ(record.commands.size(), 3u);
    EXPECT_EQ(Bytes(record.commands[2].begin(), record.commands[2].end()),
              packet(ROM_CMD_ERROR_STATUS));
    EXPECT_FALSE(record.file_announced);
    EXPECT_FALSE(record.started);
    EXPECT_FALSE(board.wait_output(0));
}

// --- Later family, HID ---

TEST(LaterRom, IdleReportIsOneZeroReportOutsideTheDialogue) {
    sim::Board board(config(TARGET_KELV3, sim::Link::hid));
    board.send_idle_report();
    EXPECT_EQ(take_reports(board), (std::vector<Bytes>{report(HID_REPORT_COMMAND, {})}));
    // A normal exchange after the idle report shows that the zeros were neither queued as input
    // nor counted as a command: the record holds one command and nothing unexpected.
    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_ERROR_STATUS)));
    EXPECT_EQ(report_words(take_reports(board)),
              (std::vector<uint32_t>{TAV_DEVELOP_ACK, COMPLETE_ACK}))
        << "the ROM answers as it would without it";
    const sim::BoardRecord record = board.record();
    EXPECT_EQ(record.commands.size(), 1u);
    EXPECT_TRUE(record.unexpected.empty());
}

TEST(LaterRom, ExchangesInReportsAndTheStartedImage) {
    sim::Board board(config(TARGET_KELV3, sim::Link::hid));
    // The later family answers with two reports, first the security mode and then the result,
    // where the older pair sends a single word.
    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_ERROR_STATUS)));
    EXPECT_EQ(report_words(take_reports(board)),
              (std::vector<uint32_t>{TAV_DEVELOP_ACK, COMPLETE_ACK}));

    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_WRITE_REG, 0x021B0000,
                                                         ROM_FORMAT_32BIT, 0, 0x55AA55AA)));
    EXPECT_EQ(report_words(take_reports(board)),
              (std::vector<uint32_t>{TAV_DEVELOP_ACK, WRITE_REG_ACK}));
    EXPECT_EQ(board.record().register_writes,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x021B0000, 0x55AA55AA}}));

    // 100 bytes of file: one full data report, then 36 bytes and padding that is no file.
    Bytes file(100);
    for (size_t i = 0; i < file.size(); ++i) {
        // The values run from 0xFF down to 0x9C and never reach zero, so padding taken for file
        // data would show up in the comparison.
        file[i] = static_cast<uint8_t>(0xFF - i);
    }
    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_WRITE_FILE, KELV_LOAD_ADDRESS, 0,
                                                         100, 0, ROM_FILE_TYPE_IMAGE)));
    EXPECT_TRUE(take_reports(board).empty()) << "no answer before the data";
    send_report(board, report(HID_REPORT_DATA, Bytes(file.begin(), file.begin() + 64)));
    EXPECT_TRUE(take_reports(board).empty());
    // Carries 36 file bytes and 28 of padding. The board has to stop at the announced 100 bytes,
    // and only now, with the file complete, does it send both words that the announcement left
    // open.
    send_report(board, report(HID_REPORT_DATA, Bytes(file.begin() + 64, file.end())));
    EXPECT_EQ(report_words(take_reports(board)),
              (std::vector<uint32_t>{TAV_DEVELOP_ACK, COMPLETE_ACK}));
    EXPECT_EQ(board.record().file, file);

    // A successful jump is answered with the mode word alone; no completion word follows. On HID
    // the board then waits in the started phase until it is re-plugged, instead of going straight
    // to the image as on a serial link.
    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_JUMP, KELV_LOAD_ADDRESS)));
    EXPECT_EQ(report_words(take_reports(board)), std::vector<uint32_t>{TAV_DEVELOP_ACK});
    EXPECT_EQ(board.phase(), sim::Phase::started);
    EXPECT_TRUE(board.record().started);

    board.replugged();
    EXPECT_EQ(board.phase(), sim::Phase::image);
    // The image does not speak first on HID: the start byte, sent under the data identifier, is
    // what brings the banner.
    send_report(board, report(HID_REPORT_DATA, {HID_START_BYTE}));
    const std::string banner = board.banner();
    // Ties the two halves of the session together: the register written through the ROM above is
    // listed by the image, in lower-case hex.
    EXPECT_NE(banner.find("0x021b0000 = 0x55aa55aa"), std::string::npos) << banner;
    EXPECT_EQ(report_text(take_reports(board)), banner);
    EXPECT_TRUE(board.record().greeted);

    send_report(board, report(HID_REPORT_DATA, {'q'}));
    const std::vector<Bytes> echo = take_reports(board);
    ASSERT_EQ(echo.size(), 1u);
    // The key goes out under the data identifier, but its echo comes back under the command
    // identifier, one report for the one key.
    EXPECT_EQ(echo[0], report(HID_REPORT_COMMAND, {'q'}));
    EXPECT_EQ(board.record().console_keys, Bytes{'q'});
    // In order: query, register write, file announcement, two data reports, jump, start byte, key.
    // Commands travel under 1, file data and everything for the image under 2.
    EXPECT_EQ(board.record().report_ids, (Bytes{1, 1, 1, 2, 2, 1, 2, 2}));
    EXPECT_TRUE(board.record().unexpected.empty());
}

TEST(LaterRom, CommandUnderTheDataIdentifierIsNotTaken) {
    sim::Board board(config(TARGET_KELV1, sim::Link::hid));
    // The packet itself is a valid query; only the identifier is wrong. It must end up as
    // unexpected input, with no command recorded and no answer.
    send_report(board, report(HID_REPORT_DATA, packet(ROM_CMD_ERROR_STATUS)));
    EXPECT_TRUE(take_reports(board).empty());
    EXPECT_TRUE(board.record().commands.empty());
    EXPECT_FALSE(board.record().unexpected.empty());
}

TEST(LaterRom, StartByteMustComeFirst) {
    sim::Board board(config(TARGET_KELV2, sim::Link::hid));
    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_JUMP, KELV_LOAD_ADDRESS)));
    // Throws away the answer to the jump, so that the emptiness check further down sees only what
    // the image sends.
    take_reports(board);
    // Reports sent while the device is off the bus are not the image's.
    send_report(board, report(HID_REPORT_DATA, {HID_START_BYTE}));
    board.replugged();
    EXPECT_FALSE(board.record().greeted);
    // Before the start byte a key is dropped altogether: no echo, no greeting, and no entry in
    // console_keys, which is checked at the end.
    send_report(board, report(HID_REPORT_DATA, {'x'}));
    EXPECT_TRUE(take_reports(board).empty());
    EXPECT_FALSE(board.record().greeted);
    send_report(board, report(HID_REPORT_DATA, {HID_START_BYTE}));
    EXPECT_TRUE(board.record().greeted);
    EXPECT_TRUE(board.record().console_keys.empty());
}

TEST(LaterRom, ReportLengthsFollowTheConfig) {
    sim::BoardConfig cfg = config(TARGET_KELV4, sim::Link::hid);
    // Nine bytes are the identifier and eight of payload, so a 16-byte command needs two reports
    // and is answered only after the second. Each answer is then the identifier, four bytes of
    // word and four zeros.
    cfg.input_report_length = 9;
    cfg.output_report_length = 9;
    sim::Board board(cfg);
    // A command in two short output reports.
    const Bytes cmd = packet(ROM_CMD_ERROR_STATUS);
    send_report(board, report(HID_REPORT_COMMAND, Bytes(cmd.begin(), cmd.begin() + 8), 9));
    EXPECT_TRUE(take_reports(board).empty());
    send_report(board, report(HID_REPORT_COMMAND, Bytes(cmd.begin() + 8, cmd.end()), 9));
    EXPECT_EQ(report_words(take_reports(board), 9),
              (std::vector<uint32_t>{TAV_DEVELOP_ACK, COMPLETE_ACK}));
}

TEST(LaterRom, MisbehavioursApplyToo) {
    struct {
        sim::Behaviour behaviour;
        std::vector<uint32_t> query;  // answers to the security-mode query
        std::vector<uint32_t> jump;   // answers to the start
    } cases[] = {
        {sim::Behaviour::product_mode, {TAV_PRODUCT_ACK, COMPLETE_ACK}, {TAV_PRODUCT_ACK}},
        {sim::Behaviour::wrong_word, {TAV_DEVELOP_ACK, 0xDEADC0DE}, {TAV_DEVELOP_ACK}},
        {sim::Behaviour::silent, {}, {}},
        {sim::Behaviour::no_start_ack, {TAV_DEVELOP_ACK, COMPLETE_ACK}, {}},
    };
    // Every case gets a fresh board, since the count of answers runs over the whole session. The
    // query takes answers 1 and 2 and the jump answer 3, so wrong_step 2 spoils only the end of
    // the query. No wrong_value is set here, so 0xDEADC0DE is the config's own default.
    for (const auto &c : cases) {
        sim::BoardConfig cfg = config(TARGET_KELV1, sim::Link::hid, c.behaviour);
        cfg.wrong_step = 2;
        sim::Board board(cfg);
        send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_ERROR_STATUS)));
        EXPECT_EQ(report_words(take_reports(board)), c.query);
        send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_JUMP, KELV_LOAD_ADDRESS)));
        EXPECT_EQ(report_words(take_reports(board)), c.jump);
    }
}

TEST(LaterRom, StalledFileIsNeverAnswered) {
    sim::BoardConfig cfg = config(TARGET_KELV1, sim::Link::hid, sim::Behaviour::stall_file);
    // Chosen to fall inside the second data report: 64 bytes of the first and 6 of the second are
    // kept. The stalled board also leaves the later query unanswered.
    cfg.stall_after = 70;
    sim::Board board(cfg);
    send_report(board,
                report(HID_REPORT_COMMAND, packet(ROM_CMD_WRITE_FILE, KELV_LOAD_ADDRESS, 0, 128)));
    send_report(board, report(HID_REPORT_DATA, Bytes(64, 1)));
    send_report(board, report(HID_REPORT_DATA, Bytes(64, 2)));
    send_report(board, report(HID_REPORT_COMMAND, packet(ROM_CMD_ERROR_STATUS)));
    EXPECT_TRUE(take_reports(board).empty());
    EXPECT_EQ(board.record().file.size(), 70u);
}

// --- USB bulk ---

class BulkImage : public testing::Test {
  protected:
    // Brings the board to the started phase without downloading a file: the start command alone is
    // enough. It returns void because the ASSERT macros need that. Tests call it first, as board_
    // is empty until then.
    void start(sim::Behaviour behaviour) {
        board_ = std::make_unique<sim::Board>(config(TARGET_KELB, sim::Link::usb_bulk, behaviour));
        send(*board_, packet(ROM_CMD_ERROR_STATUS));
        ASSERT_EQ(take_stream(*board_), word_bytes(COMPLETE_ACK));
        ASSERT_EQ(board_->phase(), sim::Phase::started);
    }
    std::unique_ptr<sim::Board> board_;
};

TEST_F(BulkImage, HandshakeEchoBannerAndKeys) {
    start(sim::Behaviour::good);
    EXPECT_FALSE(board_->wait_output(0)) << "nothing before the re-plug";
    // On USB the started image is not reachable yet. The re-plug moves the board from started to
    // image, and only then is input read as words for the image.
    board_->replugged();
    EXPECT_EQ(board_->phase(), sim::Phase::image);

    send(*board_, word_bytes(0x12345678));  // not the handshake: ignored
    EXPECT_TRUE(take_stream(*board_).empty());
    EXPECT_FALSE(board_->record().greeted);

    send(*board_, word_bytes(USB_HANDSHAKE_WORD));
    EXPECT_TRUE(board_->record().greeted);
    // The handshake word comes back first and the banner follows in the same stream, one word per
    // character.
    EXPECT_EQ(take_stream(*board_),
              cat({word_bytes(USB_HANDSHAKE_WORD), as_words(board_->banner())}));

    // Keys as words, split anyhow over the transfers.
    send(*board_, {'a', 0, 0});
    send(*board_, {0, 0x0D, 0, 0, 0});
    EXPECT_EQ(take_stream(*board_), (Bytes{'a', 0, 0, 0, 0x0D, 0, 0, 0}));
    EXPECT_EQ(board_->record().console_keys, (Bytes{'a', 0x0D}));

    // A word that is not a key and three zero bytes is no key.
    send(*board_, {'b', 0, 1, 0});
    EXPECT_TRUE(take_stream(*board_).empty());
    EXPECT_EQ(board_->record().console_keys, (Bytes{'a', 0x0D}));
    const Bytes unexpected = board_->record().unexpected;  // after the earlier non-handshake
    // The rejected word 0x12345678 was recorded earlier too, so only the last four bytes are
    // compared, and this check makes end() - 4 valid.
    ASSERT_GE(unexpected.size(), 4u);
    EXPECT_EQ(Bytes(unexpected.end() - 4, unexpected.end()), (Bytes{'b', 0, 1, 0}));
}

TEST_F(BulkImage, NoHandshakeEchoButTheBanner) {
    start(sim::Behaviour::no_handshake);
    board_->replugged();
    send(*board_, word_bytes(USB_HANDSHAKE_WORD));
    // Only the echo is missing. The board still takes the handshake as a greeting and sends its
    // banner.
    EXPECT_EQ(take_stream(*board_), as_words(board_->banner()));
}

TEST_F(BulkImage, NoReplugStaysOffTheBus) {
    start(sim::Behaviour::no_replug);
    // With no_replug this call changes nothing: the phase stays at started, so the handshake below
    // reaches no image and gets no reply.
    board_->replugged();
    EXPECT_EQ(board_->phase(), sim::Phase::started);
    send(*board_, word_bytes(USB_HANDSHAKE_WORD));
    EXPECT_FALSE(board_->wait_output(0));
    EXPECT_FALSE(board_->record().greeted);
}

// --running: the image runs from the start, with no boot ROM to answer a command.
TEST(RunningBoard, StartsAsTheImageOnEachLink) {
    sim::BoardConfig c = config(TARGET_KELA, sim::Link::serial);
    c.running = true;
    sim::Board serial(c);
    EXPECT_EQ(serial.phase(), sim::Phase::image);
    // Unlike a serial board started through its ROM, one that is already running sends no banner,
    // so the echo of the key is the first and only output.
    EXPECT_FALSE(serial.wait_output(0)) << "a serial image says nothing before a key";
    send(serial, {'k'});
    EXPECT_EQ(take_stream(serial), Bytes{'k'});

    c.link = sim::Link::usb_bulk;
    sim::Board bulk(c);
    // These 16 bytes are four whole words to the image. None is the handshake, and none is left
    // half read, so the real handshake that follows is still aligned.
    send(bulk, packet(ROM_CMD_ERROR_STATUS));  // no ROM: no answer, and it is no greeting
    EXPECT_TRUE(take_stream(bulk).empty());
    EXPECT_TRUE(bulk.record().commands.empty());
    send(bulk, word_bytes(USB_HANDSHAKE_WORD));
    EXPECT_TRUE(bulk.record().greeted);
    EXPECT_EQ(take_stream(bulk), cat({word_bytes(USB_HANDSHAKE_WORD), as_words(bulk.banner())}));

    sim::BoardConfig h = config(TARGET_KELV2, sim::Link::hid);
    h.running = true;
    sim::Board hid(h);
    // A running HID board takes the start byte at once, with no replugged() call before it.
    send_report(hid, report(HID_REPORT_DATA, {HID_START_BYTE}));
    EXPECT_TRUE(hid.record().greeted);
    EXPECT_EQ(report_text(take_reports(hid)), hid.banner());
}

TEST(BoardOutput, ListenerHearsOutputAndWaitWakes) {
    sim::Board board(config(TARGET_KELB, sim::Link::serial));
    int calls = 0;
    board.set_output_listener([&] { ++calls; });
    send(board, Bytes(8, 0));  // half a command: nothing to say
    EXPECT_EQ(calls, 0);
    // Completes a 16-byte command of zeros. It has to be consumed although it is unknown;
    // otherwise the query below would be read out of step and never answered.
    send(board, Bytes(8, 0));  // an unknown command: still nothing
    EXPECT_EQ(calls, 0);
    send(board, packet(ROM_CMD_TAV_STATUS));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(board.wait_output(0));
    // take_output hands out at most what was asked for.
    Bytes piece = {9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(board.take_output(piece, 3));
    EXPECT_EQ(piece, Bytes(DEV.begin(), DEV.begin() + 3));
    ASSERT_TRUE(board.take_output(piece));
    EXPECT_EQ(piece, Bytes{DEV[3]});
    EXPECT_FALSE(board.take_output(piece));
}

// --- The banner reflects the DDR settings the board got ---

class Banner : public testsupport::LinkTest {
  protected:
    // Downloads `image` to a serial board of `kind` and starts it.
    std::string started_banner(TARGET_TYPE kind, const Bytes &image) {
        sim::Board board(config(kind, sim::Link::serial));
        send(board, packet(ROM_CMD_WRITE_FILE, target_profile(kind)->load_address, 0,
                           static_cast<uint32_t>(image.size()), 0, ROM_FILE_TYPE_IMAGE));
        send(board, image);
        send(board, packet(ROM_CMD_ERROR_STATUS));
        const Bytes out = take_stream(board);
        const std::string banner = board.banner();
        // The first 8 bytes are two answers of four bytes each, to the file announcement and to
        // the start command. Everything behind them must be the banner.
        EXPECT_EQ(std::string(out.begin() + 8, out.end()), banner);
        return banner;
    }
    // The sample image with the tool's own DCD table for `nodes` patched in.
    Bytes patched(TARGET_TYPE kind, bool usb, const std::vector<DCD_NODE> &nodes) {
        // patch_image_dcd is handed only the image, so the kind and the table have to be in global
        // state by then. The order is therefore fixed: set the globals, clear the tables, fill
        // them, then patch.
        g_target_type = kind;
        g_use_usb = usb ? 1 : 0;
        Bytes image = sim::make_sample_image(kind, 4096);
        // Keeps the tool's messages out of the test output. GoogleTest allows one capture of
        // stdout at a time, so it must be ended before this helper returns.
        testing::internal::CaptureStdout();
        reset_dcd_tables();
        fill_dcd_table(nodes.data(), static_cast<uint32_t>(nodes.size()), usb);
        EXPECT_EQ(patch_image_dcd(image.data(), image.size()), 0);
        testing::internal::GetCapturedStdout();
        return image;
    }
};

TEST_F(Banner, OlderPairListsTheDcdEntriesAndTheUsbFlag) {
    const std::vector<DCD_NODE> nodes = {{0x53FD4068, 0xFFFFFFFF}, {0x63FD9000, 0x00000A0D}};
    // USB is on for this image and off for the next, so both states of the flag are checked, along
    // with tables of two entries and of one. The entries must appear in the order of the nodes, as
    // eight-digit lower-case hex.
    const std::string kelb = started_banner(TARGET_KELB, patched(TARGET_KELB, true, nodes));
    EXPECT_NE(kelb.find("DDR settings from the DCD table: 2\n"), std::string::npos) << kelb;
    EXPECT_NE(kelb.find("  0x53fd4068 = 0xffffffff\n  0x63fd9000 = 0x00000a0d\n"),
              std::string::npos)
        << kelb;
    EXPECT_NE(kelb.find("USB valid flag: set\n"), std::string::npos) << kelb;

    const std::vector<DCD_NODE> kela_nodes = {{0x73FA88A0, 0x00000200}};
    const std::string kela = started_banner(TARGET_KELA, patched(TARGET_KELA, false, kela_nodes));
    EXPECT_NE(kela.find("DDR settings from the DCD table: 1\n  0x73fa88a0 = 0x00000200\n"),
              std::string::npos)
        << kela;
    EXPECT_NE(kela.find("USB valid flag: not set\n"), std::string::npos) << kela;
}

TEST_F(Banner, UnpatchedSampleHasNoSettings) {
    const std::string banner =
        started_banner(TARGET_KELB, sim::make_sample_image(TARGET_KELB, 2048));
    EXPECT_NE(banner.find("DDR settings from the DCD table: 0\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find("memory test: no DDR settings, skipped\n"), std::string::npos);
    EXPECT_NE(banner.find("USB valid flag: not set\n"), std::string::npos);
}

// --- Sample files ---

class Samples : public testsupport::LinkTest, public testing::WithParamInterface<TARGET_TYPE> {};

TEST_P(Samples, ImageHasHeaderFillerDcdAndEveryByteValue) {
    const TARGET_TYPE kind = GetParam();
    g_target_type = kind;
    const Bytes image = sim::make_sample_image(kind, 5000);
    ASSERT_EQ(image.size(), 5000u);
    EXPECT_EQ(get_le32(&image[4]), target_profile(kind)->load_address);
    // The search for byte values starts behind the header, or behind the whole DCD area on the
    // older pair, so bytes found there cannot stand in for ones missing from the body.
    const size_t body = is_older_target(kind) ? dcd_area_end() : 16;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int value = 0; value < 256; ++value) {
        EXPECT_NE(std::find(image.begin() + static_cast<long>(body), image.end(), value),
                  image.end())
            << value;
    }
    if (is_older_target(kind)) {
        // Short requests still hold the whole DCD area, which the tool can patch.
        Bytes small = sim::make_sample_image(kind, 10);
        EXPECT_EQ(small.size(), dcd_area_end());
        EXPECT_EQ(patch_image_dcd(small.data(), small.size()), 0);
    }
}

TEST_P(Samples, ScriptParsesAndPassesTheAddressCheck) {
    const TARGET_TYPE kind = GetParam();
    const TARGET_PROFILE *profile = target_profile(kind);
    for (int count : {1, 8, static_cast<int>(profile->node_limit)}) {
        std::string text = sim::make_sample_script(kind, count);
        // The stream reads directly from the string's buffer, so text must stay alive and
        // unchanged until fclose. The assertion on the result comes before the capture starts, so
        // that an early return leaves no capture open.
        FILE *file = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(file, nullptr);
        std::vector<DCD_NODE> nodes(profile->node_limit);
        // Goes in as the capacity of nodes and comes out as the number parsed. The last count in
        // the loop fills the array to its limit.
        uint32_t node_count = profile->node_limit;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_ddr_script(file, nodes.data(), &node_count), 0);
        EXPECT_EQ(check_dcd_addresses(nodes.data(), node_count, profile->ranges->count,
                                      profile->ranges->ranges),
                  0);
        // Neither the parser nor the address check may print anything for a generated script; a
        // warning would fail the test even if both returned 0.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        fclose(file);
        EXPECT_EQ(node_count, static_cast<uint32_t>(count));
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(text.rfind("//", 0), 0u) << "opens with a comment";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Samples,
                         testing::Values(TARGET_KELB, TARGET_KELA, TARGET_KELV1, TARGET_KELV4),
                         [](const testing::TestParamInfo<TARGET_TYPE> &param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. The numeric value of the kind meets
                             // both conditions.
                             return std::to_string(static_cast<int>(param_info.param));
                         });

// A board answers to the identifiers the host looks for by default, kind by kind (the host
// reads them through usb_id_of; no override is applied in this program), unless it was
// given its own.
TEST(UsbIdentity, EachBoardAnswersToTheIdentifiersTheHostLooksFor) {
    for (const TARGET_PROFILE &profile : target_profiles()) {
        if (profile.kind == TARGET_KELV) {
            continue;
        }
        // Hides the config() helper on purpose of a bare BoardConfig: apart from the kind it holds
        // only defaults, so the first two checks see the identifiers that follow from the kind.
        sim::BoardConfig config;
        config.kind = profile.kind;
        const USB_ID host = usb_id_of(profile.kind);
        EXPECT_EQ(sim::usb_vendor_of(config), host.vendor_id) << profile.option_name;
        EXPECT_EQ(sim::usb_product_of(config), host.product_id) << profile.option_name;
        // Once the config names its own identifiers, they must win over those of the kind, for
        // every profile that was not skipped.
        config.vendor_id = 0x1234;
        config.product_id = 0x0056;
        EXPECT_EQ(sim::usb_vendor_of(config), 0x1234) << profile.option_name;
        EXPECT_EQ(sim::usb_product_of(config), 0x0056) << profile.option_name;
    }
}

}  // namespace
