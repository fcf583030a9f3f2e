#include "common/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The transcript log, when -log named one.
FILE *g_log_file = nullptr;

// One argument as a shell would need it to read it back: plain when it is only safe
// characters, else in single quotes.
std::string quoted(const char *arg) {
    const char *safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./:=+,@%";
    if (arg[0] != '\0' && std::strspn(arg, safe) == std::strlen(arg)) {
        return arg;
    }
    std::string out = "'";
    for (const char *p = arg; *p != '\0'; ++p) {
        if (*p == '\'') {
            out += "'\\''";
        } else {
            out += *p;
        }
    }
    return out + "'";
}

}  // namespace

namespace {

void (*g_before_output)() = nullptr;
OutputWriter g_writer = nullptr;
bool g_writer_failed = false;

// Standard output's bytes, through the writer when there is one.
void write_standard_output(const char *data, size_t length) {
    if (g_writer == nullptr) {
        std::fwrite(data, 1, length, stdout);
    } else if (!g_writer(data, length)) {
        g_writer_failed = true;
    }
}

}  // namespace

void set_standard_output_writer(OutputWriter writer) {
    std::fflush(stdout);
    g_writer = writer;
}

void set_before_output(void (*hook)()) {
    g_before_output = hook;
}

void before_output() {
    if (g_before_output != nullptr) {
        g_before_output();
    }
}

namespace {

// Text printed while held, in order; see out_hold().
bool g_holding = false;
std::string g_held;

}  // namespace

void out_hold() {
    g_holding = true;
    g_held.clear();
}

std::string out_end_hold() {
    g_holding = false;
    std::string held;
    held.swap(g_held);
    return held;
}

int out_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (g_holding) {
        char piece[1024];
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(piece, sizeof piece, format, args);
        if (n >= 0 && static_cast<size_t>(n) < sizeof piece) {
            g_held.append(piece, static_cast<size_t>(n));
        } else if (n >= 0) {
            std::string longer(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(longer.data(), longer.size(), format, copy);
            g_held.append(longer.data(), static_cast<size_t>(n));
        }
        va_end(copy);
        va_end(args);
        return n;
    }
    before_output();
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        text.resize(static_cast<size_t>(n) + 1);
        n = std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(n >= 0 ? static_cast<size_t>(n) : 0);
    }
    va_end(copy);
    write_standard_output(text.data(), text.size());
    out_flush();
    if (g_log_file != nullptr) {
        std::fwrite(text.data(), 1, text.size(), g_log_file);
        std::fflush(g_log_file);
    }
    return n;
}

void out_write(const void *data, size_t length) {
    if (length == 0) {
        return;
    }
    before_output();
    write_standard_output(static_cast<const char *>(data), length);
    if (g_log_file != nullptr) {
        std::fwrite(data, 1, length, g_log_file);
        std::fflush(g_log_file);
    }
}

int open_transcript_log(const char *path, FILE *(*open_file)(const char *path, const char *mode),
                        int argc, char **argv) {
    close_transcript_log();
    FILE *file = open_file(path, "ab");
    if (file == nullptr) {
        const int error = errno;
        out_printf("Open the log file %s failed.\n", path);
        out_printf("%s\n", std::strerror(error));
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
        header += (i > 0 ? " " : "") + quoted(argv[i]);
    }
    header += "\n";
    if (std::fputs(header.c_str(), file) == EOF || std::fflush(file) != 0) {
        const int error = errno;
        std::fclose(file);
        out_printf("Write the log file %s failed.\n", path);
        out_printf("%s\n", std::strerror(error));
        return -1;
    }
    g_log_file = file;
    return 0;
}

void close_transcript_log() {
    if (g_log_file != nullptr) {
        std::fclose(g_log_file);
        g_log_file = nullptr;
    }
}

void out_flush() {
    // Output that cannot be written (a closed pipe, a full disk) ends the run: nobody sees
    // the transcript any more. The exit handlers put the terminal back and close the link.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || g_writer_failed) {
        std::exit(255);
    }
}
