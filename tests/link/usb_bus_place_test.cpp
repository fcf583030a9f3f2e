// Where the held USB board is, read from a device information tree laid out as Linux's
// sysfs (devices under their host controller, with their drivers), and from the records
// USB/IP's attach leaves: which device is the board, which controller drives its bus,
// whether that is USB/IP's, and where the board came from.
#include "platform/usb_bus_place.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/usb_bus_path.h"
#include "support/named_case.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PrintTo;

// A device in the tree: its bus path, host controller, identifiers, the driver of the
// device (usbip-host when this machine exports it) and of its interface (usbfs when a
// program has claimed it).
struct Device {
    std::string bus_path;
    std::string controller;  // its folder under devices/platform ("vhci_hcd.0")
    std::string controller_driver;
    std::string vendor = "c0e1", product = "0113";
    std::string device_driver;
    std::string interface_driver;
};

struct PlaceCase {
    const char *name;
    std::vector<Device> devices;
    std::string vhci_status;  // the first vhci controller's status file
    std::string record;       // the attach's record of port 0 ("" none)
    std::string filter;       // -usb-path
    platform::UsbBusPlace want;
};

const char *const kStatusHeader = "hub port sta spd dev      sockfd local_busid\n";

class SysfsTree {
  public:
    explicit SysfsTree(const PlaceCase &c) {
        for (const Device &d : c.devices) {
            const std::string bus = d.bus_path.substr(0, d.bus_path.find('-'));
            const fs::path controller = sys() / "devices/platform" / d.controller;
            const fs::path device = controller / ("usb" + bus) / d.bus_path;
            fs::create_directories(device / (d.bus_path + ":1.0"));
            link(controller / "driver", "../../../bus/platform/drivers/" + d.controller_driver);
            write(device / "idVendor", d.vendor);
            write(device / "idProduct", d.product);
            if (!d.device_driver.empty()) {
                link(device / "driver", "../../../../../bus/usb/drivers/" + d.device_driver);
            }
            if (!d.interface_driver.empty()) {
                link(device / (d.bus_path + ":1.0") / "driver",
                     "../../../../../../bus/usb/drivers/" + d.interface_driver);
            }
            const fs::path listed = sys() / "bus/usb/devices";
            fs::create_directories(listed);
            if (!fs::exists(listed / ("usb" + bus))) {
                fs::create_directory_symlink(controller / ("usb" + bus), listed / ("usb" + bus));
            }
            fs::create_directory_symlink(device, listed / d.bus_path);
            if (!c.vhci_status.empty() && d.controller_driver == "vhci_hcd") {
                write(sys() / "devices/platform/vhci_hcd.0/status", kStatusHeader + c.vhci_status);
            }
        }
        fs::create_directories(records());
        if (!c.record.empty()) {
            write(records() / "port0", c.record);
        }
    }
    fs::path sys() const { return fs::path(scratch_.path()) / "sys"; }
    fs::path records() const { return fs::path(scratch_.path()) / "run/vhci_hcd"; }

  private:
    static void write(const fs::path &file, const std::string &text) {
        std::ofstream(file) << text << "\n";
    }
    static void link(const fs::path &at, const std::string &target) {
        if (!fs::exists(fs::symlink_status(at))) {
            fs::create_symlink(target, at);
        }
    }
    testsupport::ScratchDir scratch_;
};

class BoardPlace : public ::testing::TestWithParam<PlaceCase> {
  protected:
    void TearDown() override { platform::usb_set_bus_path_filter(""); }
};

TEST_P(BoardPlace, FromTheDeviceInformation) {
    const PlaceCase &c = GetParam();
    const SysfsTree tree(c);
    platform::usb_set_bus_path_filter(c.filter);
    const platform::UsbBusPlace place =
        platform::usb_board_place(0xc0e1, 0x0113, tree.sys().string(), tree.records().string());
    EXPECT_EQ(place.bus_path, c.want.bus_path);
    EXPECT_EQ(place.controller, c.want.controller);
    EXPECT_EQ(place.usbip, c.want.usbip);
    EXPECT_EQ(place.remote_host, c.want.remote_host);
    EXPECT_EQ(place.remote_port, c.want.remote_port);
    EXPECT_EQ(place.remote_busid, c.want.remote_busid);
}

// The kernel level's layout: the board plugged into dummy_hcd's port 1-1 and exported from
// there, attached back through vhci_hcd at 2-1.
const Device kExported{"1-1", "dummy_hcd.0", "dummy_hcd", "c0e1", "0113", "usbip-host", ""};
const Device kAttached{"2-1", "vhci_hcd.0", "vhci_hcd", "c0e1", "0113", "usb", "usbfs"};
const char *const kAttachedStatus =
    "hs  0000 006 003 00010002 0000000000000000 2-1\nhs  0001 004 000 00000000 "
    "0000000000000000 0-0\n";

INSTANTIATE_TEST_SUITE_P(
    Trees, BoardPlace,
    ::testing::Values(
        PlaceCase{"usbip_attached",
                  {kExported, kAttached},
                  kAttachedStatus,
                  "10.0.0.7 3240 1-1",
                  "",
                  {"2-1", "vhci_hcd", true, "10.0.0.7", "3240", "1-1"}},
        // The attach left no record (another tool attached it): the port, not its origin.
        PlaceCase{"usbip_unrecorded",
                  {kExported, kAttached},
                  kAttachedStatus,
                  "",
                  "",
                  {"2-1", "vhci_hcd", true, "", "", ""}},
        PlaceCase{"local_controller",
                  {{"3-4", "0000:00:14.0", "xhci_hcd", "c0e1", "0113", "usb", "usbfs"}},
                  "",
                  "",
                  "",
                  {"3-4", "xhci_hcd", false, "", "", ""}},
        // Two boards of the kind, neither claimed yet: -usb-path names the one.
        PlaceCase{"filter_chooses",
                  {{"1-1", "dummy_hcd.0", "dummy_hcd", "c0e1", "0113", "usb", ""},
                   {"2-1", "vhci_hcd.0", "vhci_hcd", "c0e1", "0113", "usb", ""}},
                  kAttachedStatus,
                  "10.0.0.7 3240 1-1",
                  "2-1",
                  {"2-1", "vhci_hcd", true, "10.0.0.7", "3240", "1-1"}},
        // Neither claimed and no filter: the first by bus path.
        PlaceCase{"first_unclaimed",
                  {{"2-1", "vhci_hcd.0", "vhci_hcd", "c0e1", "0113", "usb", ""},
                   {"1-1", "dummy_hcd.0", "dummy_hcd", "c0e1", "0113", "usb", ""}},
                  kAttachedStatus,
                  "",
                  "",
                  {"1-1", "dummy_hcd", false, "", "", ""}},
        PlaceCase{"other_identifiers",
                  {{"1-1", "dummy_hcd.0", "dummy_hcd", "c0e1", "0141", "usb", "usbfs"}},
                  "",
                  "",
                  "",
                  {}},
        PlaceCase{"only_exported", {kExported}, "", "", "", {}}),
    testsupport::CaseName());

// A system without such information (no tree at all): no place, and no failure.
TEST(BoardPlaceNone, NoTreeNoPlace) {
    const testsupport::ScratchDir scratch;
    const platform::UsbBusPlace place =
        platform::usb_board_place(0xc0e1, 0x0113, scratch.file("absent"), scratch.file("none"));
    EXPECT_TRUE(place.bus_path.empty());
    EXPECT_FALSE(place.usbip);
}

}  // namespace
