#include "common/output.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/printable.h"

namespace {

// The transcript's state for the run.
struct OutputState {
    // The transcript log, when -log named one, and its name for the messages.
    FILE *log_file = nullptr;
    std::string log_path;
    // -log-time: each line of the log starts with the time since the log was opened (the
    // run's start), taken when the line's first byte came; whether the log's next byte
    // starts a line.
    bool log_times = false;
    std::chrono::steady_clock::time_point log_start{};
    bool log_at_line_start = true;
    // Whether the last byte that went to standard output ended a line (the board's output
    // need not), so that a message of the program's own starts on a line of its own.
    bool at_line_start = true;
    void (*before_output)() = nullptr;
    // The failure mirror and the lines of the current step (bounded: a step prints a few).
    void (*failure_mirror)(const char *line) = nullptr;
    std::string step_lines;
    // Standard output's writer, when not the stream, and whether a write through it failed.
    OutputWriter writer = nullptr;
    bool writer_failed = false;
    // Text printed while held, in order; see out_hold(). Where the held text's latest step
    // began, for out_print_held().
    bool holding = false;
    std::string held;
    size_t held_step = 0;
};
OutputState g_output;

void note_written(const void *data, size_t length) {
    if (length > 0) {
        g_output.at_line_start = static_cast<const char *>(data)[length - 1] == '\n';
    }
}

constexpr size_t STEP_LINES_LIMIT = 16384;

void remember_step_line(const std::string &text) {
    g_output.step_lines += text;
    if (g_output.step_lines.size() > STEP_LINES_LIMIT) {
        // Only a runaway step gets here; its latest lines hold the reason. Half is kept, so
        // that the cut is rare however much comes.
        const size_t cut =
            g_output.step_lines.find('\n', g_output.step_lines.size() - STEP_LINES_LIMIT / 2);
        g_output.step_lines.erase(0,
                                  cut == std::string::npos ? g_output.step_lines.size() : cut + 1);
    }
}

// Hands each line of `text` to the mirror; empty lines are left out.
void mirror_lines(const std::string &text) {
    if (g_output.failure_mirror == nullptr) {
        return;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (!line.empty()) {
            g_output.failure_mirror(line.c_str());
        }
        start = end + 1;
    }
}

// Standard output's bytes, through the writer when there is one.
void write_standard_output(const char *data, size_t length) {
    if (g_output.writer == nullptr) {
        std::fwrite(data, 1, length, stdout);
    } else if (!g_output.writer(data, length)) {
        g_output.writer_failed = true;
    }
}

// Most messages fit the small buffer: one formatting pass (the console prints its bytes
// through here one by one over USB bulk).
std::string formatted(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        const int again = std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(again >= 0 ? static_cast<size_t>(again) : 0);
    }
    va_end(copy);
    return text;
}

// A transcript log that cannot take what it is given ends the run: a transcript with a
// gap in it would pass for a whole one.
[[noreturn]] void log_write_failed(int error) {
    std::fclose(g_output.log_file);  // its own result tells nothing more
    g_output.log_file = nullptr;
    if (!g_output.at_line_start) {
        out_printf("\n");
    }
    out_step_begins();
    out_printf("Write the log file %s failed.\n", printable(g_output.log_path).c_str());
    out_printf("%s\n", std::strerror(error != 0 ? error : EIO));
    out_end_run(255);
    std::exit(255);
}

// The stamp of a line that starts now: "[   12.345] ", seconds and milliseconds.
std::string log_stamp() {
    const auto since = std::chrono::steady_clock::now() - g_output.log_start;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%5lld.%03lld] ", ms / 1000, ms % 1000);
    return stamp;
}

// The bytes as they go to the log: with -log-time a stamp in front of each line's first
// byte, so that a line that comes in pieces gets one stamp, at its start.
std::string stamped(const char *data, size_t length) {
    std::string text;
    text.reserve(length + 16);
    for (size_t i = 0; i < length; ++i) {
        if (g_output.log_at_line_start) {
            text += log_stamp();
        }
        text += data[i];
        g_output.log_at_line_start = data[i] == '\n';
    }
    return text;
}

void log_write(const void *data, size_t length) {
    if (g_output.log_file == nullptr) {
        return;
    }
    std::string with_times;
    if (g_output.log_times) {
        with_times = stamped(static_cast<const char *>(data), length);
        data = with_times.data();
        length = with_times.size();
    }
    errno = 0;
    if (std::fwrite(data, 1, length, g_output.log_file) != length ||
        std::fflush(g_output.log_file) != 0) {
        log_write_failed(errno);
    }
}

int print_text(const std::string &text) {
    before_output();
    write_standard_output(text.data(), text.size());
    note_written(text.data(), text.size());
    out_flush();
    log_write(text.data(), text.size());
    remember_step_line(text);
    return static_cast<int>(text.size());
}

}  // namespace

void set_standard_output_writer(OutputWriter writer) {
    std::fflush(stdout);
    g_output.writer = writer;
}

void set_before_output(void (*hook)()) {
    g_output.before_output = hook;
}

void before_output() {
    if (g_output.before_output != nullptr) {
        g_output.before_output();
    }
}

void set_failure_mirror(void (*write_line)(const char *line)) {
    g_output.failure_mirror = write_line;
}

namespace {}  // namespace

void out_step_begins() {
    if (g_output.holding) {
        g_output.held_step = g_output.held.size();
    } else {
        g_output.step_lines.clear();
    }
}

void out_hold() {
    g_output.holding = true;
    g_output.held.clear();
    g_output.held_step = 0;
}

std::string out_end_hold() {
    g_output.holding = false;
    std::string held;
    held.swap(g_output.held);
    return held;
}

void out_print_held(const std::string &held) {
    if (held.empty()) {
        return;
    }
    print_text(held);
    // The held text's latest step is the current one, as if it had been printed in turn.
    g_output.step_lines =
        held.substr(g_output.held_step < held.size() ? g_output.held_step : held.size());
}

void out_print_aside(const std::string &text) {
    if (text.empty()) {
        return;
    }
    const std::string step = g_output.step_lines;
    print_text(text);
    g_output.step_lines = step;
}

int out_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    if (g_output.holding) {
        g_output.held += text;
        return static_cast<int>(text.size());
    }
    return print_text(text);
}

int out_printf_mirrored(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    const int n = print_text(text);
    mirror_lines(text);
    out_step_begins();  // shown already: not again as part of a later failure
    return n;
}

int out_end_run(int status) {
    if (status == -1 || status == 255) {
        mirror_lines(g_output.step_lines);
        g_output.step_lines.clear();
    }
    return status;
}

void out_write(const void *data, size_t length) {
    if (length == 0) {
        return;
    }
    before_output();
    write_standard_output(static_cast<const char *>(data), length);
    note_written(data, length);
    log_write(data, length);
}

int open_transcript_log(const char *path,
                        FILE *(*open_file)(const char *path, int *error, std::string *refused),
                        std::string (*quote)(const std::string &arg), int argc, char **argv) {
    close_transcript_log();
    int error = 0;
    std::string refused;
    FILE *file = open_file(path, &error, &refused);
    if (file == nullptr) {
        out_printf("Open the log file %s failed.\n", printable(path).c_str());
        if (!refused.empty()) {
            // A FIFO or a socket would hold the run until something reads it.
            out_printf("%s: %s; the log must be a regular file (or a device such as /dev/null).\n",
                       printable(path).c_str(), refused.c_str());
        } else {
            out_printf("%s\n", std::strerror(error));
        }
        return -1;
    }
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    }
    std::string header = std::string("# ") + when + " ";
    for (int i = 0; i < argc; ++i) {
        header += (i > 0 ? " " : "") + printable(quote(argv[i]));
    }
    header += "\n";
    if (std::fputs(header.c_str(), file) == EOF || std::fflush(file) != 0) {
        const int write_error = errno;
        std::fclose(file);
        out_printf("Write the log file %s failed.\n", printable(path).c_str());
        out_printf("%s\n", std::strerror(write_error));
        return -1;
    }
    g_output.log_file = file;
    g_output.log_path = path;
    g_output.log_start = std::chrono::steady_clock::now();
    g_output.log_at_line_start = true;
    return 0;
}

void set_transcript_log_times(bool on) {
    g_output.log_times = on;
}

void close_transcript_log() {
    if (g_output.log_file != nullptr) {
        const bool failed = std::fclose(g_output.log_file) != 0;
        const int error = errno;
        g_output.log_file = nullptr;
        if (failed) {
            // The last of it may have waited in the buffer: the log is not whole.
            out_step_begins();
            out_printf("Write the log file %s failed.\n", printable(g_output.log_path).c_str());
            out_printf("%s\n", std::strerror(error));
            out_end_run(255);
            std::exit(255);
        }
    }
}

void out_flush() {
    // Output that cannot be written (a closed pipe, a full disk) ends the run: nobody sees
    // the transcript any more. The exit handlers put the terminal back and close the link.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || g_output.writer_failed) {
        const int error = errno;
        // A reader that left (a closed pipe) is no failure to tell anyone about.
        if (g_output.failure_mirror != nullptr && error != EPIPE) {
            mirror_lines(g_output.step_lines);
            const std::string line =
                std::string("Write standard output failed: ") + std::strerror(error) + ".";
            g_output.failure_mirror(line.c_str());
        }
        std::exit(255);
    }
}

void reset_output_state() {
    close_transcript_log();
    g_output = OutputState{};
}
