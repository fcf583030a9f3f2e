// Failure causes in words for a person, and the check that an opened file can be read as
// one: the C library's errno codes and fstat, the same on every system.
#include "platform/system_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string error_text(int code) {
    switch (code) {
        case ENOENT:
            return "not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        case ENOTDIR:
            return "a part of the path is not a directory";
        case ENAMETOOLONG:
            return "the name is too long";
        default: {
            std::string text = std::strerror(code);
            if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
                text[0] = static_cast<char>(text[0] - 'A' + 'a');
            }
            return text;
        }
    }
}

int opened_file_problem(std::FILE *file) {
    struct stat st;
    if (file == nullptr) {
        return EBADF;
    }
    if (fstat(fileno(file), &st) != 0) {
        return errno;
    }
    return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

}  // namespace platform
