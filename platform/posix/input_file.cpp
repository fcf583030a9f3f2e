// Regular files only, refused before they are opened when they are not one; the owner and
// mode check of files the tool trusts, as OpenSSH applies it to its own; the DDR script,
// whose FIFO is waited for with a limit; the transcript log, never a FIFO.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/files.h"

namespace platform {

namespace {

// A FIFO's writer that has not come within this is waited for in the open; the wait is
// taken in steps, so that whoever shows it can count down.
constexpr uint64_t INPUT_QUIET_MS = 1000;
constexpr uint64_t INPUT_STEP_MS = 250;

const char *kind_words(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket";
    }
    return "is not a regular file";
}

// False, with why in `error` or `not_regular`, when `st` is not a regular file's.
bool regular(const struct stat &st, int *error, std::string *not_regular) {
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    *error = S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (*error == 0) {
        *not_regular = kind_words(st.st_mode);
    }
    return false;
}

}  // namespace

FILE *open_regular_file(const char *path, int *error, std::string *not_regular) {
    *error = 0;
    not_regular->clear();
    // A device or FIFO is refused before it is opened: an open can have effects of its own
    // (a serial line's modem signals) or wait. The check after the open covers a file
    // that changed in between.
    struct stat st;
    if (stat(path, &st) == 0 && !regular(st, error, not_regular)) {
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    if (fstat(fd, &st) != 0) {
        *error = errno;
    } else if (regular(st, error, not_regular)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            FILE *file = fdopen(fd, "rb");
            if (file != nullptr) {
                return file;
            }
        }
        *error = errno;
    }
    close(fd);
    return nullptr;
}

FILE *open_input_file(const char *path, uint64_t deadline_ms, void (*waiting)(void *context),
                      void *context) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return file_open(path, "r");
    }
    // O_NONBLOCK: the open does not wait for a writer; the wait for data (or the end a
    // writer leaves) is a poll with a limit. A pipe already written or closed is ready.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const uint64_t began = now_ms();
    for (;;) {
        const uint64_t now = now_ms();
        if (deadline_ms != 0 && now >= deadline_ms) {
            close(fd);
            errno = ETIMEDOUT;
            return nullptr;
        }
        if (now - began >= INPUT_QUIET_MS && waiting != nullptr) {
            waiting(context);
        }
        uint64_t step = INPUT_STEP_MS;
        if (deadline_ms != 0 && deadline_ms - now < step) {
            step = deadline_ms - now;
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(step));
        if (ready > 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            close(fd);
            errno = error;
            return nullptr;
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        FILE *file = fdopen(fd, "r");
        if (file != nullptr) {
            return file;
        }
    }
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
}

FILE *open_log_file(const char *path, int *error, std::string *refused) {
    *error = 0;
    refused->clear();
    struct stat st;
    if (stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        *refused = kind_words(st.st_mode);
        return nullptr;
    }
    // O_NONBLOCK: a FIFO put in its place meanwhile fails the open instead of waiting for a
    // reader; the check after the open refuses one that opened all the same.
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    if (fstat(fd, &st) != 0) {
        *error = errno;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        *refused = kind_words(st.st_mode);
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            FILE *file = fdopen(fd, "ab");
            if (file != nullptr) {
                return file;
            }
        }
        *error = errno;
    }
    close(fd);
    return nullptr;
}

std::string written_by_others(FILE *file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        return "its owner and mode cannot be read";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return "owned by user " + std::to_string(st.st_uid) + ", not by root or you";
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return std::string("writable by every user (mode ") + mode + ")";
    }
    if ((st.st_mode & S_IWGRP) != 0) {
        return std::string("writable by its group (mode ") + mode + ")";
    }
    return "";
}

// The file's own owner and mode are the check here.
std::string folders_written_by_others(const std::string &) {
    return "";
}

const char *written_by_others_remedy() {
    return "root or you may be able to change it (chmod go-w, or chown to yourself)";
}

}  // namespace platform
