// Names of files and the program's arguments, in UTF-8 inside the tool whatever the
// system's code page, and the places of the tool's configuration files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// The command line, each argument in UTF-8. On Windows it is read from the system as
// UTF-16 (the C runtime's narrow arguments hold only what the ANSI code page can show:
// "日本" comes as "??"); elsewhere the arguments are the bytes given.
std::vector<std::string> program_arguments(int argc, char **argv);

// std::fopen for a UTF-8 name (`mode` as fopen's); errno tells why on failure. On Windows
// the name goes to the system as UTF-16, so that any name opens.
FILE *file_open(const char *path, const char *mode);

// The USB identifier files, in the order they are read (a later one wins): the system's,
// then the user's. An entry is empty when its place cannot be found.
std::vector<std::string> ids_files();
// How --help names those places, on one line.
const char *ids_files_text();

}  // namespace platform
