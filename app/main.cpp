#include <string>

#include "app/corvell.h"
#include "common/output.h"
#include "platform/console_keyboard.h"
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
    return out_end_run(corvell_main(argc, argv));
}
