/*
 * Turns a board's record into lines of text, a key followed by its value, and reads such text back
 * into the same structure. Writing to a file goes through format_record and reading through
 * parse_record, so both sides must agree on each key and on how its value is spelled: byte strings
 * as bare hex digits, addresses and sizes as 0x words, counts and times in decimal. The small
 * helpers in the unnamed namespace come in pairs, one that writes a form and one that reads it
 * back.
 */
#include "sim/record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string hex_bytes(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // The high half goes first, so 0xa5 becomes "a5", the order parse_hex_bytes expects.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

std::string hex_bytes(const std::vector<uint8_t> &bytes) {
    return hex_bytes(bytes.data(), bytes.size());
}

// An odd length is refused before `out` is touched; a bad digit is found only on the way, when
// `out` already holds the bytes before it. Empty text is valid and gives no bytes, which is how an
// empty field comes back.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> *out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    // By hand: a scan function per byte would measure the rest of the text each time,
    // which makes a recorded megabyte take many seconds.
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    out->clear();
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // For "a5" this is 10 * 16 + 5 = 165.
        out->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

std::string hex_word(uint32_t value) {
    // Ten characters and the terminator are needed: 255 gives "0x000000ff".
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

bool parse_word(const std::string &text, uint32_t *out) {
    unsigned long value = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix, so one function reads both "0x00002000" (8192) and
    // a plain count such as "12".
    value = std::strtoul(text.c_str(), &end, 0);
    // Text without a number leaves `end` at the start, and trailing characters leave it short of
    // the terminator; both are refused with `*out` unchanged.
    if (end == text.c_str() || *end != '\0') {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

// parse_record finds a phase by comparing against these names, so a new phase needs a case here
// and a place in the list there. Without its case it would be written as "rom".
const char *phase_name(Phase phase) {
    switch (phase) {
        case Phase::rom:
            return "rom";
        case Phase::started:
            return "started";
        case Phase::image:
            return "image";
    }
    return "rom";
}

}  // namespace

std::string format_record(const RecordFile &file) {
    const BoardRecord &record = file.record;
    std::ostringstream out;
    out << "phase " << phase_name(file.phase) << "\n";
    out << "plugs " << file.plugs << "\n";
    out << "unplugs " << file.unplugs << "\n";
    out << "file_transfers_in_flight " << file.file_transfers_in_flight << "\n";
    out << "in_transfers_in_flight " << file.in_transfers_in_flight << "\n";
    for (const auto &cmd : record.commands) {
        out << "command " << hex_bytes(cmd.data(), cmd.size()) << "\n";
    }
    for (const auto &[address, value] : record.register_writes) {
        out << "register " << hex_word(address) << " " << hex_word(value) << "\n";
    }
    out << "file_announced " << (record.file_announced ? 1 : 0) << "\n";
    out << "file_address " << hex_word(record.file_address) << "\n";
    out << "file_size " << hex_word(record.file_size) << "\n";
    out << "file_type " << hex_word(record.file_type) << "\n";
    out << "file " << hex_bytes(record.file) << "\n";
    out << "report_ids " << hex_bytes(record.report_ids) << "\n";
    out << "started " << (record.started ? 1 : 0) << "\n";
    out << "greeted " << (record.greeted ? 1 : 0) << "\n";
    out << "console_keys " << hex_bytes(record.console_keys) << "\n";
    // Each time brings its own leading space, so with no times the line is the bare key.
    out << "console_key_times_us";
    for (uint64_t at : record.console_key_times_us) {
        out << " " << at;
    }
    out << "\n";
    out << "file_command_us " << record.file_command_us << "\n";
    out << "file_done_us " << record.file_done_us << "\n";
    out << "unexpected " << hex_bytes(record.unexpected) << "\n";
    return out.str();
}

// Starts from a default record, so keys absent from the text keep their defaults. Lines may come
// in any order: a repeated "command" or "register" adds an entry, while a repeated single value
// replaces the earlier one. The first unknown key or malformed value ends the parse with false,
// leaving `file` partly filled.
bool parse_record(const std::string &text, RecordFile *file) {
    *file = RecordFile{};
    BoardRecord *record = &file->record;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        // With no space the whole line is the key and the value is empty, as for an empty list of
        // times.
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        uint32_t word = 0;
        bool ok = true;
        if (key == "phase") {
            ok = false;
            for (Phase phase : {Phase::rom, Phase::started, Phase::image}) {
                if (value == phase_name(phase)) {
                    file->phase = phase;
                    ok = true;
                }
            }
        } else if (key == "plugs" || key == "unplugs" || key == "file_transfers_in_flight" ||
                   key == "in_transfers_in_flight") {
            ok = parse_word(value, &word);
            (key == "plugs"                      ? file->plugs
             : key == "unplugs"                  ? file->unplugs
             : key == "file_transfers_in_flight" ? file->file_transfers_in_flight
                                                 : file->in_transfers_in_flight) =
                static_cast<int>(word);
        } else if (key == "command") {
            std::vector<uint8_t> bytes;
            // A command has a fixed size of 16 bytes, that is 32 hex digits; the check also keeps
            // the copy below within the array.
            ok = parse_hex_bytes(value, &bytes) && bytes.size() == 16;
            if (ok) {
                std::array<uint8_t, 16> cmd{};
                std::copy(bytes.begin(), bytes.end(), cmd.begin());
                record->commands.push_back(cmd);
            }
        } else if (key == "register") {
            const size_t gap = value.find(' ');
            uint32_t address = 0;
            ok = gap != std::string::npos && parse_word(value.substr(0, gap), &address) &&
                 parse_word(value.substr(gap + 1), &word);
            if (ok) {
                record->register_writes.emplace_back(address, word);
            }
        } else if (key == "file_announced" || key == "started" || key == "greeted") {
            ok = parse_word(value, &word);
            bool &flag = key == "file_announced" ? record->file_announced
                         : key == "started"      ? record->started
                                                 : record->greeted;
            flag = word != 0;
        } else if (key == "file_address") {
            ok = parse_word(value, &record->file_address);
        } else if (key == "file_size") {
            ok = parse_word(value, &record->file_size);
        } else if (key == "file_type") {
            ok = parse_word(value, &word);
            // Written as a full word but held in one byte: 0x31 travels as "0x00000031".
            record->file_type = static_cast<uint8_t>(word);
        } else if (key == "file") {
            ok = parse_hex_bytes(value, &record->file);
        } else if (key == "report_ids") {
            ok = parse_hex_bytes(value, &record->report_ids);
        } else if (key == "console_keys") {
            ok = parse_hex_bytes(value, &record->console_keys);
        } else if (key == "console_key_times_us") {
            std::istringstream numbers(value);
            record->console_key_times_us.clear();
            for (uint64_t at = 0; numbers >> at;) {
                record->console_key_times_us.push_back(at);
            }
            // The loop stops at the first failed read. Reaching the end of the text means all
            // numbers were taken, while a stray character stops it earlier and refuses the line.
            ok = numbers.eof();
        } else if (key == "file_command_us" || key == "file_done_us") {
            char *end = nullptr;
            // Times are 64-bit and don't go through parse_word: 32 bits of microseconds run out
            // after about 71 minutes.
            const uint64_t at = std::strtoull(value.c_str(), &end, 10);
            // An empty value needs its own test, since `end` would then already point at the
            // terminator.
            ok = !value.empty() && *end == '\0';
            (key == "file_command_us" ? record->file_command_us : record->file_done_us) = at;
        } else if (key == "unexpected") {
            ok = parse_hex_bytes(value, &record->unexpected);
        } else {
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool write_record_file(const std::string &path, const RecordFile &file) {
    // Replaces what the file held; binary mode keeps the line ends as the plain "\n" that
    // parse_record splits on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << format_record(file);
    return static_cast<bool>(out);
}

// If the file can't be opened, `file` stays as it was. An empty file counts as a valid record with
// default values.
bool read_record_file(const std::string &path, RecordFile *file) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parse_record(buffer.str(), file);
}

}  // namespace sim
