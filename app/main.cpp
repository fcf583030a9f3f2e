#include "app/corvell.h"
#include "platform/console_keyboard.h"

int main(int argc, char **argv) {
    platform::console_guard_output();
    return corvell_main(argc, argv);
}
