// The copy-on-write view of platform/mapped_file.h over a file mapping (PAGE_WRITECOPY,
// FILE_MAP_COPY); pages go back by VirtualUnlock, which takes pages that were never locked
// out of the process's working set.
#include "platform/mapped_file.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <new>

namespace platform {

struct MappedFile {
    uint8_t *bytes = nullptr;
    size_t size = 0;
};

namespace {

int errno_of(DWORD code) {
    return code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_COMMITMENT_LIMIT ? ENOMEM : EIO;
}

}  // namespace

MappedFile *map_file(FILE *file, size_t size, int *error) {
    *error = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
        *error = EBADF;
        return nullptr;
    }
    const unsigned long long whole = size;
    const HANDLE mapping =
        CreateFileMappingW(handle, nullptr, PAGE_WRITECOPY, static_cast<DWORD>(whole >> 32),
                           static_cast<DWORD>(whole & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) {
        *error = errno_of(GetLastError());
        return nullptr;
    }
    void *view = MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, size);
    const DWORD code = GetLastError();
    // The view keeps the mapping alive.
    CloseHandle(mapping);
    if (view == nullptr) {
        *error = errno_of(code);
        return nullptr;
    }
    MappedFile *map = new (std::nothrow) MappedFile{static_cast<uint8_t *>(view), size};
    if (map == nullptr) {
        UnmapViewOfFile(view);
        *error = ENOMEM;
    }
    return map;
}

uint8_t *mapped_bytes(MappedFile *map) {
    return map->bytes;
}

void mapped_release(MappedFile *map, size_t offset, size_t length) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    const size_t end = offset + length < map->size ? offset + length : map->size;
    const size_t first = (offset + page - 1) / page * page;
    const size_t last = end / page * page;
    if (first < last) {
        // Fails with ERROR_NOT_LOCKED, having taken the pages out of the working set.
        VirtualUnlock(map->bytes + first, last - first);
    }
}

void unmap_file(MappedFile *map) {
    if (map != nullptr) {
        UnmapViewOfFile(map->bytes);
        delete map;
    }
}

}  // namespace platform
