// The boot debug console: the PC keyboard and screen bridged to the started image over the
// link in use until ESC, or until what its settings watch for.
#pragma once

#include <cstdint>

// Texts and time limit that end the console (-until, -fail-on, -timeout); null or 0 for
// none.
struct ConsoleSettings {
    const char *until_text = nullptr;
    const char *fail_on_text = nullptr;
    uint32_t timeout_s = 0;
};

// Returns the exit status: 0 after ESC or the -until text, 1 after the -fail-on text, 2
// when the -timeout limit passed. Without settings only ESC (or a lost link) ends it.
int RunBootDebug(const ConsoleSettings &settings = {});
