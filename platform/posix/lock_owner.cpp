/*
 * Finds a lock's holder by matching a file's device and inode against the lines of /proc/locks,
 * and words a process number for a message through its comm file in /proc. Neither lookup reports
 * an error: an unreadable list gives 0, an unreadable name a general wording.
 */
#include "platform/posix/lock_owner.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// The name a process runs under ("picocom"), or empty when it cannot be read.
std::string program_name(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::string process_text(long pid) {
    const std::string name = program_name(pid);
    return (name.empty() ? std::string("a program") : name) + " (pid " + std::to_string(pid) + ")";
}

long lock_owner(const struct stat &st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:7 0 EOF"; waiters are marked "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        if (kind == "->") {
            continue;
        }
        fields >> mode >> access >> pid >> file;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        // The device numbers are hexadecimal and the inode decimal: 00:1a:7 is major 0, minor 26,
        // inode 7.
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) == 3 &&
            major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
            inode == st.st_ino) {
            const long owner = std::strtol(pid.c_str(), nullptr, 10);
            // A lock that belongs to an open file description is listed with pid -1, which names
            // no process, so the search goes on.
            if (owner > 0) {
                return owner;
            }
        }
    }
    return 0;
}

}  // namespace platform
