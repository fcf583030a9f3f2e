// The USB kit's device-list logic for systems without arrival notifications: identifiers
// read from hardware identifiers, matching devices sorted by driver, and arrivals and
// departures from one poll to the next.
#include "platform/portable/usb_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::usb_presence::Listed;
using platform::usb_presence::parse_hardware_id;
using platform::usb_presence::sort;
using platform::usb_presence::Tracker;
using Paths = std::vector<std::string>;

struct IdCase {
    const char *text;
    bool ok;
    uint16_t vendor;
    uint16_t product;
};

TEST(UsbPresence, HardwareIdentifiers) {
    const IdCase cases[] = {
        {"USB\\VID_15A2&PID_0061&REV_0001", true, 0x15A2, 0x0061},
        {"USB\\VID_15A2&PID_0061", true, 0x15A2, 0x0061},
        {"usb\\vid_abcd&pid_ef01&rev_0100", true, 0xABCD, 0xEF01},
        {"USB\\VID_15A2&PID_0061&MI_00", true, 0x15A2, 0x0061},
        {"HID\\VID_15A2&PID_0061", false, 0, 0},  // not a USB device entry
        {"USB\\VID_15A2", false, 0, 0},
        {"USB\\VID_15G2&PID_0061", false, 0, 0},
        {"USB\\VID_15A&PID_0061", false, 0, 0},
        {"USB\\ROOT_HUB30", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const IdCase &c : cases) {
        uint16_t vendor = 0x1111;
        uint16_t product = 0x2222;
        EXPECT_EQ(parse_hardware_id(c.text, &vendor, &product), c.ok) << c.text;
        EXPECT_EQ(vendor, c.ok ? c.vendor : 0x1111) << c.text;
        EXPECT_EQ(product, c.ok ? c.product : 0x2222) << c.text;
    }
}

TEST(UsbPresence, MatchingDevicesSortedByDriver) {
    const std::vector<Listed> listed = {
        {"a", "USB\\VID_15A2&PID_0061&REV_0001", "WinUSB"},
        {"b", "USB\\VID_15A2&PID_0062&REV_0001", "WinUSB"},  // other product
        {"c", "USB\\VID_15A2&PID_0061&REV_0002", "usbser"},
        {"d", "USB\\VID_15A3&PID_0061", "WinUSB"},  // other vendor
        {"e", "usb\\vid_15a2&pid_0061", "winusb"},  // case does not matter
        {"f", "USB\\VID_15A2&PID_0061", ""},        // no driver bound
    };
    const auto sorted = sort(listed, 0x15A2, 0x0061, "WinUSB");
    EXPECT_EQ(sorted.usable, (Paths{"a", "e"}));
    EXPECT_EQ(sorted.other_driver, (Paths{"usbser", ""}));
    const auto none = sort(listed, 0x0001, 0x0002, "WinUSB");
    EXPECT_TRUE(none.usable.empty());
    EXPECT_TRUE(none.other_driver.empty());
}

// A device whose install failed, or that was never configured, has no working driver
// whatever service its entry still names (WinUSB's included): it is the board to bind, not
// one the kit can drive. Other problems (a driver that failed to start) leave it with its
// driver, for the kit to try.
TEST(UsbPresence, ADeviceWithoutAWorkingDriverIsToldApart) {
    struct ProblemCase {
        const char *service;
        unsigned problem;
        bool usable;
        const char *other;  // the driver named when not usable
    };
    for (const ProblemCase &c :
         {ProblemCase{"WinUSB", 0, true, nullptr}, ProblemCase{"WinUSB", 10, true, nullptr},
          ProblemCase{"WinUSB", 28, false, ""}, ProblemCase{"", 28, false, ""},
          ProblemCase{"", 1, false, ""}, ProblemCase{"usbser", 18, false, ""},
          ProblemCase{"usbser", 10, false, "usbser"}, ProblemCase{"", 0, false, ""}}) {
        SCOPED_TRACE(std::string(c.service) + " problem " + std::to_string(c.problem));
        Listed device{"p", "USB\\VID_C0E1&PID_0112&REV_0001", c.service};
        device.problem = c.problem;
        const auto sorted = sort({device}, 0xC0E1, 0x0112, "WinUSB");
        EXPECT_EQ(sorted.usable, c.usable ? Paths{"p"} : Paths{});
        EXPECT_EQ(sorted.other_driver, c.usable ? Paths{} : Paths{c.other});
    }
}

TEST(UsbPresence, ArrivalsAndDeparturesBetweenPolls) {
    struct Step {
        Paths present;
        Paths arrived;
        Paths departed;
        Paths known;
        const char *forget = nullptr;  // forgotten after the step
    };
    const Step steps[] = {
        {{}, {}, {}, {}},
        {{"a"}, {"a"}, {}, {"a"}},                    // plugged in (or there at the start)
        {{"a"}, {}, {}, {"a"}},                       // still there: nothing new
        {{"b", "a"}, {"b"}, {}, {"a", "b"}},          // a second one
        {{"b"}, {}, {"a"}, {"b"}},                    // the first unplugged
        {{"c", "a"}, {"c", "a"}, {"b"}, {"c", "a"}},  // one gone, two come in one poll
        {{}, {}, {"c", "a"}, {}},                     // departures in the order they came
        {{"a"}, {"a"}, {}, {"a"}},                    // back again: a new arrival
        {{"a", "b"}, {"b"}, {}, {"a", "b"}, "b"},     // b could not be opened: forgotten
        {{"a", "b"}, {"b"}, {}, {"a", "b"}},          // and reported again
        {{"a"}, {}, {"b"}, {"a"}, "x"},               // forgetting an unknown one:
        {{"a"}, {}, {}, {"a"}},                       // nothing changes
    };
    Tracker tracker;
    int index = 0;
    for (const Step &step : steps) {
        const auto changes = tracker.update(step.present);
        EXPECT_EQ(changes.arrived, step.arrived) << "step " << index;
        EXPECT_EQ(changes.departed, step.departed) << "step " << index;
        EXPECT_EQ(tracker.present(), step.known) << "step " << index;
        if (step.forget != nullptr) {
            tracker.forget(step.forget);
            EXPECT_EQ(std::count(tracker.present().begin(), tracker.present().end(), step.forget),
                      0);
        }
        ++index;
    }
}

}  // namespace
