// The exchanges with the boot ROM in serial download mode: security-mode query, register
// writes, file download, start, memory read. Each returns 1 for success and 0 after its
// message.
#pragma once

#include <cstdint>

#include "common/shared_types.h"
#include "rom/rom_cmd.h"

int rom_check_tav(TAV_TYPE *tav_type);
int rom_write(uint32_t address, uint32_t value);
int rom_write_dcd(const DCD_NODE *nodes, int count);
int rom_write_image(const uint8_t *data, uint32_t size, uint32_t address, uint8_t file_type);
int rom_exec();
int rom_read(uint32_t address, uint8_t *buffer, uint32_t count);
