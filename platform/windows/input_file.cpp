// Regular files only, looked at through the system's wide calls so that any UTF-8 name
// works; who may change a trusted file, from its owner and access list and those of the
// folders on its way, since one who may replace a folder's entries decides the file too.
#include <aclapi.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/windows/file_access.h"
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

// A named pipe (\\.\pipe\...) that no program serves yet fails to open; it is tried again
// until its server comes or the time is up. Any other name opens as file_open opens it.
FILE *open_input_file(const char *path, uint64_t deadline_ms, void (*waiting)(void *context),
                      void *context) {
    const std::string name = path;
    const bool pipe = name.rfind("\\\\.\\pipe\\", 0) == 0 || name.rfind("//./pipe/", 0) == 0;
    const uint64_t began = now_ms();
    for (;;) {
        FILE *file = file_open(path, "r");
        if (file != nullptr || !pipe) {
            return file;
        }
        const int error = errno;
        const uint64_t now = now_ms();
        if (error != ENOENT && error != EBUSY && error != EACCES) {
            return nullptr;
        }
        if (deadline_ms != 0 && now >= deadline_ms) {
            errno = ETIMEDOUT;
            return nullptr;
        }
        if (now - began >= 1000 && waiting != nullptr) {
            waiting(context);
        }
        Sleep(250);
    }
}

// A named pipe has a name of its own (\\.\pipe\...), never a file's: what opens is a file
// or a device, as fopen opens it.
FILE *open_log_file(const char *path, int *error, std::string *refused) {
    *error = 0;
    refused->clear();
    FILE *file = file_open(path, "ab");
    if (file == nullptr) {
        *error = errno;
    }
    return file;
}

namespace {

using windows_files::Object;

// The running user's SID, for the process's life.
PSID own_sid() {
    static char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
    static PSID sid = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return PSID(nullptr);
        }
        DWORD size = 0;
        const BOOL ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
        CloseHandle(token);
        return ok ? reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid : PSID(nullptr);
    }();
    return sid;
}

// The judgement on what the system returned for an object (the descriptor freed here).
// No access list at all is a null one: every user may do everything.
std::string judged(DWORD status, PSECURITY_DESCRIPTOR descriptor, PSID owner, PACL dacl,
                   Object object) {
    if (status != ERROR_SUCCESS) {
        return "its owner and access list cannot be read";
    }
    std::string why =
        windows_files::untrusted_writer(owner, dacl != nullptr, dacl, own_sid(), object);
    LocalFree(descriptor);
    return why;
}

}  // namespace

std::string written_by_others(FILE *file) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    return judged(status, descriptor, owner, dacl, Object::file);
}

std::string folders_written_by_others(const std::string &path) {
    const std::wstring wide = windows_usb::to_wide(path);
    wchar_t full[32768];
    wchar_t *name = nullptr;
    const DWORD length = GetFullPathNameW(wide.c_str(), 32768, full, &name);
    if (length == 0 || length >= 32768) {
        return "its folders cannot be found";
    }
    std::wstring folder(full, length);
    // Each folder from the file's own up to the drive's root.
    for (;;) {
        const size_t slash = folder.find_last_of(L"\\/");
        if (slash == std::wstring::npos) {
            return "";
        }
        const bool root = folder.find_first_of(L"\\/") == slash;
        folder.erase(root ? slash + 1 : slash);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PSID owner = nullptr;
        PACL dacl = nullptr;
        const DWORD status = GetNamedSecurityInfoW(
            folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &owner, nullptr, &dacl, nullptr, &descriptor);
        const std::string why = judged(status, descriptor, owner, dacl, Object::folder);
        if (!why.empty()) {
            return "its folder " + windows_usb::to_utf8(folder.c_str()) + ": " + why;
        }
        if (root) {
            return "";
        }
    }
}

const char *written_by_others_remedy() {
    return "the administrators or you may be able to change it or a folder on its way (in its "
           "Properties, Security: take the others' write rights away, or make yourself or the "
           "administrators the owner)";
}

}  // namespace platform
