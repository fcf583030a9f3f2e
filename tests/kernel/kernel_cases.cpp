// The cases of the kernel test level: the built corvell in a Linux guest against
// corvell-sim as a USB gadget on the guest's dummy_hcd (so the guest kernel's own USB host
// stack, usbhid and udev sit between them), and over the guest's 8250 serial port against
// corvell-sim on the host. The Windows build runs there too, under Wine, on HID boards: its
// device-setup and HID calls go through Wine's HID bus driver to the guest kernel's hidraw.
//
//   kernel_cases prepare DIR   writes each case's inputs into DIR/cases/NAME and the order
//                              of the cases into DIR/cases.list, for the guest's run-cases
//   kernel_cases check DIR     checks what the guest left there (GoogleTest, one test per
//                              case)
//
// The checks look at what does not depend on the tool's wording: the exit status, what
// reached the board (commands, the image with its DCD area, register writes, keys), the
// console's banner and echo, and the guest kernel's view of the device (enumerations, the
// HID driver let go and taken back, libusb's hotplug events).
//
// The USB/IP cases put a network between the board and the tool: the guest is the board's
// machine (usbipd exports the gadget's device; a udev rule binds it to usbip-host each time
// it arrives) and the user's (vhci_hcd attaches it, straight from usbipd or through a relay
// that holds what it carries DELAY ms each way, and corvell runs on the vhci bus's board).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "sim/board.h"
#include "sim/record.h"

namespace kernel {
namespace {

using e2e::Node;

std::string g_dir;

enum class Where {
    gadget,        // corvell-sim --gadget and corvell in the guest
    host_serial,   // corvell in the guest on COM2, corvell-sim on the host's end of it
    sim_only,      // corvell-sim --gadget alone, refusing to start
    wine_gadget,   // corvell-sim --gadget and corvell.exe under Wine in the guest
    usbip_gadget,  // corvell-sim --gadget exported by USB/IP, corvell on the vhci bus
};
// not_exported: the started image comes back on the board's machine, which does not export
// it again (USB/IP).
enum class Expect { console, product, silent, no_return, not_exported, refused, warned };

struct KernelCase {
    std::string name;
    Where where;
    const char *sim_target;                 // corvell-sim --target
    const char *behaviour;                  // corvell-sim --behaviour, and more of its options
    std::vector<std::string> corvell_args;  // "-df ddr.inc" added
    Expect expect;
    // USB bulk console: the started image comes back after the tool has started looking
    // for it, and must be found through libusb's hotplug event.
    bool on_arrival = false;
    const char *refusal = "";  // sim_only: what corvell-sim says
    // wine_gadget: the case of the Linux build whose standard output this one's must equal.
    // usbip_gadget: the same board plugged into the guest, whose standard output this
    // one's must equal and whose time it is shown beside.
    const char *linux_twin = "";
    int usbip_delay_ms = 0;  // usbip_gadget: the relay's delay each way; 0: no relay
    size_t image_size = 0;   // 0: the simulator sample's own
};

// A board lost on the USB/IP bus: after the failure's line and its reason, the board's port
// there, where it came from, and the commands for both machines.
const std::string kLostOverUsbip = "Re-open the kelb device failed.\n";
const std::string kLostOverUsbipReason =
    "The board was on USB/IP port 2-1 (vhci_hcd), attached from 127.0.0.1:3240 as 1-1: the "
    "board's machine "
    "does not export it again by itself when it comes back on the bus; there, bind it again "
    "with \"usbip bind -b 1-1\" once it is back, then attach it again here with \"usbip attach "
    "-r 127.0.0.1 -b 1-1\".\n";

void PrintTo(const KernelCase &c, std::ostream *os) {
    *os << c.name;
}

// Keys typed at the console: none is ESC, none is zero.
const std::string kKeys = "hi\r\x03\xff";

// The USB/IP cases: each board straight from usbipd and through the relay, of the images
// its twin downloads. (Bulk: a few hundred KiB, so that the download is pieces in flight
// over the round trip, not one transfer.)
constexpr size_t kLargeImage = 256 * 1024;
// How long corvell-sim's gadget stays on the bus after the start's answer (its drop delay).
constexpr int kBoardDropDelayMs = 100;
const int kUsbipDelays[] = {0, 10, 50};

// clang-format off
const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDAFFC, 0xFFFFFFFF},
                                      {0x53FABFFF, 0x12345678}, {0xF801DC20, 0x00000042}};
const std::vector<Node> kKelaNodes = {{0x73FD4000, 0x00000003}, {0x83FDAFFF, 0xFEDCBA98},
                                      {0x73F84000, 0x0000FFFF}, {0x1FFFEFFC, 0x00000200}};
const std::vector<Node> kKelvNodes = {{0x020E0000, 0x00000001}, {0x021B0000, 0xC3190000},
                                      {0x00937FF0, 0xFFFFFFFF}, {0xFFFFFFFF, 0x00000007}};

const std::vector<KernelCase> kPlainCases = {
    // The started image takes longer to come back than the tool waits before it looks
    // for it, so that it is found on its arrival (a hotplug event), not in a list.
    {"kelb-bulk", Where::gadget, "kelb", "good --replug-delay-ms 8000", {"-t", "kelb", "-usb"},
     Expect::console, true},
    {"kela-bulk", Where::gadget, "kela", "good", {"-t", "kela", "-usb"}, Expect::console},
    {"kelv2-hid", Where::gadget, "kelv2", "good", {"-t", "kelv"}, Expect::console},
    // Output reports as SET_REPORT requests on endpoint 0: no interrupt OUT endpoint.
    {"kelv3-hid-set-report", Where::gadget, "kelv3", "good --no-hid-out-endpoint",
     {"-t", "kelv"}, Expect::console},
    {"kelb-bulk-product", Where::gadget, "kelb", "product", {"-t", "kelb", "-usb"}, Expect::product},
    {"kela-bulk-product", Where::gadget, "kela", "product", {"-t", "kela", "-usb"}, Expect::product},
    {"kelv2-hid-product", Where::gadget, "kelv2", "product", {"-t", "kelv"}, Expect::product},
    {"kelb-bulk-silent", Where::gadget, "kelb", "silent", {"-t", "kelb", "-usb"}, Expect::silent},
    {"kela-bulk-silent", Where::gadget, "kela", "silent", {"-t", "kela", "-usb"}, Expect::silent},
    {"kelv2-hid-silent", Where::gadget, "kelv2", "silent", {"-t", "kelv"}, Expect::silent},
    {"kelb-bulk-no-return", Where::gadget, "kelb", "no-replug", {"-t", "kelb", "-usb"},
     Expect::no_return},
    // The bulk boards' USB/IP twins: a larger image, the board back after the usual while.
    {"kelb-bulk-large", Where::gadget, "kelb", "good", {"-t", "kelb", "-usb"}, Expect::console,
     false, "", "", 0, kLargeImage},
    {"kela-bulk-large", Where::gadget, "kela", "good", {"-t", "kela", "-usb"}, Expect::console,
     false, "", "", 0, kLargeImage},
    {"kelb-serial", Where::host_serial, "kelb", "good", {"-t", "kelb", "-com", "2"},
     Expect::console},
    {"gadget-no-free-controller", Where::sim_only, "kela", "good", {}, Expect::refused, false,
     "no free USB device controller"},
    {"gadget-no-configfs", Where::sim_only, "kelb", "good", {}, Expect::refused, false,
     "configfs is not mounted"},
    // No unused endpoints before the real ones: dummy_hcd gives them other numbers, and
    // corvell-sim says so once the host has configured the device.
    {"gadget-endpoint-layout", Where::sim_only, "kelb", "good --gadget-fillers 0,0", {},
     Expect::warned, false, "put the bulk endpoints at OUT 0x02 and IN 0x81, not 0x01 and 0x82"},
    // The Windows build on the same boards, last: Wine starts once for all of them.
    {"kelv2-hid-wine", Where::wine_gadget, "kelv2", "good", {"-t", "kelv"}, Expect::console,
     false, "", "kelv2-hid"},
    {"kelv3-hid-set-report-wine", Where::wine_gadget, "kelv3", "good --no-hid-out-endpoint",
     {"-t", "kelv"}, Expect::console, false, "", "kelv3-hid-set-report"},
    {"kelv2-hid-product-wine", Where::wine_gadget, "kelv2", "product", {"-t", "kelv"},
     Expect::product, false, "", "kelv2-hid-product"},
};
// clang-format on

// The plain cases with the USB/IP ones (before the Windows build's, which stay last), one
// for each twin and delay: "TWIN-usbip-DELAYms".
std::vector<KernelCase> all_cases() {
    std::vector<KernelCase> cases;
    for (const KernelCase &c : kPlainCases) {
        if (c.where == Where::wine_gadget && cases.back().where != Where::wine_gadget) {
            for (const char *twin :
                 {"kelb-bulk-large", "kela-bulk-large", "kelv2-hid", "kelv3-hid-set-report"}) {
                for (const int delay : kUsbipDelays) {
                    const auto plain =
                        std::find_if(kPlainCases.begin(), kPlainCases.end(),
                                     [&](const KernelCase &p) { return p.name == twin; });
                    KernelCase remote = *plain;
                    remote.name = std::string(twin) + "-usbip-" + std::to_string(delay) + "ms";
                    remote.where = Where::usbip_gadget;
                    remote.linux_twin = twin;
                    remote.usbip_delay_ms = delay;
                    cases.push_back(remote);
                }
            }
        }
        cases.push_back(c);
    }
    // The board's machine binds the board once, by hand, and not again when the started
    // image comes back: the tool waits for it in vain and says why.
    const auto plain = std::find_if(kPlainCases.begin(), kPlainCases.end(),
                                    [](const KernelCase &p) { return p.name == "kelb-bulk"; });
    KernelCase lost = *plain;
    lost.name = "kelb-bulk-usbip-not-exported";
    lost.where = Where::usbip_gadget;
    lost.behaviour = "good";
    lost.expect = Expect::not_exported;
    lost.on_arrival = false;
    lost.linux_twin = "kelb-bulk";
    const auto wine_first = std::find_if(cases.begin(), cases.end(), [](const KernelCase &c) {
        return c.where == Where::wine_gadget;
    });
    cases.insert(wine_first, lost);
    return cases;
}
const std::vector<KernelCase> kCases = all_cases();

bool older(const KernelCase &c) {
    return std::strncmp(c.sim_target, "kelv", 4) != 0;
}
bool hid(const KernelCase &c) {
    return !older(c);
}
bool wine(const KernelCase &c) {
    return c.where == Where::wine_gadget;
}
bool usbip(const KernelCase &c) {
    return c.where == Where::usbip_gadget;
}
bool usb(const KernelCase &c) {
    return c.where == Where::gadget || wine(c) || usbip(c);
}

const std::vector<Node> &nodes_of(const KernelCase &c) {
    const std::string t = c.sim_target;
    return t == "kelb" ? kKelbNodes : t == "kela" ? kKelaNodes : kKelvNodes;
}

TARGET_TYPE kind_of(const KernelCase &c) {
    TARGET_TYPE kind = TARGET_KELB;
    sim::kind_from_name(c.sim_target, &kind);
    return kind;
}

// The image the case downloads: the simulator's sample with the older pair's DCD area
// scribbled over, so that a slot the tool leaves alone shows.
std::vector<uint8_t> case_image(const KernelCase &c) {
    std::vector<uint8_t> image = c.image_size != 0
                                     ? sim::make_sample_image(kind_of(c), c.image_size)
                                     : sim::make_sample_image(kind_of(c));
    if (older(c)) {
        const bool kelb = std::string(c.sim_target) == "kelb";
        const size_t offset = kelb ? 52 : 36, length = kelb ? 1600 : 1632;
        for (size_t i = 0; i < length && offset + i < image.size(); ++i) {
            image[offset + i] = static_cast<uint8_t>(i * 7 + 3);
        }
    }
    return image;
}

std::string image_name(const KernelCase &c) {
    return std::string("boot--info-test-") + c.sim_target + ".bin";
}

std::string lines(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) {
        text += w + "\n";
    }
    return text;
}

std::string case_dir(const KernelCase &c) {
    return g_dir + "/cases/" + c.name;
}

// The banner the started image prints, as the console shows it.
std::string banner_of(const KernelCase &c) {
    const TARGET_PROFILE *profile = target_profile(kind_of(c));
    const int usb_flag = hid(c) ? -1 : (usb(c) ? 1 : 0);
    return e2e::sim_banner(c.sim_target, profile->load_address, nodes_of(c), usb_flag);
}

bool chosen(const KernelCase &c, const std::vector<std::string> &only) {
    return only.empty() || std::find(only.begin(), only.end(), c.name) != only.end();
}

// `only`: the names of the cases to run; empty: all. A chosen Windows or USB/IP case brings
// its Linux twin along, whose output it is compared with.
int prepare(const std::vector<std::string> &only) {
    std::vector<std::string> wanted = only;
    for (const KernelCase &c : kCases) {
        if (!only.empty() && chosen(c, only) && (wine(c) || usbip(c))) {
            wanted.push_back(c.linux_twin);
        }
    }
    std::string list;
    for (const KernelCase &c : kCases) {
        if (!chosen(c, wanted)) {
            continue;
        }
        const std::string dir = case_dir(c);
        std::filesystem::create_directories(dir);
        const char *where = c.where == Where::gadget        ? "gadget"
                            : c.where == Where::host_serial ? "host-serial"
                            : c.where == Where::wine_gadget ? "wine-gadget"
                            : usbip(c)                      ? "usbip-gadget"
                                                            : "sim-only";
        list += c.name + " " + where + "\n";
        bool ok =
            e2e::write_file(dir + "/mode", c.expect == Expect::console ? "console\n" : "close\n");
        const std::string sim =
            std::string("--target ") + c.sim_target + " --behaviour " + c.behaviour + "\n";
        ok = ok && e2e::write_file(dir + "/sim", sim);
        std::vector<std::string> args = c.corvell_args;
        if (!args.empty()) {
            args.insert(args.begin() + 2, {"-df", "ddr.inc"});
        }
        ok = ok && e2e::write_file(dir + "/corvell", lines(args));
        ok = ok && e2e::write_file(dir + "/keys", kKeys);
        // The line the guest waits for before it types: the banner's last.
        const std::vector<std::string> banner = e2e::lines_of(banner_of(c), e2e::LineFeed::dropped);
        std::string last;
        for (const std::string &line : banner) {
            if (!line.empty()) {
                last = line;
            }
        }
        ok = ok && e2e::write_file(dir + "/banner-line", last + "\n");
        const std::vector<uint8_t> image = case_image(c);
        ok = ok &&
             e2e::write_file(dir + "/" + image_name(c), std::string(image.begin(), image.end()));
        ok = ok && e2e::write_file(dir + "/ddr.inc", e2e::script_text(nodes_of(c)));
        if (usbip(c)) {
            ok = ok &&
                 e2e::write_file(dir + "/usbip-delay", std::to_string(c.usbip_delay_ms) + "\n");
            ok = ok && e2e::write_file(dir + "/twin", std::string(c.linux_twin) + "\n");
            ok = ok && e2e::write_file(dir + "/usbip-rebind",
                                       c.expect == Expect::not_exported ? "no\n" : "yes\n");
        }
        if (!ok) {
            std::fprintf(stderr, "kernel_cases: cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    if (!e2e::write_file(g_dir + "/cases.list", list)) {
        std::fprintf(stderr, "kernel_cases: cannot write %s/cases.list\n", g_dir.c_str());
        return 1;
    }
    return 0;
}

std::string result(const KernelCase &c, const std::string &file) {
    return e2e::read_file(case_dir(c) + "/" + file);
}

int exit_status(const KernelCase &c) {
    const std::string text = result(c, "rc");
    return text.empty() ? -1 : std::atoi(text.c_str());
}

// The guest's udev log as (action, devpath, DRIVER, DEVTYPE) per event the udev daemon
// passed on (libusb listens to those, not to the kernel's own).
struct UEvent {
    std::string action, devpath, driver, devtype;
};

std::vector<UEvent> udev_events(const KernelCase &c) {
    std::vector<UEvent> events;
    UEvent current;
    bool in_udev = false;
    for (const std::string &line : e2e::lines_of(result(c, "udev.log"), e2e::LineFeed::dropped)) {
        if (line.rfind("UDEV", 0) == 0 || line.rfind("KERNEL", 0) == 0) {
            in_udev = line.rfind("UDEV", 0) == 0;
            current = UEvent{};
        } else if (line.empty()) {
            if (in_udev && !current.action.empty()) {
                events.push_back(current);
            }
            in_udev = false;
        } else if (in_udev) {
            const size_t eq = line.find('=');
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "ACTION") {
                current.action = value;
            } else if (key == "DEVPATH") {
                current.devpath = value;
            } else if (key == "DRIVER") {
                current.driver = value;
            } else if (key == "DEVTYPE") {
                current.devtype = value;
            }
        }
    }
    return events;
}

// The board's stays on the guest's bus, each the list of what happened to its interface's
// driver while it was there: "bind usbhid" (the kernel's driver took it) or "unbind" (let
// go of it). The unbinding that comes with the device's removal is left out.
struct Stay {
    std::vector<std::string> driver;
    std::vector<std::string> device_driver;  // the same for the device: "bind usbip-host"
    bool ended = false;                      // the device left the bus
};

// `controller`: only the devices under that host controller's platform device (as
// "/vhci_hcd."); empty: all.
std::vector<Stay> stays_of(const std::vector<UEvent> &events, const std::string &controller = "") {
    std::vector<Stay> stays;
    for (const UEvent &e : events) {
        if (!controller.empty() && e.devpath.find(controller) == std::string::npos) {
            continue;
        }
        if (e.devtype == "usb_device" && e.action == "add") {
            stays.emplace_back();
        } else if (stays.empty()) {
            continue;
        } else if (e.devtype == "usb_device" && e.action == "bind") {
            stays.back().device_driver.push_back("bind " + e.driver);
        } else if (e.devtype == "usb_device" && e.action == "remove") {
            stays.back().ended = true;
        } else if (e.devtype == "usb_interface" && e.action == "bind") {
            stays.back().driver.push_back("bind " + e.driver);
        } else if (e.devtype == "usb_interface" && e.action == "unbind") {
            stays.back().driver.push_back("unbind");
        } else if (e.devtype == "usb_interface" && e.action == "remove" &&
                   !stays.back().driver.empty() && stays.back().driver.back() == "unbind") {
            stays.back().driver.pop_back();
        }
    }
    return stays;
}

std::string describe(const std::vector<Stay> &stays) {
    std::string text;
    for (const Stay &stay : stays) {
        text += "stay:";
        for (const std::string &step : stay.device_driver) {
            text += " device [" + step + "]";
        }
        for (const std::string &step : stay.driver) {
            text += " [" + step + "]";
        }
        text += stay.ended ? " left\n" : " still there\n";
    }
    return text;
}

// What is left to see of a USB/IP case beyond what a plugged-in board's shows: the same
// transcript as its twin's; `corvell -list` showing the board on both buses, the vhci one
// named by the bus path corvell was given; the board's machine exporting it at each of its
// two arrivals and the user's attaching it each time; and with a delay, the relay carrying
// those attachments, the image with them.
void check_usbip(const KernelCase &c) {
    const KernelCase *twin = nullptr;
    for (const KernelCase &other : kCases) {
        twin = other.name == c.linux_twin ? &other : twin;
    }
    ASSERT_NE(twin, nullptr) << c.linux_twin;
    const bool exported_again = c.expect != Expect::not_exported;
    if (exported_again && std::filesystem::exists(case_dir(*twin) + "/rc")) {
        std::string out = result(c, "stdout");
        // The bulk boards leave the bus 100 ms after the start command's answer has gone
        // into their controller's FIFO (corvell-sim's drop delay): over a round trip of
        // that much, the user's read of it reaches the board's machine only after the board
        // has gone, and the answer is lost there. The tool goes on without it, as it does
        // over any link.
        const std::string lost_answer = "rom_exec: reading ERROR ack failed 0x00000000\n";
        if (older(c) && 2 * c.usbip_delay_ms >= kBoardDropDelayMs &&
            out.find(lost_answer) != std::string::npos) {
            out.erase(out.find(lost_answer), lost_answer.size());
        }
        EXPECT_EQ(out, result(*twin, "stdout"))
            << "not the transcript of the board plugged in here";
    }
    const std::string path = e2e::lines_of(result(c, "usb-path"), e2e::LineFeed::dropped).at(0);
    ASSERT_FALSE(path.empty()) << "the board never came on the vhci bus";
    EXPECT_NE(path.rfind("1-", 0), 0u) << path << " is on dummy_hcd's bus";
    const std::string list = result(c, "list.txt");
    for (const std::string &bus_path : {std::string("1-1"), path}) {
        EXPECT_NE(list.find("  " + bus_path + " "), std::string::npos)
            << "corvell -list did not show the board at " << bus_path << ":\n"
            << list;
    }

    const std::vector<Stay> board = stays_of(udev_events(c), "/dummy_hcd.");
    const std::string story = describe(board) + "(see " + case_dir(c) + "/udev.log)";
    ASSERT_EQ(board.size(), 2u) << story;
    for (size_t i = 0; i < board.size(); ++i) {
        const std::vector<std::string> &bound = board[i].device_driver;
        const bool exported =
            std::find(bound.begin(), bound.end(), "bind usbip-host") != bound.end();
        EXPECT_EQ(exported, i == 0 || exported_again) << story;
    }
    const std::string attaches = result(c, "attach.log");
    EXPECT_EQ(e2e::lines_of(attaches, e2e::LineFeed::dropped).size(), exported_again ? 2u : 1u)
        << attaches;

    if (c.usbip_delay_ms > 0) {
        // "delay_relay: N connections, U bytes to port 3240 and D back, each held MS ms"
        const std::string note = result(c, "relay.err");
        unsigned connections = 0;
        unsigned long long up = 0, down = 0;
        int held = -1;
        ASSERT_EQ(std::sscanf(note.c_str(),
                              "delay_relay: %u connections, %llu bytes to port 3240 and %llu "
                              "back, each held %d ms",
                              &connections, &up, &down, &held),
                  4)
            << note;
        EXPECT_EQ(held, c.usbip_delay_ms);
        // One for each attachment, and one for each attach refused while the board's
        // machine had not exported the board again yet.
        EXPECT_GE(connections, 2u) << note;
        EXPECT_GT(up, case_image(c).size()) << "the image did not go through the relay";
        EXPECT_GT(down, 0u);
    }
}

class GuestCase : public ::testing::TestWithParam<KernelCase> {};

TEST_P(GuestCase, RanAsExpected) {
    const KernelCase &c = GetParam();
    if (!std::filesystem::exists(case_dir(c) + "/mode")) {
        GTEST_SKIP() << "not chosen for this run";
    }
    ASSERT_TRUE(std::filesystem::exists(case_dir(c) + "/rc"))
        << "the guest did not run this case (see the guest's console)";
    const std::string out = result(c, "stdout");
    const std::string err = result(c, "corvell.err");
    const std::string sim_err = result(c, "sim.err");
    EXPECT_EQ(result(c, "gadgets-after"), "") << "configfs entries left behind";

    if (usb(c)) {
        EXPECT_EQ(sim_err.find("put the bulk endpoints"), std::string::npos) << sim_err;
    }
    if (usbip(c)) {
        check_usbip(c);
    }
    if (wine(c)) {
        // Wine's HID bus driver had the board's hidraw node open before the program started
        // (else the program cannot see the board); the guest noted what held it and the
        // node's owner and mode.
        const std::string hidraw = result(c, "hidraw.txt");
        EXPECT_TRUE(hidraw.rfind("held: ", 0) == 0 &&
                    hidraw.find("held: by no process") == std::string::npos)
            << "Wine did not open the board's hidraw node:\n"
            << hidraw;
        // The Windows build's transcript is the Linux build's, byte for byte.
        const KernelCase *twin = nullptr;
        for (const KernelCase &other : kCases) {
            twin = std::string(other.name) == c.linux_twin ? &other : twin;
        }
        ASSERT_NE(twin, nullptr) << c.linux_twin;
        ASSERT_TRUE(std::filesystem::exists(case_dir(*twin) + "/rc"))
            << "its Linux twin did not run";
        EXPECT_EQ(out, result(*twin, "stdout")) << "corvell.exe said on standard error:\n" << err;
    }
    if (c.expect == Expect::warned) {
        EXPECT_EQ(exit_status(c), 0) << sim_err;
        EXPECT_NE(sim_err.find(c.refusal), std::string::npos) << sim_err;
        return;
    }
    if (c.expect == Expect::refused) {
        EXPECT_EQ(exit_status(c), 1) << sim_err;
        EXPECT_NE(sim_err.find(c.refusal), std::string::npos) << sim_err;
        if (c.where == Where::sim_only && std::string(c.name) == "gadget-no-free-controller") {
            // The board that held the controller ended cleanly on its signal.
            EXPECT_EQ(result(c, "holder.rc"), "0\n") << result(c, "holder.err");
        }
        return;
    }

    // Whatever fails below, what both programs said comes with it.
    SCOPED_TRACE("corvell's standard output:\n" + out + "corvell-sim said:\n" + sim_err);
    sim::RecordFile run;
    ASSERT_TRUE(sim::read_record_file(case_dir(c) + "/record.txt", &run))
        << "no board record; corvell-sim said: " << sim_err;
    const sim::BoardRecord &r = run.record;
    const std::vector<uint8_t> image = case_image(c);
    const uint32_t size = static_cast<uint32_t>(image.size());
    const uint32_t load = target_profile(kind_of(c))->load_address;
    const std::string query =
        older(c) ? e2e::packet_hex(0x0303, 0, 0, 0, 0, 0) : e2e::packet_hex(0x0505, 0, 0, 0, 0, 0);

    switch (c.expect) {
        case Expect::console: {
            EXPECT_EQ(exit_status(c), 0) << out << err;
            const std::string console = banner_of(c) + kKeys;
            EXPECT_NE(out.find(console), std::string::npos)
                << "the console did not show the banner and the echoed keys:\n"
                << out;
            std::vector<std::string> commands;
            if (older(c)) {
                commands = {query, e2e::packet_hex(0x0404, load, 0, size, 0, 0xAA),
                            e2e::packet_hex(0x0505, 0, 0, 0, 0, 0)};
            } else {
                commands.push_back(query);
                for (const Node &n : nodes_of(c)) {
                    commands.push_back(e2e::packet_hex(0x0202, n.address, 0x20, 0, n.value, 0));
                }
                commands.push_back(e2e::packet_hex(0x0404, load, 0, size, 0, 0xAA));
                commands.push_back(e2e::packet_hex(0x0B0B, load, 0, 0, 0, 0));
            }
            EXPECT_EQ(e2e::commands_hex(r), commands);
            std::vector<std::pair<uint32_t, uint32_t>> writes;
            if (hid(c)) {
                for (const Node &n : nodes_of(c)) {
                    writes.emplace_back(n.address, n.value);
                }
            }
            EXPECT_EQ(r.register_writes, writes);
            EXPECT_EQ(r.file_address, load);
            EXPECT_EQ(r.file_size, size);
            const std::vector<uint8_t> want =
                older(c)
                    ? e2e::patched_image(std::string(c.sim_target) == "kelb" ? e2e::OlderKind::kelb
                                                                             : e2e::OlderKind::kela,
                                         image, nodes_of(c), usb(c))
                    : image;
            EXPECT_EQ(e2e::first_difference(r.file, want), "") << "the image the board received";
            EXPECT_TRUE(r.started);
            EXPECT_EQ(r.greeted, usb(c));
            EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), kKeys);
            EXPECT_TRUE(r.unexpected.empty()) << r.unexpected.size() << " bytes fitted no exchange";
            if (usb(c)) {
                EXPECT_EQ(run.plugs, 2);
                EXPECT_EQ(run.unplugs, 1);
            }
            break;
        }
        case Expect::product:
        case Expect::silent:
            EXPECT_EQ(exit_status(c), 255) << out;
            EXPECT_EQ(e2e::commands_hex(r), std::vector<std::string>{query});
            EXPECT_FALSE(r.file_announced);
            EXPECT_TRUE(r.file.empty());
            EXPECT_FALSE(r.started);
            EXPECT_EQ(run.plugs, 1);
            EXPECT_EQ(run.unplugs, 0);
            break;
        case Expect::not_exported:
            EXPECT_EQ(exit_status(c), 255) << out;
            {
                const size_t failed = out.find(kLostOverUsbip);
                ASSERT_NE(failed, std::string::npos) << out;
                const size_t reason = out.find('\n', failed + kLostOverUsbip.size());
                ASSERT_NE(reason, std::string::npos) << out;
                EXPECT_EQ(out.substr(reason + 1), kLostOverUsbipReason) << out;
            }
            EXPECT_EQ(
                e2e::commands_hex(r),
                (std::vector<std::string>{query, e2e::packet_hex(0x0404, load, 0, size, 0, 0xAA),
                                          e2e::packet_hex(0x0505, 0, 0, 0, 0, 0)}));
            EXPECT_TRUE(r.started);
            EXPECT_FALSE(r.greeted);
            EXPECT_EQ(run.plugs, 2);
            EXPECT_EQ(run.unplugs, 1);
            break;
        case Expect::no_return:
            EXPECT_EQ(exit_status(c), 255) << out;
            EXPECT_EQ(
                e2e::commands_hex(r),
                (std::vector<std::string>{query, e2e::packet_hex(0x0404, load, 0, size, 0, 0xAA),
                                          e2e::packet_hex(0x0505, 0, 0, 0, 0, 0)}));
            EXPECT_EQ(r.file.size(), image.size());
            EXPECT_TRUE(r.started);
            EXPECT_FALSE(r.greeted);
            EXPECT_EQ(run.plugs, 1);
            EXPECT_EQ(run.unplugs, 1);
            break;
        case Expect::refused:
        case Expect::warned:
            break;
    }
    if (c.expect != Expect::console) {
        EXPECT_TRUE(r.console_keys.empty());
    }

    if (!usb(c)) {
        return;
    }
    // The guest kernel's view: the device enumerated, left after the start and (unless
    // told not to) came back; every stay ended, as corvell-sim leaves the bus at its end.
    // A HID interface is usbhid's at each arrival and the tool takes it away; when the
    // tool has ended, usbhid has it again. Under Wine the reports go through usbhid and
    // hidraw, which keep the interface all along. The bulk interface has no
    // kernel driver.
    // Over USB/IP, that is the vhci bus's view: on the board's machine, usbip-host holds it.
    const std::vector<Stay> stays = stays_of(udev_events(c), usbip(c) ? "/vhci_hcd." : "");
    const std::string story = describe(stays) + "(see " + case_dir(c) + "/udev.log)";
    ASSERT_EQ(stays.size(), c.expect == Expect::console ? 2u : 1u) << story;
    for (size_t i = 0; i < stays.size(); ++i) {
        const std::vector<std::string> &driver = stays[i].driver;
        EXPECT_TRUE(stays[i].ended) << story;
        if (!hid(c)) {
            for (const std::string &step : driver) {
                EXPECT_EQ(step.rfind("bind", 0), std::string::npos) << story;
            }
            continue;
        }
        ASSERT_FALSE(driver.empty()) << story;
        EXPECT_EQ(driver.front(), "bind usbhid") << story;
        if (wine(c)) {
            EXPECT_EQ(driver, std::vector<std::string>{"bind usbhid"}) << story;
            continue;
        }
        const auto detached = std::find(driver.begin(), driver.end(), "unbind");
        EXPECT_NE(detached, driver.end()) << "usbhid never let go: " << story;
        if (i + 1 == stays.size()) {
            EXPECT_EQ(driver.back(), "bind usbhid") << "not given back at the end: " << story;
        }
    }

    if (c.on_arrival) {
        // The started image was found through libusb's hotplug event: after the kit's last
        // registration, the device's arrival is an event from udev, and the device list is
        // not read again (a polling kit reads it every 200 ms while it waits).
        const std::vector<std::string> log = e2e::lines_of(err, e2e::LineFeed::dropped);
        size_t registered = log.size();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].find("new hotplug cb") != std::string::npos) {
                registered = i;
            }
        }
        ASSERT_LT(registered, log.size()) << "no libusb hotplug registration in corvell's log";
        size_t arrival = log.size();
        int list_reads = 0;
        for (size_t i = registered + 1; i < log.size() && arrival == log.size(); ++i) {
            if (log[i].find("[udev_hotplug_event]") != std::string::npos &&
                log[i].find("add") != std::string::npos) {
                arrival = i;
            } else if (log[i].find("[libusb_get_device_list]") != std::string::npos) {
                ++list_reads;
            }
        }
        EXPECT_LT(arrival, log.size()) << "the started image did not arrive through a udev event";
        EXPECT_LE(list_reads, 1) << "the device list was polled while waiting";
    }
}

// Test names: the case's with '_' for '-'.
std::string test_name(const ::testing::TestParamInfo<KernelCase> &param) {
    std::string name = param.param.name;
    for (char &ch : name) {
        if (ch == '-') {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Kernel, GuestCase, ::testing::ValuesIn(kCases), test_name);

}  // namespace
}  // namespace kernel

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[1], "prepare") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr,
                     "usage: kernel_cases prepare DIR [CASE...] | check DIR [test options]\n");
        return 2;
    }
    kernel::g_dir = argv[2];
    if (std::strcmp(argv[1], "prepare") == 0) {
        return kernel::prepare(std::vector<std::string>(argv + 3, argv + argc));
    }
    int rest = argc - 2;
    argv[2] = argv[0];
    ::testing::InitGoogleTest(&rest, argv + 2);
    return RUN_ALL_TESTS();
}
