// The option parser run on an argument list as a command line would give it, with its code,
// what it printed and the USB flag it set: what the option tests look at.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_types.h"
#include "utility/utility.h"

namespace option_test {

struct ParseResult {
    // The parsed fields point into these strings, so they are kept as long as the result.
    std::vector<std::string> args;
    int code;
    std::string out;
    CMD_OPTIONS options;
    int use_usb;
};

inline ParseResult parse(std::vector<std::string> args) {
    ParseResult r{};
    r.args = std::move(args);
    std::vector<char *> argv;
    for (std::string &a : r.args) {
        argv.push_back(a.data());
    }
    g_use_usb = 0;
    testing::internal::CaptureStdout();
    r.code = parse_cmd_options(argv.data(), static_cast<int>(argv.size()), &r.options);
    r.out = testing::internal::GetCapturedStdout();
    r.use_usb = g_use_usb;
    return r;
}

// A command line with the code and the printed text it must give.
struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
};

inline void PrintTo(const Case &c, std::ostream *os) {
    for (const std::string &a : c.args) {
        *os << a << ' ';
    }
}

// A table of cases: each command line gives its code and prints its text.
class CodeTable : public testing::TestWithParam<Case> {
  protected:
    void expect_code_and_message() {
        const Case &c = GetParam();
        const ParseResult r = parse(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
};

const char *const BAD_FILE_NAME = "Invalid file name. The file name must begin with a char\n";

}  // namespace option_test
