// A tiny console for the keyboard tests: prints "ready <pid>", then every key the console
// keyboard gives as "key <code>", and on ESC prints "esc" and leaves with status 0. The
// argument picks how it leaves, so that a test can check the terminal comes back either
// way: "end" (console_end, the default) or "exit" (no console_end; the exit restores).
// "hold" holds keys for 1.5 s before the console starts; "hold-fail" holds them and exits
// with status 1 without a console.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/console_keyboard.h"

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "end";
    const bool call_end = std::strcmp(mode, "exit") != 0;
    if (std::strncmp(mode, "hold", 4) == 0) {
        // Keys held for a while first, as during a bring-up; "hold-fail" then ends as a
        // failing run does, without a console.
        platform::console_hold_keys();
        std::printf("holding\n");
        std::fflush(stdout);
        platform::sleep_ms(1500);
        if (std::strcmp(mode, "hold-fail") == 0) {
            std::exit(1);
        }
    }
    platform::console_begin();
    // Twice on purpose: the second call must not take raw mode as the mode to put back.
    platform::console_begin();
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;) {
        if (!platform::console_key_waiting()) {
            platform::sleep_ms(5);
            continue;
        }
        const int key = platform::console_read_key();
        if (key == 27) {
            std::printf("esc\n");
            std::fflush(stdout);
            if (call_end) {
                platform::console_end();
            }
            std::exit(0);
        }
        std::printf("key %d\n", key);
        std::fflush(stdout);
    }
}
