// The HID link over the in-process HID fake, on virtual time: report framing, time limits,
// variant choice by product identifier, and the ROM exchanges with a board model.
#include <gtest/gtest.h>

#include <vector>

#include "link/device.h"
#include "link/hid.h"
#include "rom/rom_ops.h"
#include "sim/board.h"
#include "support/named_case.h"
#include "target/target_profile.h"
#include "tests/fakes/fake_hid.h"
#include "tests/fakes/fake_hid_fixture.h"
#include "tests/fakes/fake_time.h"

namespace {

using testsupport::PrintTo;

// The tests follow one path: describe a device to the fake, open it by vendor and product
// identifier, move bytes either straight through ReadHID and WriteHID or through the ReadDevice
// and WriteDevice dispatch, then check what the fake or the board model recorded. The fixture is
// made for TARGET_KELV3; a test that opens another variant passes that product identifier itself.
class HidLinkTest : public FakeHidTest {
  protected:
    HidLinkTest() : FakeHidTest(TARGET_KELV3) {}

    // A device without a board: the test queues its input reports.
    int install_plain(uint16_t product, uint16_t input_length = 65, uint16_t output_length = 65) {
        // Report lengths count the identifier byte at the front, so the default of 65 leaves 64
        // bytes of payload.
        fake_hid::DeviceSpec spec;
        spec.vendor_id = ROM_USB_VENDOR_ID;
        spec.product_id = product;
        spec.input_report_length = input_length;
        spec.output_report_length = output_length;
        return fake_hid::install(spec);
    }
};

struct WriteCase {
    const char *name;
    uint32_t length;
    // Data bytes expected in each report, in sending order. They add up to `length`, and an empty
    // list means that no report goes out.
    std::vector<uint32_t> payload_per_report;
};

class HidWriteFraming : public HidLinkTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(HidWriteFraming, FullReportsZeroPaddedUnderTheStoredIdentifier) {
    const WriteCase &c = GetParam();
    const int device = install_plain(HID_PRODUCT_ID_KELV3);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    // The identifier is link state, not an argument of the write. It is set after the open because
    // a fresh open starts with identifier 0.
    SetHIDReportID(HID_REPORT_DATA);

    std::vector<uint8_t> data(c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
        // The pattern repeats after 127 bytes, not after 64, so a second report that wrongly
        // repeated the first payload would show too: data[0] is 0x80 while data[64] is 0xC0.
        data[i] = static_cast<uint8_t>(0x80 | (i % 0x7F));  // never zero: padding shows
    }
    // Starts at a value no case expects, so the empty case proves that the count is set to 0 and
    // not just left alone.
    uint32_t written = 12345;
    ASSERT_EQ(WriteHID(data.data(), c.length, &written), 1);
    EXPECT_EQ(written, c.length);

    const auto reports = fake_hid::output_reports(device);
    ASSERT_EQ(reports.size(), c.payload_per_report.size());
    uint32_t offset = 0;
    for (size_t r = 0; r < reports.size(); ++r) {
        ASSERT_EQ(reports[r].size(), 65u) << "report " << r;
        EXPECT_EQ(reports[r][0], HID_REPORT_DATA);
        const uint32_t payload = c.payload_per_report[r];
        for (uint32_t i = 0; i < 64; ++i) {
            // For 100 bytes, report 0 carries data[0] to data[63]; report 1 carries data[64] to
            // data[99] and then 28 zeros. The offset grows by the payload, not by the report size,
            // so padding is never counted as data.
            const uint8_t expected = i < payload ? data[offset + i] : 0;
            ASSERT_EQ(reports[r][1 + i], expected) << "report " << r << " byte " << 1 + i;
        }
        offset += payload;
    }
}

// The lengths sit around the 64-byte payload: exactly 64 must not add an empty second report, and
// 65 must spill a single byte into one.
INSTANTIATE_TEST_SUITE_P(Lengths, HidWriteFraming,
                         ::testing::Values(WriteCase{"hundred_bytes", 100, {64, 36}},
                                           WriteCase{"one_byte", 1, {1}},
                                           WriteCase{"one_payload", 64, {64}},
                                           WriteCase{"payload_and_one", 65, {64, 1}},
                                           WriteCase{"nothing", 0, {}}),
                         testsupport::CaseName());

TEST_F(HidLinkTest, WriteOfNothingSendsNothingEvenWithoutIdentifier) {
    const int device = install_plain(HID_PRODUCT_ID_KELV3);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    uint32_t written = 7;
    const uint64_t before = fake_time::now();
    // A null buffer is accepted with length 0. The unchanged virtual clock below shows that the
    // call did not wait for anything either.
    EXPECT_EQ(WriteDevice(nullptr, 0, &written), 1);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(fake_hid::output_reports(device).empty());
    EXPECT_EQ(fake_time::now(), before);
}

struct ReadCase {
    const char *name;
    uint32_t length;
    // Bytes that must reach the caller: the smaller of `length` and the 64-byte payload.
    uint32_t copied;
};

class HidReadCopy : public HidLinkTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(HidReadCopy, CopiesAtMostOneReportsPayload) {
    const ReadCase &c = GetParam();
    const int device = install_plain(HID_PRODUCT_ID_KELV3);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    std::vector<uint8_t> report(65);
    report[0] = 0x01;
    for (size_t i = 1; i < report.size(); ++i) {
        // Payload byte i holds the value i, so finding i + 1 at buffer[i] proves that the
        // identifier byte was dropped.
        report[i] = static_cast<uint8_t>(i);
    }
    fake_hid::queue_input(device, report);

    // The 8 spare bytes catch a write past the requested length. 0xEE lies outside the payload
    // values 1 to 64, so an untouched byte can't be mistaken for a copied one; with length 200,
    // bytes 64 to 207 must all keep it.
    std::vector<uint8_t> buffer(c.length + 8, 0xEE);
    ASSERT_EQ(ReadHID(buffer.data(), c.length), 1);
    for (size_t i = 0; i < buffer.size(); ++i) {
        const uint8_t expected = i < c.copied ? static_cast<uint8_t>(i + 1) : 0xEE;
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HidReadCopy,
                         ::testing::Values(ReadCase{"four", 4, 4}, ReadCase{"whole", 64, 64},
                                           ReadCase{"report_length", 65, 64},
                                           ReadCase{"more", 200, 64}, ReadCase{"none", 0, 0}),
                         testsupport::CaseName());

TEST_F(HidLinkTest, SilentDeviceFailsReadAfterOneSecondBufferUnchanged) {
    const int device = install_plain(HID_PRODUCT_ID_KELV3);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint64_t before = fake_time::now();
    EXPECT_EQ(ReadDevice(buffer, sizeof buffer), 0);
    // Time is virtual, so the limit can be checked exactly, without a tolerance.
    EXPECT_EQ(fake_time::now() - before, HID_READ_TIMEOUT_MS);
    const uint8_t unchanged[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(buffer, unchanged, sizeof buffer));
    // The read that ran out of time is cancelled once, not left pending on the device.
    EXPECT_EQ(fake_hid::cancels(device), 1);
}

TEST_F(HidLinkTest, StuckOutputReportFailsAfterItsLimitCountingOnlyCompletedReports) {
    fake_hid::DeviceSpec spec;
    spec.vendor_id = ROM_USB_VENDOR_ID;
    spec.product_id = HID_PRODUCT_ID_KELV3;
    spec.input_report_length = 65;
    spec.output_report_length = 65;
    spec.writes_never_complete = true;
    const int device = fake_hid::install(spec);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    SetHIDReportID(HID_REPORT_COMMAND);
    // 100 bytes need two reports. The first one never completes, so `written` stays 0, and the
    // time spent is a single limit because the second report is not tried.
    uint8_t data[100] = {};
    uint32_t written = 99;
    const uint64_t before = fake_time::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteDevice(data, sizeof data, &written), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Write to HidKELV failed.\n");
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fake_time::now() - before, HID_WRITE_TIMEOUT_MS);
    EXPECT_EQ(fake_hid::cancels(device), 1);
}

TEST_F(HidLinkTest, VariantIsFoundByProductIdentifier) {
    install_plain(HID_PRODUCT_ID_KELV3);
    testing::internal::CaptureStdout();
    // An absent product is an ordinary result: the open returns 0 and prints nothing, unlike the
    // refused open further down. The vendor must match as well as the product.
    EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1), 0);
    EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2), 0);
    EXPECT_EQ(OpenHID(0x1234, HID_PRODUCT_ID_KELV3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_hid_handle, nullptr);
    EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
}

TEST_F(HidLinkTest, InterfacesWithoutAPathOrThatRefuseTheProbeAreSkipped) {
    fake_hid::DeviceSpec pathless;
    pathless.vendor_id = ROM_USB_VENDOR_ID;
    pathless.product_id = HID_PRODUCT_ID_KELV3;
    pathless.unusable_path = true;
    fake_hid::install(pathless);
    // The copy keeps the identifiers and swaps the defect, so each bad device fails for one reason
    // only.
    fake_hid::DeviceSpec refusing = pathless;
    refusing.unusable_path = false;
    refusing.refuse_probe_open = true;
    fake_hid::install(refusing);
    // The unusual lengths 33 and 17 tell from the stored capabilities which device was opened.
    const int good = install_plain(HID_PRODUCT_ID_KELV3, 33, 17);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    EXPECT_EQ(g_hid_caps.input_report_byte_length, 33);
    EXPECT_EQ(g_hid_caps.output_report_byte_length, 17);
    EXPECT_EQ(fake_hid::open_handles(good), 1);  // the probe handle was closed again
}

TEST_F(HidLinkTest, AsynchronousOpenRefusedLeavesTheLinkClosed) {
    fake_hid::DeviceSpec spec;
    spec.vendor_id = ROM_USB_VENDOR_ID;
    spec.product_id = HID_PRODUCT_ID_KELV2;
    spec.refuse_async_open = true;
    const int device = fake_hid::install(spec);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open the device for wr/rd.\n");
    EXPECT_EQ(g_hid_handle, nullptr);
    // A failure this late must also leave no report buffer behind, not just no handle.
    EXPECT_EQ(g_hid_output_report, nullptr);
    EXPECT_EQ(fake_hid::open_handles(device), 0);
}

TEST_F(HidLinkTest, ReportsWithoutRoomForPayloadAreNotOpened) {
    // A length of 1 has room for the identifier alone. Either direction being that short is enough
    // to refuse the device.
    for (auto [input, output] : {std::pair<uint16_t, uint16_t>{1, 65}, {65, 1}, {1, 1}}) {
        fake_hid::reset();
        const int device = install_plain(HID_PRODUCT_ID_KELV4, input, output);
        EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV4), 0) << input << "/" << output;
        EXPECT_EQ(fake_hid::open_handles(device), 0);
        EXPECT_EQ(g_hid_handle, nullptr);
    }
}

TEST_F(HidLinkTest, CloseTwiceThenReopenNeedsTheIdentifierAgain) {
    const int device = install_plain(HID_PRODUCT_ID_KELV3);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    SetHIDReportID(HID_REPORT_DATA);
    CloseHID();
    // The second close must find the link already cleared and do nothing.
    CloseHID();
    EXPECT_EQ(fake_hid::open_handles(device), 0);
    EXPECT_EQ(g_hid_read_event, nullptr);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);
    uint8_t byte = 0x41;
    uint32_t written = 0;
    ASSERT_EQ(WriteHID(&byte, 1, &written), 1);
    const auto reports = fake_hid::output_reports(device);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0][0], 0) << "a fresh open carries no identifier of its own";
    EXPECT_EQ(reports[0][1], 0x41);
}

TEST_F(HidLinkTest, RomExchangesWithTheBoardModel) {
    sim::BoardConfig config;
    config.kind = TARGET_KELV3;
    config.link = sim::Link::hid;
    sim::Board board(config);
    fake_hid::DeviceSpec spec;
    spec.vendor_id = ROM_USB_VENDOR_ID;
    spec.product_id = HID_PRODUCT_ID_KELV3;
    // With a board attached, the replies come from the model, so the test queues no input reports.
    spec.board = &board;
    fake_hid::install(spec);
    ASSERT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3), 1);

    TAV_TYPE tav{};
    ASSERT_EQ(rom_check_tav(&tav), 1);
    EXPECT_EQ(tav, DEVELOP);
    ASSERT_EQ(rom_write(0x80000010, 0x12345678), 1);
    std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELV3, 1000);
    ASSERT_EQ(rom_write_image(image.data(), static_cast<uint32_t>(image.size()), KELV_LOAD_ADDRESS,
                              ROM_FILE_TYPE_IMAGE),
              1);
    ASSERT_EQ(rom_exec(), 1);

    const sim::BoardRecord record = board.record();
    ASSERT_EQ(record.register_writes.size(), 1u);
    EXPECT_EQ(record.register_writes[0], std::make_pair(0x80000010u, 0x12345678u));
    // The last data report carries 40 file bytes and 24 of padding; equality shows that the
    // padding does not end up in the file.
    EXPECT_EQ(record.file, image);
    EXPECT_TRUE(record.started);
    // Commands under identifier 1, the 1000 file bytes in 16 data reports.
    std::vector<uint8_t> expected_ids = {1, 1, 1};
    // 1000 bytes fill 15 payloads of 64 and leave 40 for a sixteenth. The three commands before
    // them are the query, the register write and the file's announcement; the one after them is
    // the start.
    expected_ids.insert(expected_ids.end(), 16, 2);
    expected_ids.push_back(1);
    EXPECT_EQ(record.report_ids, expected_ids);
}

}  // namespace
