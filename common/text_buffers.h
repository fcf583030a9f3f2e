// Bounded formatting into the entry routine's fixed text buffers: the text is cut to fit,
// never written past the buffer.
#pragma once

#include <cstddef>

#include "common/printf_format.h"

constexpr size_t STR_BUF_256 = 256;
constexpr size_t STR_BUF_8192 = 8192;
int format_str256(char (&buffer)[STR_BUF_256], const char *format, ...)
    __attribute__((format(CORVELL_PRINTF_FORMAT, 2, 3)));
int format_str8192(char (&buffer)[STR_BUF_8192], const char *format, ...)
    __attribute__((format(CORVELL_PRINTF_FORMAT, 2, 3)));
