// Names of files and the program's arguments, in UTF-8 inside the tool whatever the
// system's code page, the places of the tool's configuration files, and the files the tool
// reads whole and trusts (the stress-test image, the identifier files): each must be a
// regular file (a link to one will do), since a FIFO would hold the run for ever and a
// device has no end; and an identifier file decides which device gets the image, so one
// that another user could have written is not taken.
#pragma once

#include <cstdint>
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

// Opens the UTF-8 name `path` for reading in binary when it is a regular file. Null
// otherwise: `error` holds the system's code when the file cannot be opened (EISDIR for a
// directory), or 0 with what stands there instead in `not_regular` ("is a FIFO", "is not a
// regular file"). A FIFO or a device is refused without being opened.
FILE *open_regular_file(const char *path, int *error, std::string *not_regular);

// Opens the UTF-8 name `path` for reading as text: the DDR script, which may be a pipe or a
// FIFO (a shell's process substitution, a FIFO a program fills). A FIFO that no program
// writes yet does not hold the open: it is waited for, `waiting(context)` called after a
// moment and then at every step of the wait (for a person to be told), until the clock of
// platform/clock.h reaches `deadline_ms` (0: no limit), and then refused: null, ETIMEDOUT
// in errno. Otherwise as file_open: null with the system's code in errno.
FILE *open_input_file(const char *path, uint64_t deadline_ms, void (*waiting)(void *context),
                      void *context);

// Opens the UTF-8 name `path` for appending in binary, created when it is not there: the
// transcript log. A FIFO or a socket is refused without waiting for its other end (null, 0
// in `error`, why in `refused`: "is a FIFO"); a regular file or a device such as /dev/null
// is taken. Null with the system's code in `error` when it cannot be opened.
FILE *open_log_file(const char *path, int *error, std::string *refused);

// Empty when only the system's administrator or the user running the tool can change the
// opened file; else why not ("owned by user 1001, not by root or you", "writable by its
// group (mode 0664)"; on Windows from its owner and access list: "writable by
// BUILTIN\Users (its access list allows it)").
std::string written_by_others(FILE *file);

// The same for the folders from the file's own up to the root, where one who may replace
// an entry decides the file: empty, or why not ("its folder C:\ProgramData\corvell: owned
// by ..."). Windows only, where any user may make folders in the machine's application-data
// folder; always empty on POSIX, whose check is the file's own.
std::string folders_written_by_others(const std::string &path);

// What a user does about such a file, after "so only ".
const char *written_by_others_remedy();

// One argument of the program's command line written so that this system's shell reads it
// back as it was: POSIX, plain or in single quotes; Windows, as a Command Prompt line
// takes it (plain, or in double quotes as the C runtime splits them, with carets where the
// prompt would act on a character). The bytes of `arg` are kept: control characters are
// the caller's to show.
std::string command_line_word(const std::string &arg);

// The USB identifier files, in the order they are read (a later one wins): the system's,
// then the user's. An entry is empty when its place cannot be found.
std::vector<std::string> ids_files();
// How --help names those places, on one line.
const char *ids_files_text();

// The words of --help that differ between systems: the -com line's names, the environment,
// the exit status of a failure as a batch file or shell sees it, and where to read more.
struct HelpWords {
    const char *port_names;   // after "-com  <path>        ", up to the line's end
    const char *environment;  // the environment's sentence, and where it is ends, with a line end
    const char *failure_status;  // "255" on POSIX, "-1" on Windows
    const char *read_more;       // the last line
    const char *help_switch;     // the system's own spelling of -h ("/?"), or null
};
const HelpWords &help_words();

}  // namespace platform
