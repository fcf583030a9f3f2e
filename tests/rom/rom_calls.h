// The ROM operations as the ROM tests call them, with fixed arguments, so that a table of
// cases can name an operation.
#pragma once

#include <cstdint>
#include <vector>

#include "common/shared_types.h"
#include "rom/rom_cmd.h"
#include "rom/rom_ops.h"

namespace testrom {

// Gives the ROM tests two things: the bytes a command should have on the wire, and a way to run an
// operation picked by an enumerator. packet() encodes through rom_build_cmd itself, so comparing
// against it checks which commands go out and in what order, not the byte layout. call() maps an
// Op to the real rom_ function and takes its register addresses and values from k_nodes.
inline std::vector<uint8_t> packet(uint16_t type, uint32_t address = 0, uint8_t format = 0,
                                   uint32_t count = 0, uint32_t data = 0, uint8_t file_type = 0) {
    ROM_CMD cmd;
    rom_build_cmd(&cmd, type, address, format, count, data, file_type);
    return std::vector<uint8_t>(cmd.bytes, cmd.bytes + ROM_CMD_SIZE);
}

inline void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Register addresses valid for kelb.
inline const DCD_NODE k_nodes[5] = {
    {0x53FD4000, 0x00000001}, {0x53FD4004, 0x0A0D1113}, {0x63FDA000, 0x00000003},
    {0x53FA8000, 0xFFFFFFFF}, {0x63FD9000, 0x00000000},
};

enum class Op { check_tav, write, write_dcd, write_image, exec, read };

// Only write_image uses image and load_address. The result is the operation's own, or -1 for a
// value outside the enumeration.
inline int call(Op op, TAV_TYPE *tav, const std::vector<uint8_t> &image, uint32_t load_address) {
    uint8_t buffer[4] = {};
    switch (op) {
        case Op::check_tav:
            return rom_check_tav(tav);
        case Op::write:
            return rom_write(k_nodes[0].address, k_nodes[0].value);
        case Op::write_dcd:
            return rom_write_dcd(k_nodes, 5);
        case Op::write_image:
            return rom_write_image(image.data(), static_cast<uint32_t>(image.size()), load_address,
                                   ROM_FILE_TYPE_IMAGE);
        case Op::exec:
            return rom_exec();
        case Op::read:
            // The bytes read are dropped with the local buffer, so a test that checks them calls
            // rom_read directly.
            return rom_read(k_nodes[0].address, buffer, 4);
    }
    return -1;
}

}  // namespace testrom
