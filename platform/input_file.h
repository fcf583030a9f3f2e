// The files the tool reads whole and trusts: the stress-test image and the USB identifier
// files. Each must be a regular file (a link to one will do): a FIFO would hold the run
// for ever and a device has no end; and an identifier file decides which device gets the
// image, so one that another user could have written is not taken.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Opens `path` for reading in binary when it is a regular file. Null otherwise, with why in
// a few words in `why` ("not found", "permission denied", "is a directory", "is a FIFO",
// "is not a regular file") and the system's code in `error` (0 when the file is there and
// readable but of another kind). A FIFO is refused without waiting for a writer.
std::FILE *open_regular_file(const char *path, std::string *why, int *error = nullptr);

// Empty when only the system's administrator or the user running the tool can change the
// opened file; else why not ("owned by user 1001, not by root or you", "writable by its
// group (mode 0664)"). Always empty where files carry no such owner and mode (Windows).
std::string written_by_others(std::FILE *file);

}  // namespace platform
