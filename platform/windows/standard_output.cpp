// The C runtime opens standard output in text mode, which writes every "\n" as "\r\n";
// binary mode keeps the bytes as written. The console itself starts a new line at "\n".
// A console reads bytes in its output code page (437, 850, 1252, ...), so UTF-8 text goes
// to it as UTF-16 characters through WriteConsoleW; a file or a pipe gets the UTF-8 bytes,
// the same as on Linux.
#include "platform/standard_output.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/portable/utf8_text.h"

namespace platform {
namespace {

// The bytes of a character the last write cut, waiting for the rest.
std::string g_held;

}  // namespace

void standard_output_begin() {
    _setmode(_fileno(stdout), _O_BINARY);
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool standard_output_needs_writer() {
    return stdout_is_terminal();
}

bool standard_output_write(const char *data, size_t length) {
    g_held.append(data, length);
    const size_t whole = utf8_text::complete_prefix(g_held.data(), g_held.size());
    if (whole == 0) {
        return true;
    }
    // Bytes that fit no character become replacement characters, as a terminal shows them.
    const int chars =
        MultiByteToWideChar(CP_UTF8, 0, g_held.data(), static_cast<int>(whole), nullptr, 0);
    std::wstring text(static_cast<size_t>(chars > 0 ? chars : 0), L'\0');
    if (chars > 0) {
        MultiByteToWideChar(CP_UTF8, 0, g_held.data(), static_cast<int>(whole), text.data(), chars);
    }
    g_held.erase(0, whole);
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    for (size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done),
                           &written, nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace platform
