// Tables of test cases whose rows carry a `name`: the name is what gtest prints for the
// case and, with CaseName, the last part of each test's name. A test file that uses them
// says `using testsupport::PrintTo;` in the namespace of its case types, where gtest looks.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

template <class Case>
concept NamedCase = requires(const Case &c) {
    std::string_view(c.name);
};

// The name generator of INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <NamedCase Case>
    std::string operator()(const testing::TestParamInfo<Case> &param_info) const {
        return std::string(param_info.param.name);
    }
};

template <NamedCase Case>
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

}  // namespace testsupport
