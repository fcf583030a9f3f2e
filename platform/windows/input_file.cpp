// Regular files only, looked at through the system's wide calls so that any UTF-8 name
// works. Windows files have no POSIX owner and mode: the identifier files' writers are left
// to the folders' access lists.
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/windows/usb_device_list.h"

namespace platform {

FILE *open_regular_file(const char *path, int *error, std::string *not_regular) {
    *error = 0;
    not_regular->clear();
    struct _stat64 st;
    if (_wstat64(windows_usb::to_wide(path).c_str(), &st) != 0) {
        *error = errno;
        return nullptr;
    }
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
        *error = EISDIR;
        return nullptr;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        *not_regular = "is not a regular file";
        return nullptr;
    }
    FILE *file = file_open(path, "rb");
    if (file == nullptr) {
        *error = errno;
    }
    return file;
}

std::string written_by_others(FILE *) {
    return "";
}

}  // namespace platform
