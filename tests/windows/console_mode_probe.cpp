// A tiny program for the Wine tests, run in a console (a tmux pane): the console input
// mode before console_begin, while begun (begun twice, as the console may be), and after
// console_end, written as hexadecimal to the file named by the argument.
#include <windows.h>

#include <cstdio>

#include "platform/console_keyboard.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD before = 0;
    DWORD begun = 0;
    DWORD after = 0;
    const BOOL console = GetConsoleMode(input, &before);
    platform::console_begin();
    platform::console_begin();
    GetConsoleMode(input, &begun);
    platform::console_end();
    GetConsoleMode(input, &after);
    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        return 3;
    }
    std::fprintf(out, "console %d before %lx begun %lx after %lx\n", console ? 1 : 0, before, begun,
                 after);
    std::fclose(out);
    return 0;
}
