// A tiny program for the Wine tests, run in a console (a tmux pane). With one argument: the
// console input mode before console_begin, while begun (begun twice, as the console may
// be), and after console_end, written as hexadecimal to the file named by the argument.
// With "event" and "break" or "c" after it: a second copy of this program in the same
// console ("begun") begins the console and waits; this one then gives it that control
// event, as Ctrl-Break or Ctrl-C in the window would, and writes whether the event could be
// sent, how the copy ended and the console's mode before and after. With "keys": see
// typed_keys.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/console_keyboard.h"

namespace {

BOOL WINAPI keep_going(DWORD) {
    return TRUE;  // the copy's event, not this program's
}

int begun_and_waiting(const char *ready) {
    platform::console_begin();
    std::FILE *out = std::fopen(ready, "w");
    if (out == nullptr) {
        return 3;
    }
    std::fclose(out);
    Sleep(20000);
    return 4;  // not ended by the event
}

int give_event(const char *report, bool control_break) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD before = 0, after = 0;
    GetConsoleMode(input, &before);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string ready = std::string(report) + ".ready";
    DeleteFileA(ready.c_str());
    std::wstring line =
        L"\"" + std::wstring(self) + L"\" " + std::wstring(ready.begin(), ready.end()) + L" begun";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    // Ctrl-Break goes to a process group: the copy gets one of its own. Ctrl-C goes to the
    // whole console, this program included, which lets it pass.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        control_break ? CREATE_NEW_PROCESS_GROUP : 0, nullptr, nullptr, &start,
                        &child)) {
        return 6;
    }
    for (int i = 0; i < 200 && GetFileAttributesA(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(50);
    }
    DWORD begun = 0;
    GetConsoleMode(input, &begun);
    SetConsoleCtrlHandler(keep_going, TRUE);
    const BOOL sent = control_break ? GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.dwProcessId)
                                    : GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    WaitForSingleObject(child.hProcess, 30000);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    GetConsoleMode(input, &after);
    std::FILE *out = std::fopen(report, "w");
    if (out == nullptr) {
        return 3;
    }
    std::fprintf(out, "sent %d status %lx before %lx begun %lx after %lx\n", sent ? 1 : 0, status,
                 before, begun, after);
    std::fclose(out);
    return 0;
}

// x, Ctrl-C and y put into the console's input as a console gives them to a program that
// has switched Ctrl-C processing off (a terminal's Ctrl-C becomes a signal under Wine
// instead), and the keys then read, written as hexadecimal.
int typed_keys(const char *report) {
    platform::console_begin();
    const auto press = [](WORD key, wchar_t character, DWORD state) {
        INPUT_RECORD record{};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = TRUE;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = key;
        record.Event.KeyEvent.uChar.UnicodeChar = character;
        record.Event.KeyEvent.dwControlKeyState = state;
        return record;
    };
    const INPUT_RECORD records[] = {press('X', L'x', 0), press('C', 3, LEFT_CTRL_PRESSED),
                                    press('Y', L'y', 0)};
    DWORD written = 0;
    WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), records, 3, &written);
    std::string keys;
    for (int i = 0; i < 40 && keys.size() < 9; ++i) {
        int key;
        while ((key = platform::console_read_key()) >= 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x ", key);
            keys += hex;
        }
        Sleep(50);
    }
    platform::console_end();
    std::FILE *out = std::fopen(report, "w");
    if (out == nullptr) {
        return 3;
    }
    std::fprintf(out, "written %lu keys %s\n", written, keys.c_str());
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    if (argc >= 3 && std::string(argv[2]) == "begun") {
        return begun_and_waiting(argv[1]);
    }
    if (argc >= 3 && std::string(argv[2]) == "keys") {
        return typed_keys(argv[1]);
    }
    if (argc >= 4 && std::string(argv[2]) == "event") {
        return give_event(argv[1], std::string(argv[3]) == "break");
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
