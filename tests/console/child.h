// Helpers for the console keyboard tests: starting keyboard_probe on a given standard
// input (pipe, file, /dev/null or a pseudo-terminal), reading what it prints as it comes,
// and how much processor time it has used.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace consoletest {

// Full path of `name` found on PATH, or empty.
std::string find_program(const std::string &name);

// Starts `program` with `stdin_fd` and `stdout_fd` as its standard input and output.
// With `terminal_session`, the child gets a session of its own with its standard input
// as controlling terminal, as a shell would give it.
pid_t spawn(const std::string &program, const std::vector<std::string> &args, int stdin_fd,
            int stdout_fd, bool terminal_session);

// What a child writes to `fd`, collected as it arrives.
class OutputReader {
  public:
    explicit OutputReader(int fd) : fd_(fd) {}
    // Reads until `done(text)` holds or `timeout_ms` has passed; true when it held.
    bool wait_for(const std::function<bool(const std::string &)> &done, int timeout_ms);
    // Reads whatever comes during `ms`.
    void read_for(int ms);
    const std::string &text() const { return text_; }

  private:
    int fd_;
    std::string text_;
};

// The lines of a terminal's `text`, line feeds and carriage returns removed; an unfinished
// last line is kept.
std::vector<std::string> console_lines(const std::string &text);

// True when `text` has `line` as a whole line.
bool has_line(const std::string &text, const std::string &line);

// The pid from the probe's "ready <pid>" line, or -1.
pid_t ready_pid(const std::string &text);

// User plus system processor time of a running process, from /proc.
double cpu_seconds(pid_t pid);

}  // namespace consoletest
