// The USB limits over a bus that is not local. With -link-delay, every limit of the bulk
// link (the command, handshake and key writes, the image's write, the transfer reads) and
// of the HID link (the report write, the report read) grows by the round trip; without it,
// a board on a local bus (the fakes' boards are in no system device information) keeps
// exactly the local limits. Which round trip a USB/IP bus gets, and the line that says
// where a board lost there was and what to do.
#include "link/round_trip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "link/device.h"
#include "link/hid.h"
#include "link/usb.h"
#include "support/link_fixture.h"
#include "support/link_state.h"
#include "support/named_case.h"
#include "target/target_profile.h"
#include "target/usb_ids.h"
#include "tests/fakes/fake_hid.h"
#include "tests/fakes/fake_hid_fixture.h"
#include "tests/fakes/fake_time.h"
#include "tests/fakes/fake_usb_kit.h"

namespace {

using testsupport::PrintTo;

// -link-delay's value (-1: not given) and what every limit grows by.
struct DelayCase {
    int32_t option_ms;
    uint32_t grown_by_ms;
};

void PrintTo(const DelayCase &c, std::ostream *os) {
    *os << "-link-delay " << c.option_ms;
}

const std::vector<DelayCase> kDelays = {{-1, 0}, {0, 0}, {120, 120}, {2500, 2500}};

class BulkLimits : public testsupport::LinkTest, public ::testing::WithParamInterface<DelayCase> {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_usb_kit::reset();
        testsupport::use_link(LinkKind::usb_bulk, TARGET_KELB);
    }
    void TearDown() override {
        LinkTest::TearDown();
        EXPECT_EQ(fake_usb_kit::active_kits(), 0) << "a kit was left initialised";
        fake_usb_kit::reset();
    }
};

// Every exchange of a whole run over the bulk link: the open, a command, its answer, an
// image, the reconnect with its handshake, a key in the console.
TEST_P(BulkLimits, EveryTransferLimitGrowsByTheRoundTrip) {
    const DelayCase &c = GetParam();
    fake_usb_kit::DeviceSpec spec;
    spec.vendor_id = USB_ID_TABLE[USB_ID_ROW_KELB].vendor_id;
    spec.product_id = USB_ID_TABLE[USB_ID_ROW_KELB].product_id;
    // Every write is taken whole; every read brings the handshake word.
    spec.script = [](const fake_usb_kit::TransferCall &call, uint8_t *buffer, uint32_t *moved) {
        if (call.direction == platform::USB_KIT_READ) {
            for (uint32_t i = 0; i + 4 <= call.length; i += 4) {
                put_le32(buffer + i, g_usb_ids.handshake);
            }
        }
        *moved = call.length;
        return platform::USB_KIT_OK;
    };
    fake_usb_kit::plug(fake_usb_kit::add(spec));
    LinkRequest request;
    request.target = "kelb";
    request.link_delay_ms = c.option_ms;

    testing::internal::CaptureStdout();
    ASSERT_TRUE(USB_BULK_LINK.open(request));
    uint8_t command[16] = {3, 3};
    uint32_t written = 0;
    EXPECT_EQ(WriteDevice(command, sizeof command, &written), 1);
    uint8_t answer[4] = {};
    EXPECT_EQ(ReadDevice(answer, sizeof answer), 1);
    std::vector<uint8_t> image(2500, 0x5a);
    EXPECT_EQ(WriteDevice(image.data(), static_cast<uint32_t>(image.size()), &written), 1);
    // As the bring-up does after the start: the link closed, then the started image reached.
    CloseDevice();
    ASSERT_TRUE(USB_BULK_LINK.reconnect(request));
    USB_BULK_LINK.console_key('k');
    const std::string out = testing::internal::GetCapturedStdout();

    const uint32_t more = c.grown_by_ms;
    const std::vector<uint32_t> local = {50, 50, 1000, 50, 50, 50};
    std::vector<uint32_t> limits;
    for (const fake_usb_kit::TransferCall &call : fake_usb_kit::transfers()) {
        limits.push_back(call.timeout_ms);
    }
    std::vector<uint32_t> want;
    for (uint32_t limit : local) {
        want.push_back(limit + more);
    }
    EXPECT_EQ(limits, want) << out;
    EXPECT_EQ(link_round_trip_ms(), more);
    // No USB/IP bus: no line about one.
    EXPECT_EQ(out.find("USB/IP"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Delays, BulkLimits, ::testing::ValuesIn(kDelays));

class HidLimits : public FakeHidTest, public ::testing::WithParamInterface<DelayCase> {
  protected:
    HidLimits() : FakeHidTest(TARGET_KELV3) {}
};

// A report that never goes and a report that never comes each fail after their limit and
// the round trip, on the fakes' virtual time.
TEST_P(HidLimits, ReportWriteAndReadWaitTheRoundTripMore) {
    const DelayCase &c = GetParam();
    fake_hid::DeviceSpec spec;
    spec.vendor_id = ROM_USB_VENDOR_ID;
    spec.product_id = HID_PRODUCT_ID_KELV3;
    spec.input_report_length = 65;
    spec.output_report_length = 65;
    spec.writes_never_complete = true;
    fake_hid::install(spec);
    LinkRequest request;
    request.target = "kelv";
    request.link_delay_ms = c.option_ms;

    testing::internal::CaptureStdout();
    ASSERT_TRUE(HID_LINK.open(request));
    SetHIDReportID(HID_REPORT_COMMAND);
    uint8_t command[16] = {5, 5};
    uint32_t written = 0;
    uint64_t before = fake_time::now();
    EXPECT_EQ(WriteDevice(command, sizeof command, &written), 0);
    EXPECT_EQ(fake_time::now() - before, 100u + c.grown_by_ms);
    uint8_t answer[4] = {};
    before = fake_time::now();
    EXPECT_EQ(ReadDevice(answer, sizeof answer), 0);
    EXPECT_EQ(fake_time::now() - before, 1000u + c.grown_by_ms);
    testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(Delays, HidLimits, ::testing::ValuesIn(kDelays));

// Where the board is and what its open's first exchange took decide the round trip:
// -link-delay on any bus; else the measured time on a USB/IP bus, nothing on another.
struct PlaceCase {
    const char *name;
    bool usbip;
    int32_t option_ms;
    uint32_t measured_ms;
    uint32_t round_trip_ms;
};

class RoundTripChoice : public testsupport::LinkTest,
                        public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(RoundTripChoice, OptionElseMeasuredOnUsbipElseNone) {
    const PlaceCase &c = GetParam();
    platform::UsbBusPlace place;
    place.bus_path = c.usbip ? "2-1" : "1-4";
    place.controller = c.usbip ? "vhci_hcd" : "xhci_hcd";
    place.usbip = c.usbip;
    LinkRequest request;
    request.link_delay_ms = c.option_ms;
    round_trip_opened(request, place, c.measured_ms);
    EXPECT_EQ(link_round_trip_ms(), c.round_trip_ms);
    EXPECT_EQ(over_round_trip(uint32_t{100}), 100u + c.round_trip_ms);
    EXPECT_EQ(over_round_trip(int32_t{50}), 50 + static_cast<int32_t>(c.round_trip_ms));
    ResetLinkState();
    EXPECT_EQ(link_round_trip_ms(), 0u) << "a fresh state keeps no round trip";
}

INSTANTIATE_TEST_SUITE_P(Places, RoundTripChoice,
                         ::testing::Values(PlaceCase{"usbip_measured", true, -1, 183, 183},
                                           PlaceCase{"usbip_option", true, 40, 183, 40},
                                           PlaceCase{"usbip_option_zero", true, 0, 183, 0},
                                           PlaceCase{"local_measured_ignored", false, -1, 183, 0},
                                           PlaceCase{"local_option", false, 75, 3, 75}),
                         testsupport::CaseName());

// The reason line after a lost board's lines: on a USB/IP bus, its port there and the
// commands for both machines, with what the attach recorded; on another bus, nothing.
struct ReasonCase {
    const char *name;
    platform::UsbBusPlace place;
    std::string line;
};

class LostBoardReason : public testsupport::LinkTest,
                        public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(LostBoardReason, NamesThePortAndWhatBothMachinesDo) {
    const ReasonCase &c = GetParam();
    round_trip_opened(LinkRequest{}, c.place, 0);
    testing::internal::CaptureStdout();
    print_usbip_board_reason(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Places, LostBoardReason,
    ::testing::Values(
        ReasonCase{"recorded",
                   {"2-1", "vhci_hcd", true, "10.0.0.7", "3240", "1-1.4"},
                   "The board was on USB/IP port 2-1 (vhci_hcd), attached from 10.0.0.7:3240 as "
                   "1-1.4: the board's machine does not export it again by itself when it comes "
                   "back on the bus; there, bind it again with \"usbip bind -b 1-1.4\" once it "
                   "is back, then attach it again here with \"usbip attach -r 10.0.0.7 -b "
                   "1-1.4\".\n"},
        ReasonCase{"other_port",
                   {"3-2", "vhci_hcd", true, "lab-host", "3241", "2-3"},
                   "The board was on USB/IP port 3-2 (vhci_hcd), attached from lab-host:3241 as "
                   "2-3: the board's machine does not export it again by itself when it comes "
                   "back on the bus; there, bind it again with \"usbip bind -b 2-3\" once it is "
                   "back, then attach it again here with \"usbip --tcp-port 3241 attach -r "
                   "lab-host -b 2-3\".\n"},
        ReasonCase{"not_recorded",
                   {"2-1", "vhci_hcd", true, "", "", ""},
                   "The board was on USB/IP port 2-1 (vhci_hcd): the board's machine does not "
                   "export it again by itself when it comes back on the bus; there, bind it "
                   "again with \"usbip bind -b BUSID\" once it is back, then attach it again "
                   "here with \"usbip attach -r HOST -b BUSID\".\n"},
        ReasonCase{"local", {"1-4", "xhci_hcd", false, "", "", ""}, ""}),
    testsupport::CaseName());

}  // namespace
