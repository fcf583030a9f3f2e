/*
 * Lays the fields of one command into its packet at fixed offsets; command type 0x0B0B, for
 * instance, becomes the bytes 0B 0B.
 */
#include "rom/rom_cmd.h"

#include "common/byte_order.h"

void rom_build_cmd(ROM_CMD *cmd, uint16_t command_type, uint32_t address, uint8_t format,
                   uint32_t data_count, uint32_t data, uint8_t file_type) {
    uint8_t *b = cmd->bytes;
    b[0] = static_cast<uint8_t>(command_type >> 8);
    b[1] = static_cast<uint8_t>(command_type);
    put_be32(b + 2, address);
    b[6] = format;
    put_be32(b + 7, data_count);
    put_be32(b + 11, data);
    b[15] = file_type;
}
