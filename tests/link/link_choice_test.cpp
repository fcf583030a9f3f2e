// Which link a run uses, for every target kind and USB flag that a command line the tool
// accepts can leave behind: the dispatch, the ROM operations and the console must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/device.h"
#include "support/link_fixture.h"
#include "support/named_case.h"
#include "target/target_profile.h"
#include "utility.h"

namespace {

using testsupport::PrintTo;

enum class Link { serial, usb_bulk, hid };

// The orders in which the three places decide today, side by side.
Link dispatch_order() {
    if (g_target_type != TARGET_KELB && g_target_type != TARGET_KELA) {
        return Link::hid;
    }
    return g_use_usb == 1 ? Link::usb_bulk : Link::serial;
}

Link console_order() {
    if (g_use_usb == 0) {
        return Link::serial;
    }
    return is_older_target(g_target_type) ? Link::usb_bulk : Link::hid;
}

// The ROM operations speak the older pair's protocol or the later family's over HID.
bool rom_speaks_older_protocol() {
    return is_older_target(g_target_type);
}

// What a write through the dispatch prints with every link closed: each link fails in its
// own way, so the message tells where the write went.
const char *closed_write_message(Link link) {
    switch (link) {
        case Link::serial:
            return "Write COM failed.\n";
        case Link::usb_bulk:
            return "";
        case Link::hid:
            return "Write to HidKELV failed.\n";
    }
    return nullptr;
}

std::string write_through_dispatch() {
    const uint8_t byte = 0x5A;
    uint32_t written = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteDevice(&byte, 1, &written), 0);
    return testing::internal::GetCapturedStdout();
}

struct LineCase {
    const char *name;
    std::vector<std::string> args;  // a command line the tool accepts
    Link link;
};

// The kinds a run holds for a target name: the later family's name stands for its four
// variants once the search found one.
std::vector<TARGET_TYPE> kinds_of(const char *target) {
    if (std::strcmp(target, "kelb") == 0) {
        return {TARGET_KELB};
    }
    if (std::strcmp(target, "kela") == 0) {
        return {TARGET_KELA};
    }
    return {TARGET_KELV, TARGET_KELV1, TARGET_KELV2, TARGET_KELV3, TARGET_KELV4};
}

class LinkChoice : public testsupport::LinkTest, public testing::WithParamInterface<LineCase> {};

TEST_P(LinkChoice, OneLinkForEveryKindTheLineLeaves) {
    const LineCase &c = GetParam();
    std::vector<std::string> args = c.args;
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    CMD_OPTIONS options{};
    g_use_usb = 0;
    ASSERT_EQ(parse_cmd_options(argv.data(), static_cast<int>(argv.size()), &options), 0);
    ASSERT_NE(options.target, nullptr);
    for (TARGET_TYPE kind : kinds_of(options.target)) {
        g_target_type = kind;
        EXPECT_EQ(dispatch_order(), c.link) << "kind " << kind;
        EXPECT_EQ(console_order(), c.link) << "kind " << kind;
        EXPECT_EQ(rom_speaks_older_protocol(), c.link != Link::hid) << "kind " << kind;
        EXPECT_EQ(write_through_dispatch(), closed_write_message(c.link)) << "kind " << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AcceptedLines, LinkChoice,
    testing::Values(
        LineCase{"kelb_com", {"-t", "kelb", "-df", "s.inc", "-com", "3"}, Link::serial},
        LineCase{"kela_com", {"-t", "kela", "-df", "s.inc", "-com", "3"}, Link::serial},
        LineCase{"kelb_usb", {"-t", "kelb", "-df", "s.inc", "-usb"}, Link::usb_bulk},
        LineCase{"kela_usb_first", {"-usb", "x", "-t", "kela", "-df", "s.inc"}, Link::usb_bulk},
        // "-t kelv" sets the USB flag and a later "-t kelb" keeps it.
        LineCase{"kelv_then_kelb", {"-t", "kelv", "-t", "kelb", "-df", "s.inc"}, Link::usb_bulk},
        LineCase{"kelv", {"-t", "kelv", "-df", "s.inc"}, Link::hid},
        LineCase{"kelv_usb", {"-t", "kelv", "-df", "s.inc", "-usb"}, Link::hid},
        LineCase{"kelv_port_ignored", {"-t", "kelv", "-df", "s.inc", "-com", "3"}, Link::hid},
        LineCase{"kelb_then_kelv",
                 {"-t", "kelb", "-usb", "x", "-t", "kelv", "-df", "s.inc"},
                 Link::hid}),
    testsupport::CaseName());

}  // namespace
