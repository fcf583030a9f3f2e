// Which link a run uses, for every target kind and USB flag that a command line the tool
// accepts can leave behind: the one decision, and where the dispatch sends a write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/shared_types.h"
#include "link/device.h"
#include "link/uart.h"
#include "link/usb.h"
#include "support/link_fixture.h"
#include "support/link_state.h"
#include "support/named_case.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"
#include "tests/fakes/fake_time.h"
#include "tests/fakes/fake_usb_kit.h"
#include "utility/utility.h"

namespace {

using testsupport::PrintTo;

// What a write through the dispatch prints with every link closed: each link fails in its
// own way, so the message tells where the write went.
const char *closed_write_message(LinkKind link) {
    switch (link) {
        case LinkKind::serial:
            return "Write COM failed.\n";
        case LinkKind::usb_bulk:
            return "";
        case LinkKind::hid:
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
    LinkKind link;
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
    testsupport::fresh_run_state();
    ASSERT_EQ(parse_cmd_options(argv.data(), static_cast<int>(argv.size()), &options), PARSE_GO_ON);
    ASSERT_NE(options.target, nullptr);
    for (TARGET_TYPE kind : kinds_of(options.target)) {
        g_target_type = kind;
        EXPECT_EQ(link_in_use(), c.link) << "kind " << kind;
        EXPECT_EQ(write_through_dispatch(), closed_write_message(c.link)) << "kind " << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AcceptedLines, LinkChoice,
    testing::Values(
        LineCase{"kelb_com", {"-t", "kelb", "-df", "s.inc", "-com", "3"}, LinkKind::serial},
        LineCase{"kela_com", {"-t", "kela", "-df", "s.inc", "-com", "3"}, LinkKind::serial},
        LineCase{"kelb_usb", {"-t", "kelb", "-df", "s.inc", "-usb"}, LinkKind::usb_bulk},
        LineCase{"kela_usb_first", {"-usb", "x", "-t", "kela", "-df", "s.inc"}, LinkKind::usb_bulk},
        // "-t kelv" sets the USB flag and a later "-t kelb" keeps it.
        LineCase{
            "kelv_then_kelb", {"-t", "kelv", "-t", "kelb", "-df", "s.inc"}, LinkKind::usb_bulk},
        LineCase{"kelv", {"-t", "kelv", "-df", "s.inc"}, LinkKind::hid},
        LineCase{"kelv_usb", {"-t", "kelv", "-df", "s.inc", "-usb"}, LinkKind::hid},
        LineCase{"kelv_port_ignored", {"-t", "kelv", "-df", "s.inc", "-com", "3"}, LinkKind::hid},
        LineCase{"kelb_then_kelv",
                 {"-t", "kelb", "-usb", "x", "-t", "kelv", "-df", "s.inc"},
                 LinkKind::hid}),
    testsupport::CaseName());

class LinkChoiceState : public testsupport::LinkTest {};

// A fresh state forgets what a run left in the links and the dispatch: a test that sets its
// link up starts as a new process would, whatever the test before it left behind.
TEST_F(LinkChoiceState, FreshStateForgetsWhatTheLinksKept) {
    fake_time::reset();
    fake_usb_kit::reset();
    testsupport::use_link(LinkKind::serial);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenUART("/nonexistent/corvell-port"), 0);
    SetUSBDeviceIndex(USB_ID_ROW_KELB);
    SetUSBTimeouts(1, 50);
    EXPECT_EQ(OpenUSB(), 0);
    testing::internal::GetCapturedStdout();
    SetLinkLossEndsRun(true);
    // What the failed opens kept, so that the reset below has something to forget.
    ASSERT_STRNE(UARTOpenFailure(), "");
    ASSERT_NE(UARTFailureCode(), 0);
    ASSERT_STRNE(USBOpenFailure(), "");
    ASSERT_EQ(g_usb_transfer_timeout, 50);
    ASSERT_TRUE(LinkLossEndsRun());

    testsupport::fresh_run_state();
    EXPECT_STREQ(UARTOpenFailure(), "");
    EXPECT_EQ(UARTFailureCode(), 0);
    EXPECT_STREQ(USBOpenFailure(), "");
    EXPECT_EQ(USBFailureCode(), 0);
    EXPECT_EQ(g_usb_transfer_timeout, 0);
    EXPECT_FALSE(LinkLossEndsRun());
    EXPECT_EQ(g_uart_handle, nullptr);
    EXPECT_EQ(g_usb_opened, 0);
    fake_usb_kit::reset();
}

}  // namespace
