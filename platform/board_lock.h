// The locks that keep a USB board to one run: each named for the board's bus path
// ("1-2.3"), taken before the board is opened and held until the run ends, across the
// reconnect gap in which the started image is off the bus and comes back at the same path.
// A lock dies with its process, however the process ends; another process's lock names its
// holder.
#pragma once

#include <string>

namespace platform {

enum class BoardLockTake {
    taken,   // this process holds it now (or held it already)
    busy,    // another process holds it
    failed,  // no lock could be had here (the lock folder refuses one): none is held
};

// Takes the lock of the board at `bus_path`. busy: `holder` is who holds it
// ("corvell (pid 42)"); failed: `holder` is why no lock could be had.
BoardLockTake board_lock_take(const std::string &bus_path, std::string *holder);

// Whether another process holds the lock of `bus_path`, without taking it; `holder` as for
// board_lock_take. False for a lock this process holds and for an empty path.
bool board_lock_held_elsewhere(const std::string &bus_path, std::string *holder);

// Lets go of every lock this process took.
void board_lock_release_all();

// The folder the locks are kept in.
std::string board_lock_folder();

}  // namespace platform
