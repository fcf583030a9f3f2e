// Regular files only. Windows files have no POSIX owner and mode: the identifier files'
// writers are left to the folders' access lists.
#include "platform/input_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/system_error.h"

namespace platform {

std::FILE *open_regular_file(const char *path, std::string *why, int *error) {
    struct _stat64 st;
    int code = 0;
    if (_stat64(path, &st) != 0) {
        code = errno;
        *why = error_text(code);
    } else if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
        code = EISDIR;
        *why = error_text(code);
    } else if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        *why = "is not a regular file";
    } else {
        std::FILE *file = std::fopen(path, "rb");
        if (file != nullptr) {
            return file;
        }
        code = errno;
        *why = error_text(code);
    }
    if (error != nullptr) {
        *error = code;
    }
    return nullptr;
}

std::string written_by_others(std::FILE *) {
    return "";
}

}  // namespace platform
