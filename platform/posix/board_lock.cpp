// The boards' locks on POSIX: one file a bus path, "corvell-usb-1-2.3.lock", locked with
// flock. The lock, not the file, says a board is held: a run that ended, even by a signal,
// leaves its file behind but not its lock. The files live where every user can make them
// (/run/lock, else /tmp, both sticky and open to all), so that the runs of two users see
// each other; CORVELL_LOCK_DIR names another folder (the simulator gives its emulated bus
// a folder of its own).
#include "platform/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/posix/lock_owner.h"

namespace platform {

namespace {

std::mutex g_mutex;
// The locks this process holds: bus path, locked descriptor.
std::map<std::string, int> g_held;

// A folder every user may make files in, that none may take from another: sticky and
// writable by all.
bool shared_folder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// A bus path is digits, "-" and "."; nothing else may go into a file name.
bool plain_bus_path(const std::string &bus_path) {
    if (bus_path.empty()) {
        return false;
    }
    for (const char c : bus_path) {
        if ((c < '0' || c > '9') && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::string lock_path(const std::string &bus_path) {
    return board_lock_folder() + "/corvell-usb-" + bus_path + ".lock";
}

// Opens the lock file, made when it is not there. Links are never followed, and only a
// plain file is taken, so that nobody can plant another file in its place in a shared
// folder. A file another user made is opened for reading: that is enough for its lock.
int open_lock_file(const std::string &path, std::string *why) {
    constexpr int FLAGS = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(path.c_str(), O_RDWR | FLAGS);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) {
            fd = open(path.c_str(), O_RDONLY | FLAGS);
        }
        if (fd >= 0 || errno != ENOENT) {
            break;
        }
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | FLAGS, 0644);
        if (fd >= 0) {
            // Others may open it to lock it, but not change it.
            fchmod(fd, 0644);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = path + ": not a plain file";
        close(fd);
        return -1;
    }
    return fd;
}

// Who holds the lock of the open file `fd`: the system's list of locks names the process;
// else what the holder wrote into the file.
std::string holder_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (const long owner = lock_owner(st); owner > 0) {
            return process_text(owner);
        }
    }
    char text[128] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    char name[64] = {};
    if (got > 0 && std::sscanf(text, "%ld %63s", &pid, name) == 2 && pid > 0) {
        return std::string(name) + " (pid " + std::to_string(pid) + ")";
    }
    return "another program";
}

// The holder's pid and program name, for whoever finds the board held where the system's
// list of locks cannot be read.
void write_holder(int fd) {
    const std::string text = process_text(static_cast<long>(getpid()));
    long pid = 0;
    char name[64] = {};
    std::string line = std::to_string(static_cast<long>(getpid())) + " ";
    line += std::sscanf(text.c_str(), "%63s (pid %ld)", name, &pid) == 2 ? name : "corvell";
    line += "\n";
    if (ftruncate(fd, 0) == 0) {
        (void)!pwrite(fd, line.data(), line.size(), 0);
    }
}

}  // namespace

std::string board_lock_folder() {
    const char *named = std::getenv("CORVELL_LOCK_DIR");
    if (named != nullptr && named[0] != '\0') {
        return named;
    }
    return shared_folder("/run/lock") ? "/run/lock" : "/tmp";
}

BoardLockTake board_lock_take(const std::string &bus_path, std::string *holder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held.count(bus_path) != 0) {
        return BoardLockTake::taken;
    }
    if (!plain_bus_path(bus_path)) {
        *holder = "no lock for the bus path \"" + bus_path + "\"";
        return BoardLockTake::failed;
    }
    const int fd = open_lock_file(lock_path(bus_path), holder);
    if (fd < 0) {
        return BoardLockTake::failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            *holder = holder_of(fd);
        } else {
            *holder = lock_path(bus_path) + ": " + std::strerror(error);
        }
        close(fd);
        return error == EWOULDBLOCK ? BoardLockTake::busy : BoardLockTake::failed;
    }
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
        write_holder(fd);
    }
    g_held[bus_path] = fd;
    return BoardLockTake::taken;
}

bool board_lock_held_elsewhere(const std::string &bus_path, std::string *holder) {
    if (!plain_bus_path(bus_path)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_held.count(bus_path) != 0) {
            return false;
        }
    }
    const std::string path = lock_path(bus_path);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;  // no file: nobody has held the board since the folder was cleared
    }
    struct stat st;
    bool held = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (const long owner = lock_owner(st); owner > 0) {
            held = true;
            *holder = process_text(owner);
        } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            // The system's list cannot be read here: a shared lock tells, for a moment.
            held = errno == EWOULDBLOCK;
            *holder = holder_of(fd);
        } else {
            flock(fd, LOCK_UN);
        }
    }
    close(fd);
    return held;
}

void board_lock_release_all() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &entry : g_held) {
        // The file stays: removing it could part two runs that opened it at once.
        close(entry.second);
    }
    g_held.clear();
}

}  // namespace platform
