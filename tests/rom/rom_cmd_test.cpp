// Command packets byte for byte, and response words read in the order received.
#include "rom/rom_cmd.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/named_case.h"

namespace {

using testsupport::PrintTo;

// Checks the command encoder and the response decoder against bytes written out by hand, so that
// tests which build their expectations with rom_build_cmd rest on something independent. Each row
// holds the encoder's arguments and the 16 bytes they must give: command in 2, address in 4,
// format in 1, count in 4, data in 4 and file type in 1. The decoder is tested apart, because
// answers arrive little-endian while commands leave big-endian.
struct PacketCase {
    const char *name;
    uint16_t command;
    uint32_t address;
    uint8_t format;
    uint32_t data_count;
    uint32_t data;
    uint8_t file_type;
    std::vector<uint8_t> wire;
};

class Packets : public testing::TestWithParam<PacketCase> {};

TEST_P(Packets, EncodeBigEndian) {
    const PacketCase &c = GetParam();
    ROM_CMD cmd;
    // A byte the encoder failed to set would stay 0xCC, a value no row expects, and so fail the
    // comparison.
    std::fill(std::begin(cmd.bytes), std::end(cmd.bytes), 0xCC);  // no clearing needed
    rom_build_cmd(&cmd, c.command, c.address, c.format, c.data_count, c.data, c.file_type);
    // Comparing whole vectors also checks the length, so the packet must be exactly as long as the
    // row's wire bytes.
    EXPECT_EQ(std::vector<uint8_t>(std::begin(cmd.bytes), std::end(cmd.bytes)), c.wire);
}

// In write_file the count 4096 is 0x00001000 and fills bytes 7 to 10, counted from 0, as 00 00 10
// 00. The data field stays zero there and the file type takes byte 15.
INSTANTIATE_TEST_SUITE_P(
    Examples, Packets,
    testing::Values(PacketCase{"tav_status",
                               ROM_CMD_TAV_STATUS,
                               0,
                               0,
                               0,
                               0,
                               0,
                               {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    PacketCase{"error_status",
                               ROM_CMD_ERROR_STATUS,
                               0,
                               0,
                               0,
                               0,
                               0,
                               {0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    PacketCase{"jump",
                               ROM_CMD_JUMP,
                               0x917000,
                               0,
                               0,
                               0,
                               0,
                               {0x0B, 0x0B, 0x00, 0x91, 0x70, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    PacketCase{"write_file",
                               ROM_CMD_WRITE_FILE,
                               0xF8006000,
                               0,
                               4096,
                               0,
                               ROM_FILE_TYPE_IMAGE,
                               {0x04, 0x04, 0xF8, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0xAA}},
                    PacketCase{"write_reg",
                               ROM_CMD_WRITE_REG,
                               0x021B0000,
                               ROM_FORMAT_32BIT,
                               0,
                               0x55AA55AA,
                               0,
                               {0x02, 0x02, 0x02, 0x1B, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
                                0x55, 0xAA, 0x55, 0xAA, 0x00}},
                    PacketCase{"read_reg",
                               ROM_CMD_READ_REG,
                               0x021B0000,
                               ROM_FORMAT_32BIT,
                               4,
                               0,
                               0,
                               {0x01, 0x01, 0x02, 0x1B, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x04,
                                0x00, 0x00, 0x00, 0x00, 0x00}},
                    // Every field distinct, so a swapped or misplaced byte shows.
                    PacketCase{"all_fields",
                               0x1234,
                               0x01020304,
                               0x05,
                               0x06070809,
                               0x0A0B0C0D,
                               0x0E,
                               {0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                0x0A, 0x0B, 0x0C, 0x0D, 0x0E}}),
    testsupport::CaseName());

// The four acknowledgement words read the same from either end, for example 12 34 34 12, so they
// cannot reveal a wrong byte order. The last two rows do: DE C0 AD DE must give 0xDEADC0DE, where
// big-endian reading would give 0xDEC0ADDE.
TEST(ResponseWords, ReadLittleEndianFromTheWire) {
    struct {
        std::vector<uint8_t> wire;
        uint32_t value;
    } cases[] = {
        {{0x12, 0x34, 0x34, 0x12}, TAV_PRODUCT_ACK}, {{0x56, 0x78, 0x78, 0x56}, TAV_DEVELOP_ACK},
        {{0x12, 0x8A, 0x8A, 0x12}, WRITE_REG_ACK},   {{0x88, 0x88, 0x88, 0x88}, COMPLETE_ACK},
        {{0xDE, 0xC0, 0xAD, 0xDE}, 0xDEADC0DE},      {{0x01, 0x02, 0x03, 0x04}, 0x04030201},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rom_word_from_bytes(c.wire.data()), c.value);
    }
    // Zero is the word the failure lines print when no answer came, so it must differ from each
    // acknowledgement or silence would pass as success.
    const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint32_t word = rom_word_from_bytes(zeros);
    EXPECT_NE(word, TAV_PRODUCT_ACK);
    EXPECT_NE(word, TAV_DEVELOP_ACK);
    EXPECT_NE(word, WRITE_REG_ACK);
    EXPECT_NE(word, COMPLETE_ACK);
}

}  // namespace
