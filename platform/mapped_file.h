// An opened file's bytes in memory without holding them all: the file is mapped
// copy-on-write, so that a write to the view changes only this process's copy of the pages
// it touches, and pages already used can be given back while the rest is still read. The
// download streams the stress-test image from such a view, so that the tool's resident size
// does not grow with the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

struct MappedFile;

// Maps the first `size` bytes (more than 0) of the opened regular file `file`, readable and
// writable, writes private to this process. Null when the system refuses, with its code in
// `error`. The file may be closed afterwards; the view stays until unmap_file.
MappedFile *map_file(FILE *file, size_t size, int *error);

// The view's first byte.
uint8_t *mapped_bytes(MappedFile *map);

// Gives the memory of the whole pages within [offset, offset + length) back to the system:
// touched again, they are read from the file anew. What this process wrote to them may be
// lost (POSIX drops it, Windows keeps it in the paging file): give back only pages not
// written. Pages only partly inside are kept.
void mapped_release(MappedFile *map, size_t offset, size_t length);

// Ends the view (nothing for null).
void unmap_file(MappedFile *map);

}  // namespace platform
