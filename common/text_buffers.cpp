/*
 * Formats into a fixed buffer whose size comes from its array type, and returns vsnprintf's count.
 */
#include "common/text_buffers.h"

#include <cstdarg>
#include <cstdio>

int format_str256(char (&buffer)[STR_BUF_256], const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The length before cutting: a text of 300 characters gives 300, with 255 stored.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n;
}

int format_str8192(char (&buffer)[STR_BUF_8192], const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n;
}
