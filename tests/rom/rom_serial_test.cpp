// The ROM operations of the older pair through the dispatch and the real serial code, on a
// pseudo-terminal against the board model: the exchanges on the wire, every failure line
// when the board answers wrongly, not at all, or the line dies, and binary safety.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "link/device.h"
#include "link/pty_board.h"
#include "rom/rom_ops.h"
#include "rom_calls.h"
#include "support/named_case.h"

namespace {

using testsupport::PrintTo;

using namespace testserial;
using testrom::append;
using testrom::k_nodes;
using testrom::Op;
using testrom::packet;

class RomOnPty : public SerialRoute {
  protected:
    void open_board(TARGET_TYPE kind, const sim::BoardConfig &config, bool cooked = false) {
        testsupport::use_link(LinkKind::serial, kind);
        port_ = std::make_unique<PtyBoard>(config, cooked);
        ASSERT_TRUE(port_->started);
        testing::internal::CaptureStdout();
        const int opened = OpenUART(PORT_NAME);
        ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(opened, 1);
    }
    void open_board(TARGET_TYPE kind, sim::Behaviour behaviour = sim::Behaviour::good) {
        open_board(kind, serial_board(kind, behaviour));
    }
    // Runs one operation and returns what it printed.
    std::string run(const std::function<int()> &op, int *result) {
        testing::internal::CaptureStdout();
        *result = op();
        return testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        SerialRoute::TearDown();
        port_.reset();
    }
    sim::Board &board() { return port_->board; }
    sim::PtyTransport &transport() { return port_->transport; }

    std::unique_ptr<PtyBoard> port_;
    TAV_TYPE tav_ = static_cast<TAV_TYPE>(0);
};

// Fixes the load address for the tables below, which all run on TARGET_KELB.
int call(Op op, TAV_TYPE *tav, const std::vector<uint8_t> &image) {
    return testrom::call(op, tav, image, 0xF8006000);
}

// --- The exchanges that succeed, for both older targets ---

class OlderTarget : public RomOnPty, public testing::WithParamInterface<TARGET_TYPE> {};

TEST_P(OlderTarget, SecurityModeQuery) {
    const TARGET_TYPE kind = GetParam();
    const struct {
        sim::Behaviour behaviour;
        TAV_TYPE mode;
    } cases[] = {{sim::Behaviour::good, DEVELOP}, {sim::Behaviour::product_mode, PRODUCT}};
    // Both modes run in one test, each on a new board and port.
    for (const auto &c : cases) {
        open_board(kind, c.behaviour);
        // Declared inside the loop so that the first mode cannot carry over and hide a second
        // query that stores nothing.
        TAV_TYPE tav = static_cast<TAV_TYPE>(0);
        int result = 0;
        const auto start = Clock::now();
        EXPECT_EQ(run([&] { return rom_check_tav(&tav); }, &result), "");
        // The older pair's ROM answers with one word; a second read would wait its 7 s.
        EXPECT_LT(elapsed_ms(start), 2000);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(tav, c.mode);
        // The query must send one 16-byte packet and nothing more.
        EXPECT_EQ(transport().host_bytes(), packet(ROM_CMD_TAV_STATUS));
        // Ends this round's connection, because the next open_board() replaces the terminal behind
        // it.
        CloseUART();
    }
}

TEST_P(OlderTarget, DownloadStartAndTheImageAnswers) {
    const TARGET_TYPE kind = GetParam();
    open_board(kind);
    const TARGET_PROFILE *profile = target_profile(kind);
    const std::vector<uint8_t> image = sim::make_sample_image(kind, 6000);
    int result = 0;
    EXPECT_EQ(run([&] { return rom_check_tav(&tav_); }, &result), "");
    EXPECT_EQ(result, 1);
    // Times the download alone. A read after the data would find no answer and wait 7 s, well over
    // the 3 s allowed.
    const auto download_start = Clock::now();
    EXPECT_EQ(run(
                  [&] {
                      return rom_write_image(image.data(), static_cast<uint32_t>(image.size()),
                                             profile->load_address, ROM_FILE_TYPE_IMAGE);
                  },
                  &result),
              "");
    EXPECT_EQ(result, 1);
    EXPECT_LT(elapsed_ms(download_start), 3000) << "nothing is awaited after the data";
    EXPECT_EQ(run(rom_exec, &result), "");
    EXPECT_EQ(result, 1);

    // The full stream from the host is 16 + 16 + 6000 + 16 = 6048 bytes. The image goes out raw
    // between the packets, with no framing of its own.
    std::vector<uint8_t> wire = packet(ROM_CMD_TAV_STATUS);
    append(wire, packet(ROM_CMD_WRITE_FILE, profile->load_address, 0,
                        static_cast<uint32_t>(image.size()), 0, ROM_FILE_TYPE_IMAGE));
    append(wire, image);
    // On this pair exec sends the error status command, and the completion word in reply counts as
    // a successful start.
    append(wire, packet(ROM_CMD_ERROR_STATUS));
    EXPECT_EQ(transport().host_bytes(), wire);

    // No polling is needed: the board answered the start command, which follows the image on the
    // line, so it has already taken in all the data.
    const sim::BoardRecord record = board().record();
    EXPECT_EQ(record.file_address, profile->load_address);
    EXPECT_EQ(record.file_size, image.size());
    EXPECT_EQ(record.file_type, ROM_FILE_TYPE_IMAGE);
    EXPECT_EQ(record.file, image);
    EXPECT_TRUE(record.started);

    // The started image prints its banner on the same line and echoes keys.
    const std::string banner = board().banner();
    std::vector<uint8_t> got(banner.size(), 0);
    // Asks for exactly the banner's length, so nothing of it is left on the line to be mistaken
    // for the echo.
    EXPECT_EQ(ReadUART(static_cast<uint32_t>(got.size()), got.data()), 1);
    EXPECT_EQ(std::string(got.begin(), got.end()), banner);
    // 0x03 is the usual interrupt character of a terminal, so its echo also shows that the line
    // treats it as plain data.
    const uint8_t key = 0x03;
    uint32_t written = 0;
    EXPECT_EQ(WriteDevice(&key, 1, &written), 1);
    uint8_t echo = 0;
    EXPECT_EQ(ReadDevice(&echo, 1), 1);
    EXPECT_EQ(echo, key);
    // Read after the echo has come back, by which time the board must have received the key.
    EXPECT_EQ(board().record().console_keys, std::vector<uint8_t>{key});
}

TEST_P(OlderTarget, RegisterWritesAndRead) {
    const TARGET_TYPE kind = GetParam();
    open_board(kind);
    int result = 0;
    // A count of zero or less succeeds and sends nothing. The wire comparison further down
    // confirms it, since the bytes sent begin with the first node of the third call.
    EXPECT_EQ(run([] { return rom_write_dcd(k_nodes, 0); }, &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(run([] { return rom_write_dcd(k_nodes, -3); }, &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(run([] { return rom_write_dcd(k_nodes, 3); }, &result), "");
    EXPECT_EQ(result, 1);

    std::vector<uint8_t> wire;
    for (int i = 0; i < 3; ++i) {
        append(wire, packet(ROM_CMD_WRITE_REG, k_nodes[i].address, ROM_FORMAT_32BIT, 0,
                            k_nodes[i].value));
    }
    // Three nodes give three 16-byte packets, 48 bytes in all. The board's answers are not part of
    // this stream.
    EXPECT_EQ(transport().host_bytes(), wire);
    const std::vector<std::pair<uint32_t, uint32_t>> written = {
        {k_nodes[0].address, k_nodes[0].value},
        {k_nodes[1].address, k_nodes[1].value},
        {k_nodes[2].address, k_nodes[2].value}};
    EXPECT_EQ(board().record().register_writes, written);

    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The value of this node, 0x0A0D1113, consists of line feed, carriage return and the two
    // flow-control characters, so a terminal that altered any of them would spoil the result.
    EXPECT_EQ(run([&] { return rom_read(k_nodes[1].address, buffer, 4); }, &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rom_word_from_bytes(buffer), k_nodes[1].value);
    // host_bytes() holds everything sent since the port opened, so the read command is added to
    // the same expected stream.
    append(wire, packet(ROM_CMD_READ_REG, k_nodes[1].address, ROM_FORMAT_32BIT, 4));
    EXPECT_EQ(transport().host_bytes(), wire);
}

// The lambda supplies the test name suffix and calls everything but TARGET_KELB kela. A third kind
// would need a branch of its own, since the names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Kinds, OlderTarget, testing::Values(TARGET_KELB, TARGET_KELA),
                         [](const testing::TestParamInfo<TARGET_TYPE> &param_info) {
                             return param_info.param == TARGET_KELB ? "kelb" : "kela";
                         });

// --- Wrong answers ---

struct WrongCase {
    const char *name;
    Op op;
    int wrong_step;
    uint32_t wrong_value;
    std::string output;
    size_t host_bytes;  // what the board got in all: no command after the failure
};

// A security query answered with `word`, which no boot ROM sends: its line and the reason.
std::string not_a_rom_answer(const std::string &word) {
    return "rom_check_tav: reading TAV ack failed " + word + "\n" + word +
           " is no answer a boot ROM gives: the board is not in serial download mode; reset it "
           "into serial download mode and run again.\n";
}

class WrongAnswer : public RomOnPty, public testing::WithParamInterface<WrongCase> {};

TEST_P(WrongAnswer, PrintsTheWordAndStops) {
    const WrongCase &c = GetParam();
    sim::BoardConfig config = serial_board(TARGET_KELB, sim::Behaviour::wrong_word);
    config.wrong_step = c.wrong_step;
    config.wrong_value = c.wrong_value;
    // The line starts with cooked settings, so the rows with control bytes pass only if opening
    // the port switches that processing off.
    open_board(TARGET_KELB, config, /*cooked=*/true);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 4096);
    int result = -1;
    EXPECT_EQ(run([&] { return call(c.op, &tav_, image); }, &result), c.output);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tav_, 0) << "a failed query leaves the mode as it was";
    // 16 bytes are one command, so a larger total would show that the operation kept sending after
    // the bad answer.
    EXPECT_EQ(transport().host_bytes().size(), c.host_bytes);
}

constexpr uint32_t DEADC0DE = 0xDEADC0DE;

INSTANTIATE_TEST_SUITE_P(
    Failures, WrongAnswer,
    testing::Values(
        WrongCase{"query", Op::check_tav, 1, DEADC0DE, not_a_rom_answer("0xdeadc0de"), 16},
        // Line ends and flow-control bytes in the answer arrive as they were sent.
        WrongCase{"query_binary_word", Op::check_tav, 1, 0x13110D0A, not_a_rom_answer("0x13110d0a"),
                  16},
        WrongCase{"query_binary_word_2", Op::check_tav, 1, 0x00030A0D,
                  not_a_rom_answer("0x00030a0d"), 16},
        WrongCase{"query_write_ack_is_no_mode", Op::check_tav, 1, WRITE_REG_ACK,
                  not_a_rom_answer("0x128a8a12"), 16},
        // Four zero bytes at once are a word, not silence.
        WrongCase{"query_zero_word", Op::check_tav, 1, 0, not_a_rom_answer("0x00000000"), 16},
        // The query's own first word back: the board echoes, its ROM is not there.
        WrongCase{"query_echoed", Op::check_tav, 1, 0x00000303,
                  "rom_check_tav: reading TAV ack failed 0x00000303\n"
                  "0x00000303 is the query's own first word sent back, not an answer "
                  "of the boot ROM: the board is not in serial download mode (a "
                  "started image or another program answers); reset it into serial "
                  "download mode and run again.\n",
                  16},
        WrongCase{"write_first_word", Op::write, 1, DEADC0DE,
                  "rom_write: reading TAV ack failed 0xdeadc0de\n", 16},
        WrongCase{"write_second_word", Op::write, 2, DEADC0DE,
                  "rom_write: reading CMD ack failed 0xdeadc0de\n", 16},
        WrongCase{"write_second_word_tav", Op::write, 2, TAV_DEVELOP_ACK,
                  "rom_write: reading CMD ack failed 0x56787856\n", 16},
        // Third of five nodes: answers 1-4 belong to the first two.
        WrongCase{"dcd_third_node", Op::write_dcd, 5, DEADC0DE,
                  "rom_write: reading TAV ack failed 0xdeadc0de\n"
                  "ROM Write failed, addr: 0x63fda000\n",
                  48},
        WrongCase{"dcd_third_node_second_word", Op::write_dcd, 6, DEADC0DE,
                  "rom_write: reading CMD ack failed 0xdeadc0de\n"
                  "ROM Write failed, addr: 0x63fda000\n",
                  48},
        // No data goes out after a refused file command.
        WrongCase{"image", Op::write_image, 1, DEADC0DE,
                  "rom_write_image: reading TAV ack failed 0xdeadc0de\n", 16},
        WrongCase{"exec", Op::exec, 1, DEADC0DE, "rom_exec: reading ERROR ack failed 0xdeadc0de\n",
                  16},
        WrongCase{"exec_tav_ack_is_no_completion", Op::exec, 1, TAV_DEVELOP_ACK,
                  "rom_exec: reading ERROR ack failed 0x56787856\n", 16},
        WrongCase{"read", Op::read, 1, DEADC0DE, "rom_read: reading TAV ack failed: 0xdeadc0de\n",
                  16}),
    testsupport::CaseName());

TEST_F(RomOnPty, DcdStopsAtTheFailingNode) {
    sim::BoardConfig config = serial_board(TARGET_KELB, sim::Behaviour::wrong_word);
    // Answer 5 is the first answer to the third node, after two answers for each of the first two.
    config.wrong_step = 5;
    open_board(TARGET_KELB, config);
    int result = -1;
    // The printed text is ignored here because the table above already checks it; this test looks
    // at what the board received.
    run([] { return rom_write_dcd(k_nodes, 5); }, &result);
    EXPECT_EQ(result, 0);
    const sim::BoardRecord record = board().record();
    ASSERT_EQ(record.commands.size(), 3u);
    // The address follows the two command bytes, so it occupies bytes 2 to 5 of the packet, high
    // byte first.
    EXPECT_EQ(get_be32(&record.commands[2][2]), k_nodes[2].address);
    // The board carried out the third write; only its answer was wrong. Nodes 4 and 5 never
    // went out.
    ASSERT_EQ(record.register_writes.size(), 3u);
    EXPECT_EQ(record.register_writes[1].first, k_nodes[1].address);
}

// A serial image starts talking at once: an unacknowledged start reads the first four
// characters of its banner in place of the answer, and the rest follows on the line.
TEST_F(RomOnPty, UnacknowledgedStartReadsTheBannerInstead) {
    open_board(TARGET_KELB, sim::Behaviour::no_start_ack);
    const std::string banner = board().banner();
    // Four characters go to the failed start, so the banner must be longer for the check of the
    // remainder to mean anything.
    ASSERT_GE(banner.size(), 8u);
    char word[16];
    // The expected word is worked out from the banner itself, decoded and printed as the operation
    // does it, so the test does not depend on the banner's wording.
    std::snprintf(word, sizeof word, "0x%08x",
                  rom_word_from_bytes(reinterpret_cast<const uint8_t *>(banner.data())));
    int result = -1;
    EXPECT_EQ(run(rom_exec, &result),
              std::string("rom_exec: reading ERROR ack failed ") + word + "\n");
    EXPECT_EQ(result, 0);
    // The operation reports failure although the image did start: a result of 0 means only that no
    // completion word was read.
    EXPECT_TRUE(board().record().started);
    std::vector<uint8_t> rest(banner.size() - 4);
    // The failed start must have taken exactly four bytes and thrown away nothing else that had
    // arrived.
    EXPECT_EQ(ReadUART(static_cast<uint32_t>(rest.size()), rest.data()), 1);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), banner.substr(4));
}

// --- The line dies ---

struct DeadCase {
    const char *name;
    Op op;
    // A std::string because each text is joined at run time from the shared lines and, for the
    // query, the number of EIO.
    std::string output;
};

// The link's own line and how far the write got: not one byte of the command.
const std::string kDeadWrite =
    "Write COM failed.\nThe serial port took 0 of 16 bytes, then failed: input/output error.\n";

class DeadLine : public RomOnPty, public testing::WithParamInterface<DeadCase> {};

TEST_P(DeadLine, CommandWriteFails) {
    const DeadCase &c = GetParam();
    open_board(TARGET_KELB);
    transport().stop();  // the board side hangs up; the port stays open here
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 4096);
    int result = -1;
    // The output has to match in full, so the operation must stop at the failed write and not go
    // on to report an absent answer too.
    EXPECT_EQ(run([&] { return call(c.op, &tav_, image); }, &result), c.output);
    EXPECT_EQ(result, 0);
}

// As the first command already fails, the register list names the address of k_nodes[0]. Only the
// query adds the system's error number to its line.
INSTANTIATE_TEST_SUITE_P(
    Failures, DeadLine,
    testing::Values(
        DeadCase{"query", Op::check_tav,
                 kDeadWrite +
                     "rom_check_tav: writing cmd to device failed and error code "
                     "is " +
                     std::to_string(EIO) + "\n"},
        DeadCase{"write", Op::write, kDeadWrite + "rom_write: writing to device failed\n"},
        DeadCase{"dcd", Op::write_dcd,
                 kDeadWrite + "rom_write: writing to device failed\n"
                              "ROM Write failed, addr: 0x53fd4000\n"},
        DeadCase{"image", Op::write_image,
                 kDeadWrite + "rom_write_image: writing cmd to device failed\n"},
        DeadCase{"exec", Op::exec, kDeadWrite + "rom_exec: writing cmd to device failed\n"},
        DeadCase{"read", Op::read, kDeadWrite + "rom_write: writing to device failed\n"}),
    testsupport::CaseName());

TEST_F(RomOnPty, DataWriteFailsWhenTheLineDiesAfterTheAnswer) {
    open_board(TARGET_KELB);
    // Larger than the line can buffer, so the write is still going when the line dies.
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 256 * 1024);
    // The limit equals one command packet, so the file command gets through whole and the line
    // dies during the data.
    transport().hang_up_after(ROM_CMD_SIZE);
    int result = -1;
    const std::string output = run([&] { return call(Op::write_image, &tav_, image); }, &result);
    // How far the data got before the line died: some of it, never all.
    const std::regex lines(
        "Write COM failed\\.\n"
        "The serial port took ([0-9]+) of 262144 bytes, then failed: input/output error\\.\n"
        "rom_write_image: sending file failed\n");
    std::smatch taken;
    ASSERT_TRUE(std::regex_match(output, taken, lines)) << output;
    EXPECT_LT(std::stoul(taken[1].str()), image.size());
    EXPECT_EQ(result, 0);
    // Confirms that the planned hang-up took place, so the failure above is not due to some other
    // cause.
    EXPECT_TRUE(transport().hung_up());
}

// --- Binary safety ---

TEST_F(RomOnPty, ImageWithEveryByteValueArrivesUnchanged) {
    // The line starts out cooked, so any setting the open misses would show.
    open_board(TARGET_KELB, serial_board(TARGET_KELB), /*cooked=*/true);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 64 * 1024);
    // Checks the sample itself first. Without these bytes in it, among them line feed, carriage
    // return, the flow-control pair and the interrupt character, an unchanged arrival would prove
    // little.
    for (int value : {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0x7F, 0xFF}) {
        ASSERT_NE(std::find(image.begin() + 1652, image.end(), value), image.end()) << value;
    }
    int result = 0;
    EXPECT_EQ(run(
                  [&] {
                      return rom_write_image(image.data(), static_cast<uint32_t>(image.size()),
                                             0xF8006000, ROM_FILE_TYPE_IMAGE);
                  },
                  &result),
              "");
    EXPECT_EQ(result, 1);
    // On this pair rom_write_image returns once the data is written and awaits no answer, so the
    // board may still be reading. The test has to wait for the full size before it compares the
    // contents.
    ASSERT_TRUE(eventually([&] { return board().record().file.size() == image.size(); }));
    EXPECT_TRUE(board().record().file == image);

    // And the other way: every byte value from the board.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < 256; ++i) {
        // The values run down from 255 to 0, so each byte value occurs exactly once.
        all[i] = static_cast<uint8_t>(255 - i);
    }
    // These bytes come from the board's side without any command, so the read below tests the
    // receiving direction alone.
    transport().inject(all);
    std::vector<uint8_t> got(256, 0x5A);
    EXPECT_EQ(ReadUART(256, got.data()), 1);
    EXPECT_EQ(got, all);
}

// --- Silence: each costs the read's 7 s, so each is a test of its own ---

struct SilentCase {
    const char *name;
    sim::Behaviour behaviour;
    std::vector<Op> ops;  // all but the last succeed
    const char *output;   // of the last
};

class SilentBoard : public RomOnPty, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentBoard, FailsAtTheFirstWordWithZero) {
    const SilentCase &c = GetParam();
    sim::BoardConfig config = serial_board(TARGET_KELB, c.behaviour);
    // 1000 is less than the 4096 bytes of the image, so a board that stalls stops within the file.
    config.stall_after = 1000;
    open_board(TARGET_KELB, config);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 4096);
    // Runs every operation but the last. With a single entry the loop does nothing; the list must
    // hold at least one, because back() is called on it below.
    for (size_t i = 0; i + 1 < c.ops.size(); ++i) {
        int result = 0;
        EXPECT_EQ(run([&] { return call(c.ops[i], &tav_, image); }, &result), "");
        EXPECT_EQ(result, 1);
    }
    int result = -1;
    // The clock starts after the preparing operations, so only the failing one is measured.
    const auto start = Clock::now();
    EXPECT_EQ(run([&] { return call(c.ops.back(), &tav_, image); }, &result), c.output);
    const long took = elapsed_ms(start);
    EXPECT_EQ(result, 0);
    // One read's limit, not two: the operation stops at the first missing word.
    EXPECT_GE(took, 6900);
    EXPECT_LE(took, 8000);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SilentBoard,
    testing::Values(SilentCase{"query",
                               sim::Behaviour::silent,
                               {Op::check_tav},
                               "rom_check_tav: reading TAV ack failed 0x00000000\n"
                               "No answer came within 7 s: the board is not in serial download "
                               "mode, or not on this link; check the cable, reset the board into "
                               "serial download mode and run again (with -wait-board, reset it "
                               "after the start).\n"},
                    SilentCase{"write",
                               sim::Behaviour::silent,
                               {Op::write},
                               "rom_write: reading TAV ack failed 0x00000000\n"},
                    SilentCase{"image",
                               sim::Behaviour::silent,
                               {Op::write_image},
                               "rom_write_image: reading TAV ack failed 0x00000000\n"},
                    SilentCase{"exec",
                               sim::Behaviour::silent,
                               {Op::exec},
                               "rom_exec: reading ERROR ack failed 0x00000000\n"},
                    // The older pair reads nothing after the data, so a stalled download shows at
                    // the start command.
                    SilentCase{"exec_after_stalled_file",
                               sim::Behaviour::stall_file,
                               {Op::write_image, Op::exec},
                               "rom_exec: reading ERROR ack failed 0x00000000\n"},
                    SilentCase{"read",
                               sim::Behaviour::silent,
                               {Op::read},
                               "rom_read: reading TAV ack failed: 0x00000000\n"}),
    testsupport::CaseName());

}  // namespace
