// The DDR script parser on a stream whose reads fail: a glibc custom stream stands in for a
// file that cannot be read (the Windows build's test set leaves it out).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/shared_types.h"
#include "utility/utility.h"

namespace {

TEST(DdrParser, ReadErrorIsReported) {
    cookie_io_functions_t io{};
    io.read = [](void *, char *, size_t) -> ssize_t { return -1; };
    FILE *f = fopencookie(nullptr, "r", io);
    ASSERT_NE(f, nullptr);
    DCD_NODE nodes[4];
    uint32_t count = 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_ddr_script(f, nodes, &count), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read the init script error.\n");
    EXPECT_EQ(count, 4u);
    std::fclose(f);
}

}  // namespace
