// File names and arguments are bytes on POSIX systems: UTF-8 is passed on as it is. The
// identifier files follow the XDG base directories.
#include "platform/files.h"

#include <cstdlib>
#include <cstring>

namespace platform {

// The count bounds the copy, so argv[0] stays the first element and the null pointer that closes
// argv is left out.
std::vector<std::string> program_arguments(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

FILE *file_open(const char *path, const char *mode) {
    return std::fopen(path, mode);
}

// Quotes an argument for a POSIX shell, but only when it has to: a word made wholly of the listed
// characters comes back unchanged. An empty argument is quoted as well, since it would otherwise
// vanish from the command line.
std::string command_line_word(const std::string &arg) {
    const char *safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./:=+,@%";
    if (!arg.empty() && std::strspn(arg.c_str(), safe) == arg.size()) {
        return arg;
    }
    std::string out = "'";
    for (const char c : arg) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The system file comes first; the second entry is an empty string when neither variable gives a
// folder. An XDG_CONFIG_HOME that is set but empty counts as unset, and HOME decides.
std::vector<std::string> ids_files() {
    std::string user;
    const char *config = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    if (config != nullptr && config[0] != '\0') {
        user = std::string(config) + "/corvell/ids.conf";
    } else if (home != nullptr && home[0] != '\0') {
        user = std::string(home) + "/.config/corvell/ids.conf";
    }
    return {"/etc/corvell/ids.conf", user};
}

const char *ids_files_text() {
    return "/etc/corvell/ids.conf, then $XDG_CONFIG_HOME/corvell/ids.conf (~/.config)";
}

const HelpWords &help_words() {
    static const HelpWords words = {
        "a serial port by its name (COM5, com5, \\\\.\\COM5), or on Linux\n"
        "                      by its device path (/dev/ttyUSB0, /dev/serial/by-id/...)\n"
        "                      or a serial server's port: tcp://HOST:PORT (raw), or\n"
        "                      rfc2217://HOST:PORT (telnet; also sets the line's baud)\n",
        "  Environment: CORVELL_PORT_DIR (a folder of COMn entries for -com n), CORVELL_IDS\n"
        "  (USB identifier overrides, entries separated by ';'), CORVELL_LOCK_DIR (the\n"
        "  folder of the USB boards' lock files, /run/lock by default). Identifier files:\n",
        "255", "  See corvell(1).\n", nullptr};
    return words;
}

}  // namespace platform
