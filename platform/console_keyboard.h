// The PC console's keyboard for the boot debug console: a test whether a key waits and
// a read of one key without echo or line editing. On a terminal the console is put into
// raw mode between console_begin and console_end and restored on every way out,
// signals included. Special keys' escape sequences are swallowed whole, so that the
// only ESC reported is a lone ESC key.
#pragma once

namespace platform {

// Makes a standard output whose reader has gone (a closed pipe) give write errors instead
// of a signal that ends the process unannounced, so that the tool can end in order (the
// terminal restored). Called once at program start.
void console_guard_output();

// Prepares the console for key reads (raw mode on a terminal). Safe to call twice.
void console_begin();

// Restores the console as console_begin found it. Safe to call when not begun.
void console_end();

// True when a key can be read without waiting.
bool console_key_waiting();

// The next key as a byte 0..255, or -1 when none waits.
int console_read_key();

}  // namespace platform
