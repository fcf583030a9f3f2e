// What a signal that ends the process must still undo in the world outside it, where an
// exit handler would never run: the exclusive flag of a serial port, which belongs to the
// terminal and outlives the process while another one holds the port open. Each undo is a
// function and its argument, run from the signal handler, so it must be async-signal-safe.
#pragma once

namespace platform::signal_undo {

using Undo = void (*)(int argument);

// Keeps `undo(argument)` to be run by run_all(); false when all slots are taken.
bool add(Undo undo, int argument);

// Forgets the undo added with these values (the normal close has done it).
void remove(Undo undo, int argument);

// Runs every undo still kept, once each. Async-signal-safe.
void run_all();

}  // namespace platform::signal_undo
