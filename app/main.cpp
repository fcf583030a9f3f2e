#include <string>
#include <vector>

#include "app/corvell.h"
#include "common/output.h"
#include "platform/console_keyboard.h"
#include "platform/files.h"
#include "platform/standard_output.h"

int main(int argc, char **argv) {
    platform::standard_output_begin();
    platform::console_guard_output();
    if (platform::standard_output_needs_writer()) {
        set_standard_output_writer(platform::standard_output_write);
    }
    // The arguments in UTF-8, as the rest of the tool takes every text.
    std::vector<std::string> arguments = platform::program_arguments(argc, argv);
    std::vector<char *> utf8_argv;
    for (std::string &argument : arguments) {
        utf8_argv.push_back(argument.data());
    }
    utf8_argv.push_back(nullptr);
    return corvell_main(static_cast<int>(arguments.size()), utf8_argv.data());
}
