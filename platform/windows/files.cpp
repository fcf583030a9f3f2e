// Unicode names on Windows: the command line as the system holds it (UTF-16, through the C
// runtime's wide argument parser, which splits it as the narrow one does) turned into
// UTF-8, and UTF-8 names turned back into UTF-16 for the system's wide file calls. The
// identifier files are in the machine's and the user's application-data folders.
#include "platform/files.h"

#include <windows.h>

#include <cstring>

#include "platform/windows/usb_device_list.h"

// The C runtime's wide counterpart of the arguments main receives.
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand_wildcards,
                              int *start_info);

namespace platform {
namespace {

using windows_usb::to_utf8;
using windows_usb::to_wide;

// A folder from the environment ("ProgramData", "APPDATA"), or empty.
std::string folder(const wchar_t *name) {
    wchar_t value[MAX_PATH * 4] = {};
    const DWORD size = GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    return size == 0 || size >= MAX_PATH * 4 ? std::string() : to_utf8(value);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char **argv) {
    int count = 0;
    wchar_t **wide = nullptr;
    wchar_t **environment = nullptr;
    int start_info = 0;
    if (__wgetmainargs(&count, &wide, &environment, 0, &start_info) < 0 || wide == nullptr ||
        count != argc) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(to_utf8(wide[i]));
    }
    return arguments;
}

FILE *file_open(const char *path, const char *mode) {
    return _wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

// Plain when the C runtime and the prompt both take it as it is (names, paths, numbers;
// characters beyond ASCII too); else in double quotes, with the backslashes before a quote
// doubled as the C runtime's splitting wants. Inside the quotes the prompt leaves & | < > ^
// alone but still expands %NAME% and ends the quotes at an inner quote, so a word holding
// % or " has every character the prompt acts on escaped with a caret (as typed at the
// prompt; a batch file wants %% instead).
std::string command_line_word(const std::string &arg) {
    const char *safe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./:\\=+,@#~[]{}";
    bool plain = !arg.empty();
    for (const char c : arg) {
        plain = plain && (static_cast<unsigned char>(c) >= 0x80 || std::strchr(safe, c) != nullptr);
    }
    if (plain) {
        return arg;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') {
                quoted.append(backslashes + 1, '\\');  // each doubled, and the quote escaped
            }
            backslashes = 0;
        }
        quoted += c;
    }
    quoted.append(backslashes, '\\');  // before the closing quote
    quoted += '"';
    if (arg.find_first_of("%\"") == std::string::npos) {
        return quoted;
    }
    std::string escaped;
    for (const char c : quoted) {
        if (std::strchr("()%!^\"<>&|", c) != nullptr) {
            escaped += '^';
        }
        escaped += c;
    }
    return escaped;
}

std::vector<std::string> ids_files() {
    const std::string machine = folder(L"ProgramData");
    const std::string user = folder(L"APPDATA");
    return {machine.empty() ? "" : machine + "\\corvell\\ids.conf",
            user.empty() ? "" : user + "\\corvell\\ids.conf"};
}

const char *ids_files_text() {
    return "%ProgramData%\\corvell\\ids.conf, then %APPDATA%\\corvell\\ids.conf";
}

const HelpWords &help_words() {
    static const HelpWords words = {
        "a serial port by its name (COM5, com5, COM5:, \\\\.\\COM5);\n"
        "                      corvell -list shows the system's ports;\n"
        "                      or a serial server's port: tcp://HOST:PORT (raw), or\n"
        "                      rfc2217://HOST:PORT (telnet; also sets the line's baud)\n",
        "  Environment: CORVELL_IDS (USB identifier overrides, entries separated by ';').\n"
        "  Identifier files:\n",
        "-1", "  See README-windows.txt beside corvell.exe.\n", "/?"};
    return words;
}

}  // namespace platform
