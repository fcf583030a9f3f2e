// Who holds a lock on a file, from the system's list of locks, and how a process is named
// in a message: shared by the serial port's lock and the USB boards' locks.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// The process that holds a lock on the file `st` (from /proc/locks), or 0.
long lock_owner(const struct stat &st);

// "picocom (pid 42)"; "a program (pid 42)" when its name cannot be read.
std::string process_text(long pid);

}  // namespace platform
