// The PC console's keyboard for the boot debug console: a test whether a key waits and
// a read of one key without echo or line editing. On a terminal the console is put into
// raw mode between console_begin and console_end and restored on every way out,
// signals included. Special keys' escape sequences are swallowed whole, so that the
// only ESC reported is a lone ESC key.
#pragma once

#include "platform/wait.h"

namespace platform {

// Makes a standard output whose reader has gone (a closed pipe) give write errors instead
// of a signal that ends the process unannounced, and likewise a file that reaches the size
// limit (the transcript log), so that the tool can end in order (the terminal restored).
// Called once at program start.
void console_guard_output();

// From now on keys typed at a terminal are neither echoed nor held for a line: they wait,
// as typed, for the console to read them. The interrupt key still interrupts. Put back
// like raw mode (console_end, exit, signals). Does nothing when input is no terminal.
void console_hold_keys();

// Prepares the console for key reads (raw mode on a terminal). Safe to call twice.
void console_begin();

// Restores the console as console_hold_keys or console_begin, whichever came first, found
// it. Safe to call when not begun.
void console_end();

// True when a key can be read without waiting.
bool console_key_waiting();

// The next key as a byte 0..255, or -1 when none waits.
int console_read_key();

// What the console waits on for the next key beside its link (see platform/wait.h);
// NO_WAIT_HANDLE when no key can come any more (the end of piped input). A wake on it
// means a key may wait: console_key_waiting says for sure.
WaitHandle console_key_handle();

}  // namespace platform
