// The copy-on-write view of platform/mapped_file.h over mmap; pages go back with
// madvise(MADV_DONTNEED), which for a private file mapping drops them (and this process's
// copies) until they are touched again.
#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace platform {

struct MappedFile {
    uint8_t *bytes = nullptr;
    size_t size = 0;
};

MappedFile *map_file(FILE *file, size_t size, int *error) {
    *error = 0;
    void *view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, ::fileno(file), 0);
    if (view == MAP_FAILED) {
        *error = errno;
        return nullptr;
    }
    // The download reads the view from its start to its end, once.
    ::madvise(view, size, MADV_SEQUENTIAL);
    MappedFile *map = new (std::nothrow) MappedFile{static_cast<uint8_t *>(view), size};
    if (map == nullptr) {
        ::munmap(view, size);
        *error = ENOMEM;
    }
    return map;
}

uint8_t *mapped_bytes(MappedFile *map) {
    return map->bytes;
}

void mapped_release(MappedFile *map, size_t offset, size_t length) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t end = offset + length < map->size ? offset + length : map->size;
    const size_t first = (offset + page - 1) / page * page;
    const size_t last = end / page * page;
    if (first < last) {
        ::madvise(map->bytes + first, last - first, MADV_DONTNEED);
    }
}

void unmap_file(MappedFile *map) {
    if (map != nullptr) {
        ::munmap(map->bytes, map->size);
        delete map;
    }
}

}  // namespace platform
