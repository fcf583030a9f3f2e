// The program's entry: readies standard output, the console and the arguments (as UTF-8)
// for this system, mirrors failures to a terminal when output is redirected, and runs
// corvell_main.
#include <string>
#include <vector>

#include "app/corvell.h"
#include "common/output.h"
#include "platform/console_keyboard.h"
#include "platform/files.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"

namespace {

// A failure's line on standard error, for the person who sent standard output elsewhere.
void failure_line_to_terminal(const char *line) {
    platform::stderr_erase_shown_line();
    const std::string text = std::string("corvell: ") + line + "\n";
    platform::stderr_write(text.data(), text.size());
}

}  // namespace

int main(int argc, char **argv) {
    platform::standard_output_begin();
    platform::console_guard_output();
    if (!platform::stdout_is_terminal() && platform::stderr_is_terminal()) {
        set_failure_mirror(failure_line_to_terminal);
    }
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
    return out_end_run(corvell_main(static_cast<int>(arguments.size()), utf8_argv.data()));
}
