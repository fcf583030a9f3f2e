// A tiny program for the Wine tests: the serial port facility on a COM port whose other
// side is the test's pseudo-terminal, which answers the one-letter requests written here
// (S: "abcd" a byte at a time, T: "xyz" a while later, E: the end). One line per step on
// standard output, for the test to compare.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/serial_port.h"

namespace {

const char *wake_name(platform::SerialWake wake) {
    switch (wake) {
        case platform::SerialWake::input:
            return "input";
        case platform::SerialWake::key:
            return "key";
        case platform::SerialWake::timed_out:
            return "timed_out";
    }
    return "?";
}

bool send(platform::SerialHandle port, char request) {
    uint32_t written = 0;
    const uint8_t byte = static_cast<uint8_t>(request);
    return platform::serial_write(port, &byte, 1, &written) && written == 1;
}

std::string read_text(platform::SerialHandle port, uint32_t length) {
    uint8_t buffer[16] = {};
    uint32_t received = 0;
    const bool ok = platform::serial_read(port, buffer, length, &received);
    return (ok ? "ok " : "failed ") + std::to_string(received) + " " +
           std::string(reinterpret_cast<char *>(buffer), received);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);  // the lines as written, for the comparison
    platform::SerialHandle port = platform::serial_open(argv[1]);
    if (port == nullptr) {
        std::printf("open failed: %s\n", platform::serial_open_failure().c_str());
        return 1;
    }
    const platform::SerialTimeouts line_limits = {1000, 500, 5000, 1, 2000};
    platform::serial_set_timeouts(port, line_limits);
    platform::serial_set_line(port, 115200, 8, platform::SerialParity::none, 1);

    // Nothing comes: the wait ends by its time limit.
    std::printf("quiet: %s\n",
                wake_name(platform::serial_wait_input_or_key(port, platform::NO_WAIT_HANDLE, 200)));

    // An answer whose first byte wakes the wait before the rest has come is read whole.
    send(port, 'S');
    const platform::SerialWake answer_wake =
        platform::serial_wait_input_or_key(port, platform::NO_WAIT_HANDLE, 5000);
    std::printf("answer: %s, %s\n", wake_name(answer_wake), read_text(port, 4).c_str());

    // A key wakes the wait; the bytes that come afterwards, the one the wait's read took
    // included, are counted and read in order.
    HANDLE key = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    send(port, 'T');
    const platform::SerialWake key_wake = platform::serial_wait_input_or_key(
        port, reinterpret_cast<platform::WaitHandle>(key), platform::WAIT_FOREVER);
    ResetEvent(key);
    Sleep(600);
    uint32_t flags = 0;
    uint32_t waiting = 0;
    platform::serial_clear_errors(port, &flags, &waiting);
    std::printf("after a key: %s, %u waiting, %s\n", wake_name(key_wake), waiting,
                read_text(port, waiting).c_str());

    // A read that nothing answers ends by its own limit with no bytes, and no failure.
    const platform::SerialTimeouts short_limits = {0, 0, 300, 1, 2000};
    platform::serial_set_timeouts(port, short_limits);
    const ULONGLONG start = GetTickCount64();
    const std::string silent = read_text(port, 4);
    const ULONGLONG took = GetTickCount64() - start;
    std::printf("silent read: %s, %s\n", silent.c_str(),
                took < 200     ? "too soon"
                : took > 20000 ? "too late"
                               : "by its limit");
    platform::serial_set_timeouts(port, line_limits);

    send(port, 'E');  // the other side may stop
    platform::serial_close(port);
    CloseHandle(key);
    return 0;
}
