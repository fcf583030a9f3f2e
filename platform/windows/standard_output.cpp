// The C runtime opens standard output in text mode, which writes every "\n" as "\r\n";
// binary mode keeps the bytes as written. The console itself starts a new line at "\n".
#include "platform/standard_output.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace platform {

void standard_output_begin() {
    _setmode(_fileno(stdout), _O_BINARY);
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace platform
