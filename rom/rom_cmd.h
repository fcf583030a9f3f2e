// The boot ROM's serial download protocol on the wire: the 16-byte command packet, the
// command codes and field values the tool sends, the 4-byte response words it recognises,
// and the security mode learnt from them.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

constexpr uint32_t ROM_CMD_SIZE = 16;

// Fields big-endian: command_type[0..1] address[2..5] format[6] data_count[7..10]
// data[11..14] file_type[15].
struct ROM_CMD {
    uint8_t bytes[ROM_CMD_SIZE];
};

constexpr uint16_t ROM_CMD_READ_REG = 0x0101;
constexpr uint16_t ROM_CMD_WRITE_REG = 0x0202;
constexpr uint16_t ROM_CMD_TAV_STATUS = 0x0303;
constexpr uint16_t ROM_CMD_WRITE_FILE = 0x0404;
constexpr uint16_t ROM_CMD_ERROR_STATUS = 0x0505;
constexpr uint16_t ROM_CMD_JUMP = 0x0B0B;

constexpr uint8_t ROM_FORMAT_32BIT = 0x20;
constexpr uint8_t ROM_FILE_TYPE_IMAGE = 0xAA;

// Response words, read as little-endian integers (first byte received least significant).
constexpr uint32_t TAV_PRODUCT_ACK = 0x12343412;
constexpr uint32_t TAV_DEVELOP_ACK = 0x56787856;
constexpr uint32_t WRITE_REG_ACK = 0x128A8A12;
constexpr uint32_t COMPLETE_ACK = 0x88888888;

enum TAV_TYPE : uint8_t {
    PRODUCT = 1,
    DEVELOP = 2,
};

// Fills all 16 bytes of `cmd`.
void rom_build_cmd(ROM_CMD *cmd, uint16_t command_type, uint32_t address, uint8_t format,
                   uint32_t data_count, uint32_t data, uint8_t file_type);

// The value of a response word from its four bytes in the order received.
inline uint32_t rom_word_from_bytes(const uint8_t bytes[4]) {
    return get_le32(bytes);
}
