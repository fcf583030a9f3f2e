// corvell-sim's command line: the options of a run in one record, the parser that fills it
// and the usage text that lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

struct Options {
    BoardConfig board;
    bool usb = false;
    bool gadget = false;
    std::string udc;
    int out_fillers = -1;
    int in_fillers = -1;
    bool hid_out_endpoint = true;
    int plug_delay_ms = 0;
    int replug_delay_ms = 1500;
    std::string usb_unusable;
    int timeout_s = 0;
    int boards = 1;
    std::string usb_speed;  // empty: unpaced
    int usb_round_trip_ms = 0;
    size_t usb_in_packet = 0;  // 0: a bulk IN transfer takes all it has room for
    uint32_t baud = 0;         // 0: no pace
    std::string port = "COM7";
    std::string port_dir;
    std::string record_file;
    std::string samples_dir;
    size_t image_size = 8192;
    std::vector<std::string> command;
};

enum class ParseOutcome {
    run,      // the options are complete and go together
    help,     // the usage text was asked for
    refused,  // an option is unknown, lacks its value or does not go with another
};

// Reads `args` (the arguments after the program's name) into `options`, settling the link
// the board ends up on. With help, `message` is the usage text for standard output; when
// refused, it is the one line that says why ("corvell-sim: ...\n") for standard error.
ParseOutcome parse_options(const std::vector<std::string> &args, Options *options,
                           std::string *message);

// What --help prints; the target names come from the target profiles.
std::string usage_text();

}  // namespace sim
