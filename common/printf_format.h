// The C99 format checks: g++ names them gnu_printf (so that mingw-w64 does not check against
// the Windows C library's formats); clang, which builds the fuzz targets, knows only printf.
#pragma once

#if defined(__clang__)
#define CORVELL_PRINTF_FORMAT printf
#else
#define CORVELL_PRINTF_FORMAT gnu_printf
#endif
