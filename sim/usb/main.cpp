// corvell-usb-board: runs a program beside a simulated board on an emulated USB bus (see
// usb_board.h and the usage text). The exit status is the program's.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/usb/usb_board.h"

int main(int argc, char **argv) {
    sim::usb::reexec_under_preload(argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(sim::usb::usb_board_usage(argv[0]).c_str(), stdout);
        return 0;
    }
    sim::BoardConfig config;
    config.kind = TARGET_KELB;
    config.link = sim::Link::usb_bulk;
    sim::usb::UsbBoardOptions options;
    std::vector<std::string> child;
    std::string error;
    if (!sim::usb::parse_usb_board_args(args, config, options, child, error)) {
        std::fprintf(stderr, "%s: %s\n%s", argv[0], error.c_str(),
                     sim::usb::usb_board_usage(argv[0]).c_str());
        return 125;
    }
    return sim::usb::run_usb_board(config, child, options);
}
