// Regular files only, opened without blocking on a FIFO; the owner and mode check of
// files the tool trusts, as OpenSSH applies it to its own.
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace platform {

namespace {

const char *kind_words(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "is a directory";
    }
    if (S_ISFIFO(mode)) {
        return "is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket";
    }
    return "is not a regular file";
}

}  // namespace

std::FILE *open_regular_file(const char *path, std::string *why, int *error) {
    int code = 0;
    // A device or FIFO is refused before it is opened: an open can have effects of its own
    // (a serial line's modem signals) or wait. The check after the open covers a file
    // that changed in between.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = kind_words(st.st_mode);
        if (error != nullptr) {
            *error = S_ISDIR(st.st_mode) ? EISDIR : 0;
        }
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        *why = error_text(code);
        if (error != nullptr) {
            *error = code;
        }
        return nullptr;
    }
    if (fstat(fd, &st) != 0) {
        code = errno;
        *why = error_text(code);
    } else if (!S_ISREG(st.st_mode)) {
        code = S_ISDIR(st.st_mode) ? EISDIR : 0;
        *why = kind_words(st.st_mode);
    } else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            std::FILE *file = fdopen(fd, "rb");
            if (file != nullptr) {
                return file;
            }
        }
        code = errno;
        *why = error_text(code);
    }
    close(fd);
    if (error != nullptr) {
        *error = code;
    }
    return nullptr;
}

std::string written_by_others(std::FILE *file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        return "its owner cannot be read: " + error_text(errno);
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

}  // namespace platform
