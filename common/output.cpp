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

}  // namespace

void set_before_output(void (*hook)()) {
    g_before_output = hook;
}

void before_output() {
    if (g_before_output != nullptr) {
        g_before_output();
    }
}

int out_printf(const char *format, ...) {
    before_output();
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vprintf(format, args);
    va_end(args);
    out_flush();
    if (g_log_file != nullptr) {
        std::vfprintf(g_log_file, format, copy);
        std::fflush(g_log_file);
    }
    va_end(copy);
    return n;
}

void out_write(const void *data, size_t length) {
    if (length == 0) {
        return;
    }
    before_output();
    std::fwrite(data, 1, length, stdout);
    if (g_log_file != nullptr) {
        std::fwrite(data, 1, length, g_log_file);
        std::fflush(g_log_file);
    }
}

int open_transcript_log(const char *path, int argc, char **argv) {
    close_transcript_log();
    FILE *file = std::fopen(path, "a");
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::exit(255);
    }
}
