// What a simulated board received, as a small text file: corvell-sim writes it when a run
// ends, and tests read it back to check what reached the board.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim {

// One line per fact: "commands N", "command <hex>", "register <address> <value>",
// "file_announced 0|1", "file_address", "file_size", "file_type", "file <hex>",
// "report_ids <hex>", "started 0|1", "greeted 0|1", "console_keys <hex>",
// "unexpected <hex>". Numbers in hexadecimal with 0x, byte strings as plain hex.
std::string format_record(const BoardRecord &record);

// Reads what format_record wrote. false on a malformed line.
bool parse_record(const std::string &text, BoardRecord *record);

bool write_record_file(const std::string &path, const BoardRecord &record);
bool read_record_file(const std::string &path, BoardRecord *record);

}  // namespace sim
