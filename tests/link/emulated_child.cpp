// The link code through real libusb, run as the program beside an emulated board
// (corvell-usb-board starts this binary under umockdev's preload). Each case expects the
// board its parent test in emulated_test.cpp chose; run alone, the cases would find no
// board. Real time: the board's drop-off and return take real seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/shared_types.h"
#include "link/device.h"
#include "link/hid.h"
#include "link/usb.h"
#include "platform/usb_kit.h"
#include "rom/rom_ops.h"
#include "sim/board.h"
#include "target/target_profile.h"
#include "tests/support/link_state.h"

namespace {

using Clock = std::chrono::steady_clock;

long since_ms(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class InKelb : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::use_link(LinkKind::usb_bulk);
        SetUSBDeviceIndex(USB_ID_ROW_KELB);
        SetUSBTimeouts(10, 1000);
    }
    void TearDown() override { testsupport::fresh_run_state(); }

    static void download_and_start(size_t image_size) {
        TAV_TYPE tav{};
        ASSERT_EQ(rom_check_tav(&tav), 1);
        EXPECT_EQ(tav, DEVELOP);
        const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, image_size);
        ASSERT_EQ(rom_write_image(image.data(), static_cast<uint32_t>(image.size()), 0xF8006000,
                                  ROM_FILE_TYPE_IMAGE),
                  1);
        ASSERT_EQ(rom_exec(), 1);
    }
};

// Parent: a good kelb board. The whole bulk road: ROM exchanges, the drop-off after the
// start, the return at a new address and the started image's handshake and banner.
TEST_F(InKelb, RomExchangesThenTheImageAfterReplug) {
    ASSERT_EQ(OpenUSB(), 1);
    download_and_start(20000);
    // As the bring-up: a second for the image to come up, then the close. The board
    // returns about 1.6 s after the start, so this open has to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    CloseUSB();
    const auto start = Clock::now();
    ASSERT_EQ(OpenUSB(), 1) << "the started image did not come back";
    EXPECT_GE(since_ms(start), 300) << "the link took the board before it left the bus";

    uint8_t handshake[4];
    put_le32(handshake, USB_HANDSHAKE_WORD);
    ASSERT_EQ(WriteUSB(sizeof handshake, handshake, 50), 1);
    uint8_t echo[4] = {};
    ASSERT_EQ(ReadDevice(echo, sizeof echo), 1);
    EXPECT_EQ(get_le32(echo), USB_HANDSHAKE_WORD);

    // The banner comes as one word per character.
    std::string text;
    while (text.size() < 40) {
        uint8_t word[4] = {};
        ASSERT_EQ(ReadDevice(word, sizeof word), 1) << "after \"" << text << "\"";
        text += static_cast<char>(word[0]);
    }
    EXPECT_EQ(text.rfind("\ncorvell sample stress test for kelb", 0), 0u) << text;
}

// Parent: a silent kelb board. A read runs into its limit (libusb discards the URB) and
// the link stays usable.
TEST_F(InKelb, SilentBoardTimesOut) {
    SetUSBTimeouts(10, 300);
    ASSERT_EQ(OpenUSB(), 1);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    TAV_TYPE tav{};
    EXPECT_EQ(rom_check_tav(&tav), 0);
    const long waited = since_ms(start);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "rom_check_tav: reading TAV ack failed 0x00000000\nNo answer came within 1 s: the board is not in serial download mode, or not on this link; check the cable, reset the board into serial download mode and run again (with -wait-board, reset it after the start).\n");
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 3000);

    uint8_t word[4] = {1, 2, 3, 4};
    EXPECT_EQ(WriteUSB(sizeof word, word, 50), 1);
    EXPECT_EQ(ReadUSB(sizeof word, word, 200), 0);
    const uint8_t unchanged[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(word, unchanged, sizeof word), 0);

    // A device handle kept past the close reaches nothing (the kit's end freed nothing
    // the handle points to).
    CloseUSB();
    EXPECT_EQ(WriteUSB(sizeof word, word, 50), 0);
}

// Parent: a good kelb board. The kit's control pipe: a standard request is answered in
// both directions of the setup packet's fields, and a request the device refuses fails.
TEST_F(InKelb, ControlPipeCarriesStandardRequests) {
    ASSERT_EQ(OpenUSB(), 1);
    platform::UsbKitDeviceHandle device = g_usb_attach_ctx.device.load();
    ASSERT_NE(device, nullptr);

    // GET_DESCRIPTOR (device), 18 bytes asked: value 0x0100, length 18.
    const uint8_t get_device[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    uint8_t descriptor[18] = {};
    uint32_t moved = 0;
    ASSERT_EQ(platform::UsbKitTransfer(device, 0, platform::USB_KIT_READ, 0, descriptor,
                                       sizeof descriptor, &moved, get_device, 1000),
              platform::USB_KIT_OK);
    EXPECT_EQ(moved, 18u);
    EXPECT_EQ(descriptor[0], 18);
    EXPECT_EQ(descriptor[1], 1);  // device descriptor
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), USB_ID_TABLE[USB_ID_ROW_KELB].vendor_id);
    EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), USB_ID_TABLE[USB_ID_ROW_KELB].product_id);

    // A shorter request gets only what it asked for, the rest of the buffer untouched.
    const uint8_t get_head[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 4, 0};
    uint8_t head[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(platform::UsbKitTransfer(device, 0, platform::USB_KIT_READ, 0, head, 4, &moved,
                                       get_head, 1000),
              platform::USB_KIT_OK);
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(head[0], 18);
    EXPECT_EQ(head[4], 0xEE);

    // String descriptor 9 does not exist: the device stalls the request.
    const uint8_t get_string[8] = {0x80, 0x06, 0x09, 0x03, 0x09, 0x04, 64, 0};
    uint8_t text[64] = {};
    EXPECT_EQ(platform::UsbKitTransfer(device, 0, platform::USB_KIT_READ, 0, text, sizeof text,
                                       &moved, get_string, 1000),
              platform::USB_KIT_STALL);
    EXPECT_EQ(moved, 0u);

    // The link is still good afterwards.
    TAV_TYPE tav{};
    EXPECT_EQ(rom_check_tav(&tav), 1);
}

// Parent: a good kelb board. The console's read stays pending while a write goes out on
// the same device, ends its wait at once when the keyboard's handle is ready, and brings
// the word the board sent; started again, the same read brings the next answer; one
// cancelled on the quiet board leaves the link usable.
TEST_F(InKelb, ConsoleReadStaysPendingWhileWritesGoOut) {
    ASSERT_EQ(OpenUSB(), 1);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    // A whole packet: a read brings every word the board has sent, here just one.
    const uint32_t packet = USBReadPacketSize();
    ASSERT_GE(packet, 4u);
    std::vector<uint8_t> buffer(packet, 0xEE);
    uint32_t moved = 0;
    EXPECT_EQ(ReadUSBOrKey(buffer.data(), packet, &moved, platform::NO_WAIT_HANDLE, 0), 2);
    ASSERT_EQ(write(keys[1], "k", 1), 1);
    const auto start = Clock::now();
    EXPECT_EQ(ReadUSBOrKey(buffer.data(), packet, &moved, keys[0], platform::WAIT_FOREVER), 2);
    EXPECT_LT(since_ms(start), 2000) << "a ready key did not end the wait";
    char key = 0;
    ASSERT_EQ(read(keys[0], &key, 1), 1);

    ROM_CMD cmd;
    rom_build_cmd(&cmd, ROM_CMD_TAV_STATUS, 0, 0, 0, 0, 0);
    for (int answer = 0; answer < 2; ++answer) {
        ASSERT_EQ(WriteUSB(ROM_CMD_SIZE, cmd.bytes, 50), 1) << "a write beside the pending read";
        EXPECT_EQ(ReadUSBOrKey(buffer.data(), packet, &moved, keys[0], 5000), 1) << answer;
        EXPECT_EQ(moved, 4u) << answer;
        EXPECT_EQ(get_le32(buffer.data()), TAV_DEVELOP_ACK) << answer;
    }

    EXPECT_EQ(ReadUSBOrKey(buffer.data(), packet, &moved, platform::NO_WAIT_HANDLE, 0), 2);
    CancelReadUSB();
    TAV_TYPE tav{};
    EXPECT_EQ(rom_check_tav(&tav), 1);
    close(keys[0]);
    close(keys[1]);
}

// Parent: a good kelb board at full speed. The image through the link: its pieces are
// queued together.
TEST_F(InKelb, ImageGoesOutWithPiecesInFlight) {
    ASSERT_EQ(OpenUSB(), 1);
    TAV_TYPE tav{};
    ASSERT_EQ(rom_check_tav(&tav), 1);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 256 * 1024);
    EXPECT_EQ(rom_write_image(image.data(), static_cast<uint32_t>(image.size()), 0xF8006000,
                              ROM_FILE_TYPE_IMAGE),
              1);
}

// Parent: a good kelb board. The file as one 64 KiB transfer, which libusb hands to the
// system as four 16 KiB pieces at once: the board counts the pieces queued together.
TEST_F(InKelb, FileInOneTransferGoesOutAsQueuedPieces) {
    ASSERT_EQ(OpenUSB(), 1);
    ROM_CMD cmd;
    rom_build_cmd(&cmd, ROM_CMD_WRITE_FILE, 0xF8006000, 0, 65536, 0, ROM_FILE_TYPE_IMAGE);
    ASSERT_EQ(WriteUSB(ROM_CMD_SIZE, cmd.bytes, 50), 1);
    uint8_t word[4] = {};
    ASSERT_EQ(ReadDevice(word, sizeof word), 1);
    EXPECT_EQ(get_le32(word), TAV_DEVELOP_ACK);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 65536);
    EXPECT_EQ(WriteUSB(static_cast<uint32_t>(image.size()), image.data(), 5000), 1);
}

// Parent: a kelb board at high speed that leaves the bus once 64 KiB of the image have
// come. The write, which handled libusb's events itself, fails; then the kit's own thread
// takes the events up again and reports the departure.
TEST_F(InKelb, BoardLeavingDuringTheImageIsReported) {
    ASSERT_EQ(OpenUSB(), 1);
    TAV_TYPE tav{};
    ASSERT_EQ(rom_check_tav(&tav), 1);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELB, 1024 * 1024);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rom_write_image(image.data(), static_cast<uint32_t>(image.size()), 0xF8006000,
                              ROM_FILE_TYPE_IMAGE),
              0);
    testing::internal::GetCapturedStdout();
    const auto ended = Clock::now();
    while (g_usb_attach_ctx.device.load() != nullptr && since_ms(ended) < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_usb_attach_ctx.device.load(), nullptr) << "no detach within a second";
}

// Parent: a kelb board that never comes back after the start. Transfers on the vanished
// device fail without a message (a console read pending when it left, too), and a new
// open waits in vain.
TEST_F(InKelb, UnpluggedBoardFailsTransfers) {
    ASSERT_EQ(OpenUSB(), 1);
    download_and_start(4096);
    uint8_t pending[4] = {};
    uint32_t moved = 0;
    EXPECT_EQ(ReadUSBOrKey(pending, sizeof pending, &moved, platform::NO_WAIT_HANDLE, 0), 2);
    EXPECT_EQ(ReadUSBOrKey(pending, sizeof pending, &moved, platform::NO_WAIT_HANDLE, 10000), 0)
        << "the read outlived the device";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(g_usb_attach_ctx.device.load(), nullptr) << "no detach was reported";
    testing::internal::CaptureStdout();
    uint8_t word[4] = {};
    uint32_t written = 0;
    EXPECT_EQ(WriteDevice(word, sizeof word, &written), 0);
    EXPECT_EQ(ReadDevice(word, sizeof word), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    CloseUSB();

    SetUSBTimeouts(2, 300);
    const auto start = Clock::now();
    EXPECT_EQ(OpenUSB(), 0);
    EXPECT_GE(since_ms(start), 1900);
}

// Parent: the board appears about 800 ms after this program started (with and without
// hotplug support in the kit).
TEST_F(InKelb, BoardPluggedDuringTheWait) {
    const auto start = Clock::now();
    ASSERT_EQ(OpenUSB(), 1);
    EXPECT_LT(since_ms(start), 8000);
    TAV_TYPE tav{};
    EXPECT_EQ(rom_check_tav(&tav), 1);
}

class InKelv : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::use_link(LinkKind::hid); }
    void TearDown() override { testsupport::fresh_run_state(); }

    // As the bring-up does, through the link's own open: the first variant whose product
    // answers, which becomes the run's kind, with its line.
    static TARGET_TYPE open_variant() {
        testing::internal::CaptureStdout();
        const bool opened = link_ops().open(LinkRequest{});
        const std::string said = testing::internal::GetCapturedStdout();
        if (!opened) {
            return TARGET_NONE;
        }
        EXPECT_EQ(said, target_profile(g_target_type)->opened_message);
        return g_target_type;
    }
};

// Parent: a good KELV3 board, the only one present. The variant is found by product,
// the ROM exchanges run over HID, and the started image answers the start byte after
// it came back.
TEST_F(InKelv, FindsTheVariantRunsTheRomAndReachesTheImage) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1), 0);
    EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(open_variant(), TARGET_KELV3);
    EXPECT_EQ(g_hid_caps.input_report_byte_length, 65);
    EXPECT_EQ(g_hid_caps.output_report_byte_length, 65);

    TAV_TYPE tav{};
    ASSERT_EQ(rom_check_tav(&tav), 1);
    EXPECT_EQ(tav, DEVELOP);
    ASSERT_EQ(rom_write(0x80000010, 0x00300011), 1);
    ASSERT_EQ(rom_write(0x80000014, 0xCAFEF00D), 1);
    const std::vector<uint8_t> image = sim::make_sample_image(TARGET_KELV3, 3000);
    ASSERT_EQ(rom_write_image(image.data(), static_cast<uint32_t>(image.size()), KELV_LOAD_ADDRESS,
                              ROM_FILE_TYPE_IMAGE),
              1);
    ASSERT_EQ(rom_exec(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    CloseDevice();

    // Reopened every 100 ms, as the bring-up does, until the image is back (about 1.6 s
    // after the start).
    const auto start = Clock::now();
    int tries = 0;
    while (OpenHID(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3) == 0 && tries < 100) {
        ++tries;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(g_hid_handle, nullptr) << "the started image did not come back";
    EXPECT_GE(since_ms(start), 300) << "the link took the board before it left the bus";

    SetHIDReportID(HID_REPORT_DATA);
    uint32_t written = 0;
    ASSERT_EQ(WriteHID(&HID_START_BYTE, 1, &written), 1);
    EXPECT_EQ(written, 1u);
    uint8_t payload[64] = {};
    ASSERT_EQ(ReadHID(payload, sizeof payload), 1);
    const std::string text(reinterpret_cast<char *>(payload), sizeof payload);
    EXPECT_EQ(text.rfind("\ncorvell sample stress test for kelv3", 0), 0u) << text;
}

// Parent: a silent KELV3 board. A read is cancelled at its limit, leaves the buffer
// alone, and the interface keeps working.
TEST_F(InKelv, SilentBoardTimesOut) {
    ASSERT_EQ(open_variant(), TARGET_KELV3);
    SetHIDReportID(HID_REPORT_COMMAND);
    for (int round = 0; round < 2; ++round) {
        uint8_t command[16] = {0x05, 0x05};
        uint32_t written = 0;
        ASSERT_EQ(WriteDevice(command, sizeof command, &written), 1) << "round " << round;
        uint8_t buffer[4] = {9, 8, 7, 6};
        const auto start = Clock::now();
        EXPECT_EQ(ReadDevice(buffer, sizeof buffer), 0);
        const long waited = since_ms(start);
        EXPECT_GE(waited, 990);
        EXPECT_LT(waited, 4000);
        const uint8_t unchanged[4] = {9, 8, 7, 6};
        EXPECT_EQ(std::memcmp(buffer, unchanged, sizeof buffer), 0);
    }
}

// Parent: a KELV2 board with report lengths 33 (input) and 17 (output) and no interrupt
// OUT endpoint. The lengths come from its report descriptor; output reports travel as
// control transfers; a 16-byte command fills one output report exactly.
TEST_F(InKelv, ShortReportsOverControlTransfers) {
    ASSERT_EQ(open_variant(), TARGET_KELV2);
    EXPECT_EQ(g_hid_caps.input_report_byte_length, 33);
    EXPECT_EQ(g_hid_caps.output_report_byte_length, 17);
    TAV_TYPE tav{};
    ASSERT_EQ(rom_check_tav(&tav), 1);
    EXPECT_EQ(tav, DEVELOP);
    ASSERT_EQ(rom_write(0x80000020, 0x01020304), 1);
}

}  // namespace
