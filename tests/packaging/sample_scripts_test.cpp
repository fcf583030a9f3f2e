// The DDR scripts shipped as samples: each parses without a warning, keeps every setmem
// line as a node within its target's limit, and writes only addresses its target allows,
// so that a user who starts from one reaches the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "target/dcd_table.h"
#include "target/target_profile.h"
#include "utility/utility.h"

namespace {

struct Sample {
    const char *file;
    TARGET_TYPE kind;  // for the later family: each variant
};

void PrintTo(const Sample &s, std::ostream *os) {
    *os << s.file << " on " << target_profile(s.kind)->image_file;
}

class SampleScript : public testing::TestWithParam<Sample> {};

TEST_P(SampleScript, ParsesCleanlyWithinItsTargetsRanges) {
    const Sample &s = GetParam();
    const std::string path = std::string(CORVELL_SOURCE_DIR) + "/packaging/samples/" + s.file;
    std::ifstream text(path);
    ASSERT_TRUE(text) << path;
    size_t statements = 0;
    for (std::string line; std::getline(text, line);) {
        statements += line.rfind("setmem", 0) == 0 ? 1u : 0u;
    }
    ASSERT_GT(statements, 0u);

    const TARGET_PROFILE *profile = target_profile(s.kind);
    FILE *script = std::fopen(path.c_str(), "r");
    ASSERT_NE(script, nullptr) << path;
    std::vector<DCD_NODE> nodes(512);
    uint32_t count = profile->node_limit;
    testing::internal::CaptureStdout();
    const int parsed = parse_ddr_script(script, nodes.data(), &count);
    const int checked = parsed == 0
                            ? check_dcd_addresses(nodes.data(), count, profile->ranges->count,
                                                  profile->ranges->ranges)
                            : -1;
    const std::string said = testing::internal::GetCapturedStdout();
    std::fclose(script);
    EXPECT_EQ(parsed, 0) << said;
    EXPECT_EQ(count, statements);
    EXPECT_EQ(checked, 0) << said;
    EXPECT_EQ(said, "") << "a sample must not draw a warning";
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, SampleScript,
    testing::Values(Sample{"kelb_ddr.inc", TARGET_KELB}, Sample{"kela_ddr.inc", TARGET_KELA},
                    Sample{"kelv_ddr.inc", TARGET_KELV1}, Sample{"kelv_ddr.inc", TARGET_KELV2},
                    Sample{"kelv_ddr.inc", TARGET_KELV3}, Sample{"kelv_ddr.inc", TARGET_KELV4}));

}  // namespace
