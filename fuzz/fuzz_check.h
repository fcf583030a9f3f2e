// What the fuzz targets share: a check that stops the run on a broken property, so that
// libFuzzer keeps the input that broke it, and quiet standard output.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, \
                         #condition);                                                       \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzzing {

// The code under test prints its messages to standard output; thousands of runs a second
// would bury libFuzzer's own report in them.
inline void silence_standard_output() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

}  // namespace fuzzing
