// What a simulated board received and how it ended, as a small text file: corvell-sim
// writes it when a run ends, and tests read it back to check what reached the board.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim {

struct RecordFile {
    BoardRecord record;
    Phase phase = Phase::rom;
    int plugs = 0;    // USB: times the device appeared on the bus
    int unplugs = 0;  // USB: times it dropped off
    // USB: the most OUT transfers the host had queued at once while the file came in.
    int file_transfers_in_flight = 0;
    // USB: the most bulk or interrupt IN transfers the host had queued at once.
    int in_transfers_in_flight = 0;
};

// One "key value" line per fact: "phase rom|started|image", "plugs N", "unplugs N",
// "file_transfers_in_flight N", "in_transfers_in_flight N", "command <hex>", "register <address>
// <value>", "file_announced 0|1", "file_address", "file_size", "file_type", "file <hex>",
// "report_ids <hex>", "started 0|1", "greeted 0|1", "console_keys <hex>",
// "console_key_times_us <decimal>...", "file_command_us N", "file_done_us N",
// "unexpected <hex>". Numbers in hexadecimal with 0x (counts and times in decimal), byte
// strings as plain hex.
std::string format_record(const RecordFile &file);

// Reads what format_record wrote. false on a malformed line.
bool parse_record(const std::string &text, RecordFile *file);

bool write_record_file(const std::string &path, const RecordFile &file);
bool read_record_file(const std::string &path, RecordFile *file);

}  // namespace sim
