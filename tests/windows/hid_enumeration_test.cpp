// The real HID facility on the system's device-setup and HID APIs: the walk over every
// present HID interface with identifiers and report lengths read from each, the HID link's
// search for the later family's boards, which walks them all and finds none when no board
// is plugged in (Wine presents a few virtual HID devices of its own), and an overlapped read
// that gets no input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "link/hid.h"
#include "platform/hid_device.h"
#include "platform/usb_bus_path.h"
#include "target/target_profile.h"

namespace {

struct Interface {
    std::string path;
    platform::HidAttributes attributes;
    bool have_caps;
    platform::HidCaps caps;
};

std::vector<Interface> walk() {
    std::vector<Interface> found;
    platform::HidDeviceSet *set = platform::hid_get_device_set();
    EXPECT_NE(set, nullptr);
    if (set == nullptr) {
        return found;
    }
    char path[512];
    for (size_t index = 0;; ++index) {
        const platform::HidPath result =
            platform::hid_get_interface_path(set, index, path, sizeof path);
        if (result == platform::HidPath::none_left) {
            break;
        }
        if (result != platform::HidPath::found) {
            continue;
        }
        platform::HidHandle device = platform::hid_open(path, false);
        if (device == nullptr) {
            continue;
        }
        Interface entry{path, {}, false, {}};
        EXPECT_TRUE(platform::hid_get_attributes(device, &entry.attributes)) << path;
        entry.have_caps = platform::hid_get_caps(device, &entry.caps);
        platform::hid_close(device);
        found.push_back(entry);
    }
    platform::hid_destroy_device_set(set);
    return found;
}

TEST(HidEnumeration, EveryPresentInterfaceAnswersItsIdentifiers) {
    const std::vector<Interface> found = walk();
    ASSERT_FALSE(found.empty()) << "no HID interface present: the walk cannot be checked";
    for (const Interface &i : found) {
        std::printf("  %04x:%04x in %u out %u %s\n", i.attributes.vendor_id,
                    i.attributes.product_id, i.have_caps ? i.caps.input_report_byte_length : 0u,
                    i.have_caps ? i.caps.output_report_byte_length : 0u, i.path.c_str());
        EXPECT_NE(i.path.find('\\'), std::string::npos) << "a system device path: " << i.path;
    }
    // The walk is a fresh snapshot each time, in the same order.
    const std::vector<Interface> again = walk();
    ASSERT_EQ(again.size(), found.size());
    for (size_t n = 0; n < found.size(); ++n) {
        EXPECT_EQ(again[n].path, found[n].path);
    }
}

TEST(HidEnumeration, TheLinkWalksEveryInterfaceAndFindsNoBoard) {
    for (const Interface &i : walk()) {
        if (i.attributes.vendor_id == ROM_USB_VENDOR_ID) {
            GTEST_SKIP() << "a device of the boards' vendor is plugged in";
        }
    }
    testing::internal::CaptureStdout();
    for (TARGET_TYPE variant : KELV_VARIANTS) {
        EXPECT_EQ(OpenHID(ROM_USB_VENDOR_ID, target_profile(variant)->hid_product_id), 0);
        EXPECT_EQ(g_hid_handle, nullptr);
        EXPECT_EQ(g_hid_device_path, nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Any interface of the system matches when asked for its own identifiers.
    const std::vector<Interface> found = walk();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(FindHIDDevice(found[0].attributes.vendor_id, found[0].attributes.product_id), 1);
    ASSERT_NE(g_hid_device_path, nullptr);
    CloseHID();
}

// With -usb-path, only the interfaces of the USB device at that hub port are walked: Wine's
// virtual devices sit on no USB hub, so none is left; without it, all come back.
TEST(HidEnumeration, ABusPathFilterLeavesOnlyTheDevicesAtThatPath) {
    ASSERT_FALSE(walk().empty());
    platform::usb_set_bus_path_filter("Port_#0009.Hub_#0009");
    const std::vector<Interface> filtered = walk();
    platform::usb_set_bus_path_filter("");
    EXPECT_TRUE(filtered.empty()) << filtered.size() << " interfaces left";
    EXPECT_FALSE(walk().empty());
}

// Overlapped report reads for real: on an interface that sends no input (nobody types on
// Wine's virtual devices), a read waits out its limit, is cancelled, and the cancelled read
// is not taken for a completed one; a read on a closed event fails.
TEST(HidEnumeration, AReadWithoutInputTimesOutAndIsCancelled) {
    platform::HidHandle device = nullptr;
    platform::HidCaps caps{};
    for (const Interface &i : walk()) {
        if (i.have_caps && i.caps.input_report_byte_length > 0) {
            device = platform::hid_open(i.path.c_str(), true);
            caps = i.caps;
        }
        if (device != nullptr) {
            break;
        }
    }
    if (device == nullptr) {
        GTEST_SKIP() << "no HID interface with input reports can be opened for reading";
    }
    platform::HidEvent *event = platform::hid_create_event();
    ASSERT_NE(event, nullptr);
    std::vector<uint8_t> report(caps.input_report_byte_length);
    for (int round = 0; round < 2; ++round) {
        platform::hid_reset_event(event);
        ASSERT_TRUE(platform::hid_start_read(device, report.data(), report.size(), event));
        EXPECT_EQ(platform::hid_wait_event(event, 300), platform::HidWait::timed_out);
        platform::hid_cancel_io(device);
        EXPECT_EQ(platform::hid_wait_event(event, 50), platform::HidWait::timed_out)
            << "round " << round;
    }
    platform::hid_close(device);
    platform::hid_close_event(event);
    EXPECT_EQ(platform::hid_wait_event(nullptr, 10), platform::HidWait::failed);
}

}  // namespace
