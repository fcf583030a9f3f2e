// The boot debug console: the PC keyboard and screen bridged to the started image over the
// link in use until ESC, or until what SetConsoleWatch asked for.
#pragma once

#include <cstdint>

// Texts and time limit that end the console (-until, -fail-on, -timeout); null or 0 for
// none. Kept for the next RunBootDebug.
void SetConsoleWatch(const char *until_text, const char *fail_on_text, uint32_t timeout_s);

// Returns the exit status: 0 after ESC or the -until text, 1 after the -fail-on text, 2
// when the -timeout limit passed.
int RunBootDebug();
