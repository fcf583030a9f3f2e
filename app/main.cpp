#include "app/corvell.h"
#include "platform/console_keyboard.h"
#include "platform/standard_output.h"

int main(int argc, char **argv) {
    platform::standard_output_begin();
    platform::console_guard_output();
    return corvell_main(argc, argv);
}
