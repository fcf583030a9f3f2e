// The whole run in-process on virtual time: the later family's variant search, register
// writes, download, start, the 500 HID reopen tries, and the USB bulk reconnection with its
// handshake reads, against board models behind the fake HID devices and USB kit.
#include "app/bringup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/corvell.h"
#include "common/byte_order.h"
#include "common/shared_types.h"
#include "link/hid.h"
#include "link/uart.h"
#include "link/usb.h"
#include "link/usb_access.h"
#include "sim/board.h"
#include "support/link_fixture.h"
#include "support/named_case.h"
#include "support/process.h"
#include "support/text_lines.h"
#include "target/target_profile.h"
#include "tests/fakes/fake_hid.h"
#include "tests/fakes/fake_keyboard.h"
#include "tests/fakes/fake_terminal.h"
#include "tests/fakes/fake_time.h"
#include "tests/fakes/fake_usb_kit.h"
#include "utility/utility.h"

namespace {

using testsupport::PrintTo;

constexpr uint64_t HID_RECONNECT_MS = 1000 + 3000 + 500 * 100;

class BringupTest : public testsupport::LinkTest {
  protected:
    void SetUp() override {
        fake_time::reset();
        fake_hid::reset();
        fake_usb_kit::reset();
        fake_keyboard::reset();
        fake_terminal::reset(false);
        testsupport::fresh_run_state();
        ResetBringupState();
        start_ = fake_time::now();
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }

    void TearDown() override {
        LinkTest::TearDown();
        fake_hid::reset();
        fake_usb_kit::reset();
        ASSERT_EQ(chdir(cwd_), 0);
    }

    // The sample image of `kind` and a script of `nodes` lines in the scratch folder.
    std::vector<uint8_t> prepare_files(TARGET_TYPE kind, int nodes = 4) {
        std::vector<uint8_t> image = sim::make_sample_image(kind);
        dir_.write(target_profile(kind)->image_file, std::string(image.begin(), image.end()));
        dir_.write("ddr.inc", sim::make_sample_script(kind, nodes));
        return image;
    }

    struct Run {
        int status;
        std::string out;
    };

    Run run(std::vector<std::string> args) {
        args.insert(args.begin(), "/opt/tools/corvell");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        const int status = corvell_main(static_cast<int>(args.size()), argv.data());
        return {status, testing::internal::GetCapturedStdout()};
    }

    uint64_t elapsed() const { return fake_time::now() - start_; }

    // Calls `action` once, at the first 100 ms step of virtual time at which `condition`
    // holds.
    // The check schedules a copy of itself: a closure holding a pointer to itself would
    // keep itself alive and leak.
    struct Check {
        std::function<bool()> condition;
        std::function<void()> action;
        void operator()() const {
            if (condition()) {
                action();
            } else {
                fake_time::schedule(100, *this);
            }
        }
    };
    static void when(std::function<bool()> condition, std::function<void()> action) {
        fake_time::schedule(100, Check{std::move(condition), std::move(action)});
    }

    testsupport::ScratchDir dir_;
    char cwd_[4096] = {};
    uint64_t start_ = 0;
};

// The nodes of the sample script that prepare_files writes.
std::vector<DCD_NODE> script_nodes(TARGET_TYPE kind, int count) {
    const std::string script = sim::make_sample_script(kind, count);
    FILE *f = fmemopen(const_cast<char *>(script.data()), script.size(), "r");
    std::vector<DCD_NODE> nodes(static_cast<size_t>(count));
    uint32_t n = static_cast<uint32_t>(count);
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_ddr_script(f, nodes.data(), &n), 0);
    testing::internal::GetCapturedStdout();
    std::fclose(f);
    nodes.resize(n);
    return nodes;
}

// True when `texts` holds every one of `wanted`, in that order (other texts between them).
bool holds_in_order(const std::vector<std::string> &texts, const std::vector<std::string> &wanted) {
    size_t at = 0;
    for (const std::string &text : texts) {
        if (at < wanted.size() && text == wanted[at]) {
            ++at;
        }
    }
    return at == wanted.size();
}

std::string joined(const std::vector<std::string> &texts) {
    std::string all;
    for (const std::string &text : texts)
        all += "  " + text + "\n";
    return all;
}

using testsupport::lines_of;  // each line with its line feed

// --- later family over HID ---------------------------------------------------------------

class HidBringup : public BringupTest {
  protected:
    fake_hid::DeviceSpec spec_for(TARGET_TYPE kind, sim::Board *board) {
        fake_hid::DeviceSpec spec;
        spec.vendor_id = ROM_USB_VENDOR_ID;
        spec.product_id = target_profile(kind)->hid_product_id;
        spec.board = board;
        return spec;
    }

    // After the start the board drops off; it comes back `back_after_ms` later (never when
    // negative) as the started image.
    void replug_after_start(sim::Board &board, const fake_hid::DeviceSpec &spec, int device,
                            long back_after_ms) {
        when([&board] { return board.phase() == sim::Phase::started; },
             [&board, spec, device, back_after_ms] {
                 fake_hid::remove(device);
                 if (back_after_ms >= 0) {
                     fake_time::schedule(static_cast<uint64_t>(back_after_ms), [&board, spec] {
                         fake_hid::install(spec);
                         board.replugged();
                     });
                 }
             });
    }
};

TEST_F(HidBringup, SecondVariantIsFoundWritesRegistersAndReachesTheConsole) {
    const std::vector<uint8_t> image = prepare_files(TARGET_KELV2, 5);
    sim::BoardConfig config;
    config.kind = TARGET_KELV2;
    config.link = sim::Link::hid;
    sim::Board board(config);
    const fake_hid::DeviceSpec spec = spec_for(TARGET_KELV2, &board);
    const int device = fake_hid::install(spec);
    replug_after_start(board, spec, device, 1500);
    fake_keyboard::push("k!");
    fake_keyboard::idle(60);
    fake_keyboard::push("\x1b");

    const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    const std::vector<std::string> head = {"KELV2 opened.\n",
                                           "TAV_TYPE: DEVELOP\n",
                                           "Image loading...\n",
                                           "download Image to IRAM OK\n",
                                           "\n",
                                           "Re-open KELV device.\n",
                                           "Running BOOT DEBUG., press \"ESC\" key to exit.\n"};
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ssize(head)), head);
    EXPECT_NE(r.out.find(board.banner()), std::string::npos) << r.out;
    EXPECT_EQ(g_target_type, TARGET_KELV2);

    const sim::BoardRecord record = board.record();
    EXPECT_EQ(record.register_writes.size(), 5u);
    EXPECT_EQ(record.file_address, 0x00917000u);
    EXPECT_EQ(record.file, image) << "the later family's image goes out unchanged";
    EXPECT_TRUE(record.started);
    EXPECT_TRUE(record.greeted);
    EXPECT_EQ(std::string(record.console_keys.begin(), record.console_keys.end()), "k!");
    EXPECT_EQ(fake_keyboard::begin_count(), 1);
    EXPECT_EQ(fake_keyboard::end_count(), 1);
}

// "vvvv:pppp" of a device the tool looks for.
std::string usb_ids(uint16_t vendor, uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

TEST_F(HidBringup, NoVariantAnswers) {
    prepare_files(TARGET_KELV1);
    fake_hid::DeviceSpec other;
    other.vendor_id = ROM_USB_VENDOR_ID;
    other.product_id = 0x0999;
    fake_hid::install(other);
    const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
    EXPECT_EQ(r.status, -1);
    // The reason names every identifier looked for.
    EXPECT_EQ(r.out,
              "Open KELV device failed! Please make sure board connected and in serial download "
              "mode.\nNo HID device " +
                  usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV1) + ", " +
                  usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2) + ", " +
                  usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3) + " or " +
                  usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV4) + " is present.\n");
    EXPECT_EQ(g_target_type, TARGET_KELV);
}

// A variant that is present but cannot be used is named with what to do about it.
TEST_F(HidBringup, PresentButUnusableVariantIsNamed) {
    const struct {
        bool refuse_probe_open;
        std::string reason;
    } cases[] = {
        {true, " is present, but this user may not open it: " +
                   usb_access_advice({ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3},
                                     installed_udev_rule_files()) +
                   "\n"},
        {false,
         " is present, but another program has claimed it: end that program and try "
         "again.\n"},
    };
    for (const auto &c : cases) {
        fake_hid::reset();
        prepare_files(TARGET_KELV3);
        fake_hid::DeviceSpec spec;
        spec.vendor_id = ROM_USB_VENDOR_ID;
        spec.product_id = HID_PRODUCT_ID_KELV3;
        spec.refuse_probe_open = c.refuse_probe_open;
        spec.refuse_async_open = !c.refuse_probe_open;
        fake_hid::install(spec);
        const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
        EXPECT_EQ(r.status, -1);
        // After "... Please make sure board connected ...": the board is there after all.
        EXPECT_EQ(lines_of(r.out).back(), "The board is connected after all: HID device " +
                                              usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV3) +
                                              c.reason);
    }
}

// The variants are tried KELV1 to KELV4 and the first one present is taken, whatever order
// the devices were plugged in. A port number given with "-t kelv" is ignored. The boards
// answer in product mode so that each run ends right after the query.
struct VariantCase {
    const char *name;
    std::vector<TARGET_TYPE> plugged;  // in plugging order
    std::vector<std::string> extra_args;
    TARGET_TYPE opened;
    const char *opened_line;
};

class VariantSearch : public HidBringup, public testing::WithParamInterface<VariantCase> {};

TEST_P(VariantSearch, FirstPresentInOrderIsOpened) {
    const VariantCase &c = GetParam();
    prepare_files(c.opened);
    std::vector<std::unique_ptr<sim::Board>> boards;
    for (TARGET_TYPE kind : c.plugged) {
        sim::BoardConfig config;
        config.kind = kind;
        config.link = sim::Link::hid;
        config.behaviour = sim::Behaviour::product_mode;
        boards.push_back(std::make_unique<sim::Board>(config));
        fake_hid::install(spec_for(kind, boards.back().get()));
    }
    std::vector<std::string> args = {"-t", "kelv", "-df", "ddr.inc"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const Run r = run(args);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, std::string(c.opened_line) + "TAV_TYPE: PRODUCT. Not supported yet.\n");
    EXPECT_EQ(g_target_type, c.opened);
    for (size_t i = 0; i < boards.size(); ++i) {
        EXPECT_EQ(boards[i]->record().commands.size(), c.plugged[i] == c.opened ? 1u : 0u)
            << "board " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VariantSearch,
    testing::Values(
        VariantCase{"first", {TARGET_KELV4, TARGET_KELV1}, {}, TARGET_KELV1, "KELV1 opened.\n"},
        VariantCase{"second", {TARGET_KELV3, TARGET_KELV2}, {}, TARGET_KELV2, "KELV2 opened.\n"},
        VariantCase{"third", {TARGET_KELV4, TARGET_KELV3}, {}, TARGET_KELV3, "KELV3 opened.\n"},
        VariantCase{"fourth", {TARGET_KELV4}, {}, TARGET_KELV4, "KELV4 opened.\n"},
        VariantCase{
            "port_ignored", {TARGET_KELV2}, {"-com", "3"}, TARGET_KELV2, "KELV2 opened.\n"}));

struct ReopenCase {
    const char *name;
    long back_after_ms;  // after the drop-off, which happens 100 ms after the start
    bool reaches_console;
};

class HidReopen : public HidBringup, public testing::WithParamInterface<ReopenCase> {};

TEST_P(HidReopen, FiveHundredTriesHundredMillisecondsApart) {
    const ReopenCase &c = GetParam();
    prepare_files(TARGET_KELV4);
    sim::BoardConfig config;
    config.kind = TARGET_KELV4;
    config.link = sim::Link::hid;
    sim::Board board(config);
    const fake_hid::DeviceSpec spec = spec_for(TARGET_KELV4, &board);
    replug_after_start(board, spec, fake_hid::install(spec), c.back_after_ms);

    const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
    if (c.reaches_console) {
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Re-open KELV device.\n"), std::string::npos) << r.out;
        EXPECT_TRUE(board.record().greeted);
    } else {
        EXPECT_EQ(r.status, -1);
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Failed to reopen the KELV device.\n");
        EXPECT_EQ(
            lines.back(),
            "No HID device " + usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV4) + " is present.\n");
        EXPECT_EQ(r.out.find("Running BOOT DEBUG"), std::string::npos);
        EXPECT_EQ(elapsed(), HID_RECONNECT_MS) << "1 s, 3 s, then 500 tries of 100 ms";
    }
}

// The device drops off 100 ms after the start; the tries come at 4100, 4200 ... 54000 ms.
INSTANTIATE_TEST_SUITE_P(Table, HidReopen,
                         testing::Values(ReopenCase{"back_soon", 1500, true},
                                         ReopenCase{"back_for_the_last_try", 53850, true},
                                         ReopenCase{"back_too_late", 53950, false},
                                         ReopenCase{"never_back", -1, false}));

// At a terminal the tries are counted on the status line, which is gone before the next
// line of output; standard output is the same as without a terminal.
TEST_F(HidBringup, ReopenTriesAreCountedOnTheStatusLine) {
    std::string outputs[2];
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        fake_time::reset();
        fake_hid::reset();
        fake_keyboard::reset();
        fake_terminal::reset(terminal);
        testsupport::fresh_run_state();
        prepare_files(TARGET_KELV1);
        sim::BoardConfig config;
        config.kind = TARGET_KELV1;
        config.link = sim::Link::hid;
        sim::Board board(config);
        const fake_hid::DeviceSpec spec = spec_for(TARGET_KELV1, &board);
        // Back after the tries have begun (at 4100 ms): the 16th try opens it.
        replug_after_start(board, spec, fake_hid::install(spec), 5500);
        const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
        EXPECT_EQ(r.status, 0) << r.out;
        outputs[terminal] = r.out;
        CloseHID();
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    const std::vector<std::string> shown = fake_terminal::shown();
    EXPECT_TRUE(holds_in_order(shown, {"Reopening the KELV device: try 1 of 500, 50 s left",
                                       "Reopening the KELV device: try 2 of 500, 50 s left",
                                       "Reopening the KELV device: try 11 of 500, 49 s left"}))
        << joined(shown);
    EXPECT_EQ(fake_terminal::current_line(), "");
}

TEST_F(HidBringup, ProductModeSendsNothingAfterTheQuery) {
    prepare_files(TARGET_KELV1);
    sim::BoardConfig config;
    config.kind = TARGET_KELV1;
    config.link = sim::Link::hid;
    config.behaviour = sim::Behaviour::product_mode;
    sim::Board board(config);
    fake_hid::install(spec_for(TARGET_KELV1, &board));
    const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "KELV1 opened.\nTAV_TYPE: PRODUCT. Not supported yet.\n");
    const sim::BoardRecord record = board.record();
    ASSERT_EQ(record.commands.size(), 1u);
    EXPECT_EQ(record.commands[0][0], 0x05);
    EXPECT_TRUE(record.register_writes.empty());
}

// A board plugged in a moment before the run is on the bus before the system has set it
// up: it is looked for again until it is usable, for a few seconds and no longer.
TEST_F(HidBringup, VariantStillBeingSetUpIsWaitedFor) {
    const struct {
        long usable_after_ms;  // never when negative
        int status;
        std::string last_line;
        uint64_t min_ms, max_ms;  // virtual time the run took
    } cases[] = {
        {0, -1, "TAV_TYPE: PRODUCT. Not supported yet.\n", 0, 100},
        {1500, -1, "TAV_TYPE: PRODUCT. Not supported yet.\n", 1500, 2500},
        {-1, -1,
         "The board is connected after all: HID device " +
             usb_ids(ROM_USB_VENDOR_ID, HID_PRODUCT_ID_KELV2) +
             " is present but could not be opened for reports: plug the board in again.\n",
         5000, 6000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.usable_after_ms);
        fake_hid::reset();
        prepare_files(TARGET_KELV2);
        sim::BoardConfig config;
        config.kind = TARGET_KELV2;
        config.link = sim::Link::hid;
        config.behaviour = sim::Behaviour::product_mode;
        sim::Board board(config);
        const fake_hid::DeviceSpec good = spec_for(TARGET_KELV2, &board);
        fake_hid::DeviceSpec settling = good;
        settling.refuse_caps = c.usable_after_ms != 0;
        const int device = fake_hid::install(settling);
        if (c.usable_after_ms > 0) {
            fake_time::schedule(static_cast<uint64_t>(c.usable_after_ms), [device, good] {
                fake_hid::remove(device);
                fake_hid::install(good);
            });
        }
        const uint64_t began = fake_time::now();
        const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
        const uint64_t took = fake_time::now() - began;
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(lines_of(r.out).back(), c.last_line);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        EXPECT_EQ(board.record().commands.size(), c.usable_after_ms < 0 ? 0u : 1u);
    }
}

TEST_F(HidBringup, FailedRegisterWriteStopsTheRun) {
    prepare_files(TARGET_KELV3, 5);
    sim::BoardConfig config;
    config.kind = TARGET_KELV3;
    config.link = sim::Link::hid;
    config.behaviour = sim::Behaviour::wrong_word;
    config.wrong_step = 7;  // query (2 words), two writes (4), then the third write's TAV ack
    sim::Board board(config);
    fake_hid::install(spec_for(TARGET_KELV3, &board));
    const Run r = run({"-t", "kelv", "-df", "ddr.inc"});
    EXPECT_EQ(r.status, -1);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "rom_write: reading TAV ack failed 0xdeadc0de\n");
    const std::vector<DCD_NODE> nodes = script_nodes(TARGET_KELV3, 5);
    char expected[64];
    std::snprintf(expected, sizeof expected, "ROM Write failed, addr: 0x%08x\n", nodes[2].address);
    EXPECT_EQ(lines[lines.size() - 2], expected);
    EXPECT_EQ(lines.back(), "Write dcd failed.\n");
    const sim::BoardRecord record = board.record();
    // The query and three writes went out; nothing after the failed one.
    ASSERT_EQ(record.register_writes.size(), 3u);
    EXPECT_EQ(record.register_writes[2].first, nodes[2].address);
    EXPECT_EQ(record.commands.size(), 4u);
    EXPECT_FALSE(record.file_announced);
}

// --- older pair over USB bulk ------------------------------------------------------------

class UsbBringup : public BringupTest {
  protected:
    static fake_usb_kit::DeviceSpec kelb_spec() {
        fake_usb_kit::DeviceSpec spec;
        spec.vendor_id = USB_ID_TABLE[USB_ID_ROW_KELB].vendor_id;
        spec.product_id = USB_ID_TABLE[USB_ID_ROW_KELB].product_id;
        return spec;
    }

    // The boot ROM as a board model; after the start it drops off the bus and `image`
    // comes back in its place `back_after_ms` later (never when it is not set), then
    // `on_back` runs.
    void rom_then(
        sim::Board &rom, std::optional<fake_usb_kit::DeviceSpec> image,
        std::function<void()> on_back = [] {}, uint64_t back_after_ms = 2000) {
        fake_usb_kit::DeviceSpec spec = kelb_spec();
        spec.board = &rom;
        const int device = fake_usb_kit::add(spec);
        fake_usb_kit::plug(device);
        when([&rom] { return rom.phase() == sim::Phase::started; },
             [device, image, on_back, back_after_ms] {
                 fake_usb_kit::unplug(device);
                 if (image) {
                     const int again = fake_usb_kit::add(*image);
                     fake_time::schedule(back_after_ms, [again, on_back] {
                         fake_usb_kit::plug(again);
                         on_back();
                     });
                 }
             });
    }
};

sim::BoardConfig kelb_usb_config() {
    sim::BoardConfig config;
    config.kind = TARGET_KELB;
    config.link = sim::Link::usb_bulk;
    return config;
}

struct HandshakeCase {
    const char *name;
    int word_on_read;     // the read that brings the handshake word back; 0: none does
    uint32_t other_word;  // what every other read brings; 0: nothing
    const char *reason;   // the line after the timeout's
};

class UsbHandshake : public UsbBringup, public testing::WithParamInterface<HandshakeCase> {};

TEST_P(UsbHandshake, FiftyReads) {
    const HandshakeCase &c = GetParam();
    prepare_files(TARGET_KELB);
    sim::Board rom(kelb_usb_config());
    // The started image: silent until the read that brings the word.
    auto reads = std::make_shared<int>(0);
    auto handshakes = std::make_shared<int>(0);
    fake_usb_kit::DeviceSpec image = kelb_spec();
    image.script = [c, reads, handshakes](const fake_usb_kit::TransferCall &call, uint8_t *buffer,
                                          uint32_t *moved) -> uint32_t {
        if (call.direction == platform::USB_KIT_WRITE) {
            if (call.length == 4 && get_le32(buffer) == USB_HANDSHAKE_WORD)
                ++*handshakes;
            *moved = call.length;
            return platform::USB_KIT_OK;
        }
        if (++*reads == c.word_on_read) {
            put_le32(buffer, USB_HANDSHAKE_WORD);
            *moved = 4;
            return platform::USB_KIT_OK;
        }
        if (c.other_word != 0) {
            put_le32(buffer, c.other_word);
            *moved = 4;
            return platform::USB_KIT_OK;
        }
        return platform::USB_KIT_TIMEOUT;
    };
    rom_then(rom, image);

    const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
    EXPECT_EQ(*handshakes, 1) << "the word goes out once";
    const std::vector<std::string> lines = lines_of(r.out);
    if (c.word_on_read != 0) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Re-open the kelb device.\nRunning BOOT DEBUG"), std::string::npos)
            << r.out;
    } else {
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(*reads, 50);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "Re-open the kelb device.\n");
        EXPECT_EQ(lines[lines.size() - 2], "USB: Handshake with board timeout.\n");
        EXPECT_EQ(lines.back(), std::string(c.reason) + "\n");
        EXPECT_EQ(fake_usb_kit::active_kits(), 0) << "the link is closed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbHandshake,
    testing::Values(HandshakeCase{"first_read", 1, 0, ""},
                    HandshakeCase{"fiftieth_read", 50, 0, ""},
                    HandshakeCase{"never", 0, 0,
                                  "The started image came back on the bus but never answered the "
                                  "handshake word 0x5aa5c33c in 50 reads: it may not be the "
                                  "stress-test image for kelb (-image), or not have started; reset "
                                  "the board into serial download mode and run again."},
                    HandshakeCase{"another_word", 0, 0x12345678,
                                  "The started image sent 0x12345678 but not the handshake word "
                                  "0x5aa5c33c: its word may differ (a handshake line in an "
                                  "identifier file sets it, see corvell --help), or it is not the "
                                  "stress-test image for kelb; reset the board and run again."}));

TEST_F(UsbBringup, WholeRunWithTheBoardModel) {
    const std::vector<uint8_t> image = prepare_files(TARGET_KELB, 3);
    sim::Board rom(kelb_usb_config());
    // The same board model comes back as the started image.
    fake_usb_kit::DeviceSpec image_spec = kelb_spec();
    image_spec.board = &rom;
    rom_then(rom, image_spec, [&rom] { rom.replugged(); });
    fake_keyboard::push("q");
    fake_keyboard::idle(400);
    const uint64_t before = fake_time::now();

    const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> head = {"OpenUSB() OK!\n",
                                           "USB valid flag for kelb set.\n",
                                           "TAV_TYPE: DEVELOP\n",
                                           "Image loading...\n",
                                           "download Image to IRAM OK\n",
                                           "\n",
                                           "Re-open the kelb device.\n",
                                           "Running BOOT DEBUG., press \"ESC\" key to exit.\n"};
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ssize(head)), head);
    EXPECT_NE(r.out.find(rom.banner()), std::string::npos) << r.out;
    const sim::BoardRecord record = rom.record();
    EXPECT_EQ(record.file.size(), image.size());
    // The flag slot of the DCD area holds the USB valid flag.
    const std::vector<uint8_t> flag = {0xF8, 0x01, 0xDC, 0x10, 0x55, 0xAA, 0x55, 0xAA};
    EXPECT_EQ(std::vector<uint8_t>(record.file.begin() + 1588, record.file.begin() + 1596), flag);
    EXPECT_TRUE(record.greeted);
    EXPECT_EQ(std::string(record.console_keys.begin(), record.console_keys.end()), "q");
    // Reads on a quiet link wait 50 ms each; the reconnect waits 1 s and 3 s.
    EXPECT_GE(fake_time::now() - before, 4000u);
}

// At a terminal every wait of the run shows on the status line: the attach waits with
// their seconds left, the download, the pauses after the start and the handshake reads.
// Each is gone before the next line of output, the console ends with a line feed on the
// terminal, and standard output is the same as without a terminal.
TEST_F(UsbBringup, WaitsShowOnTheStatusLineAndStandardOutputStaysTheSame) {
    std::string outputs[2];
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        fake_time::reset();
        fake_usb_kit::reset();
        fake_keyboard::reset();
        fake_terminal::reset(terminal);
        testsupport::fresh_run_state();
        prepare_files(TARGET_KELB, 3);
        sim::Board rom(kelb_usb_config());
        fake_usb_kit::DeviceSpec image_spec = kelb_spec();
        image_spec.board = &rom;
        // The started image is back 8 s after the start: 4 s into the second attach wait.
        rom_then(
            rom, image_spec, [&rom] { rom.replugged(); }, 8000);
        fake_keyboard::push("q");
        fake_keyboard::idle(100);
        const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
        EXPECT_EQ(r.status, 0) << r.out;
        outputs[terminal] = r.out;
        if (!terminal) {
            EXPECT_EQ(fake_terminal::written(), "");
        }
        CloseUSB();
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    const std::vector<std::string> shown = fake_terminal::shown();
    EXPECT_TRUE(holds_in_order(
        shown,
        {"Waiting for the USB board: 30 s left",
         "Waiting for the boot ROM to answer the security query",
         "Downloading the image: 0 of 8192 bytes (0%)",
         "Downloading the image: 8192 of 8192 bytes (100%)",
         "Waiting for the boot ROM to answer the start command", "Starting the image: 1 s left",
         "Waiting for the started image: 3 s left", "Waiting for the started image: 2 s left",
         "Waiting for the started image: 1 s left", "Waiting for the USB board: 30 s left",
         "Waiting for the USB board: 29 s left", "Waiting for the USB board: 27 s left",
         "Waiting for the started image's handshake: read 1 of 50"}))
        << joined(shown);
    EXPECT_EQ(fake_terminal::current_line(), "");
    const std::string written = fake_terminal::written();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n') << "the line feed after ESC";
}

// No board: the attach wait counts its 30 seconds down and ends cleared.
TEST_F(UsbBringup, AttachWaitCountsDown) {
    fake_terminal::reset(true);
    prepare_files(TARGET_KELB);
    const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out,
              "OpenUSB() failed! Please make sure board connected and in serial download mode.\n"
              "No USB device c0e1:0113 appeared within 30 s.\n");
    EXPECT_EQ(elapsed(), 30000u) << "the wait is as long as without the status line";
    std::vector<std::string> countdown;
    for (int left = 30; left >= 1; --left) {
        countdown.push_back("Waiting for the USB board: " + std::to_string(left) + " s left");
    }
    EXPECT_EQ(fake_terminal::shown(), countdown);
    EXPECT_EQ(fake_terminal::current_line(), "");
}

// A board the attach wait did not get is named by what a look at the bus finds: nothing,
// one the system gave another driver or none (the kit cannot see it: how to bind WinUSB,
// on the line and, at a terminal, in steps), or one another program holds.
TEST_F(UsbBringup, AttachWaitFailureSaysWhatIsOnTheBus) {
    const std::string ids = "c0e1:0113";
    // After "... Please make sure board connected ...", a device on the bus is said to be.
    const std::string there = "The board is connected after all: USB device " + ids;
    const std::string bind =
        ", not WinUSB: bind WinUSB to it (README-windows.txt, \"Binding WinUSB\") and try "
        "again.\n";
    const struct {
        const char *name;
        std::optional<std::optional<std::string>> device;  // unset: no device at all
        uint32_t set_interface_result;
        std::string reason;
        bool steps;
    } cases[] = {
        {"none", std::nullopt, platform::USB_KIT_OK,
         "No USB device " + ids + " appeared within 30 s.\n", false},
        {"other driver", std::optional<std::string>("usbccgp"), platform::USB_KIT_OK,
         there + " is present, but the system gave it the driver \"usbccgp\"" + bind, true},
        {"no driver", std::optional<std::string>(""), platform::USB_KIT_OK,
         there + " is present, but the system gave it no driver" + bind, true},
        {"claimed", std::optional<std::string>(), platform::USB_KIT_ERROR,
         there +
             " is present, but another program has claimed it: end that program and try again.\n",
         false},
    };
    for (const auto &c : cases) {
        for (const bool terminal : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (terminal ? " at a terminal" : ""));
            fake_usb_kit::reset();
            fake_time::reset();
            fake_terminal::reset(terminal);
            prepare_files(TARGET_KELB);
            if (c.device.has_value()) {
                fake_usb_kit::DeviceSpec spec = kelb_spec();
                spec.other_driver = *c.device;
                spec.set_interface_result = c.set_interface_result;
                fake_usb_kit::plug(fake_usb_kit::add(spec));
            }
            const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
            EXPECT_EQ(r.status, -1);
            EXPECT_EQ(r.out,
                      "OpenUSB() failed! Please make sure board connected and in serial download "
                      "mode.\n" +
                          c.reason);
            const std::string err = fake_terminal::written();
            const bool steps_shown =
                err.find("open Device Manager") != std::string::npos &&
                err.find("\"Universal Serial Bus devices\" > \"WinUsb Device\"") !=
                    std::string::npos &&
                err.find("administrator rights needed") != std::string::npos;
            EXPECT_EQ(steps_shown, c.steps && terminal) << err;
            if (!terminal) {
                EXPECT_EQ(err, "");
            }
        }
    }
}

// Each target's node limit: a script of exactly the limit is taken (the run goes on to the
// security query, where a board in product mode ends it), one node more is refused before
// anything goes to the board.
struct LimitCase {
    const char *name;
    TARGET_TYPE kind;
    const char *target;
    int nodes;
    const char *expected;
};

class NodeLimit : public UsbBringup, public testing::WithParamInterface<LimitCase> {};

TEST_P(NodeLimit, ScriptAtTheLimitIsTakenOneMoreIsRefused) {
    const LimitCase &c = GetParam();
    prepare_files(c.kind, c.nodes);
    sim::BoardConfig config;
    config.kind = c.kind;
    config.link = sim::Link::usb_bulk;
    config.behaviour = sim::Behaviour::product_mode;
    sim::Board rom(config);
    fake_usb_kit::DeviceSpec spec;
    const USB_ID &id = USB_ID_TABLE[c.kind == TARGET_KELB ? USB_ID_ROW_KELB : USB_ID_ROW_KELA];
    spec.vendor_id = id.vendor_id;
    spec.product_id = id.product_id;
    spec.board = &rom;
    fake_usb_kit::plug(fake_usb_kit::add(spec));

    const Run r = run({"-t", c.target, "-df", "ddr.inc", "-usb"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(rom.record().commands.size(),
              std::string(c.expected).find("PRODUCT") != std::string::npos ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NodeLimit,
    testing::Values(
        LimitCase{"kelb_192", TARGET_KELB, "kelb", 192,
                  "OpenUSB() OK!\nUSB valid flag for kelb set.\nTAV_TYPE: PRODUCT. Not supported "
                  "yet.\n"},
        LimitCase{"kelb_193", TARGET_KELB, "kelb", 193,
                  "The number of ddr init items out of the max value(192)\nThe ddr "
                  "init file has some syntax error.\n"},
        LimitCase{"kela_128", TARGET_KELA, "kela", 128,
                  "OpenUSB() OK!\nTAV_TYPE: PRODUCT. Not supported yet.\n"},
        LimitCase{"kela_129", TARGET_KELA, "kela", 129,
                  "The number of ddr init items out of the max value(128)\nThe ddr "
                  "init file has some syntax error.\n"}));

// Files first: with no board on the bus, a script or image that cannot be used ends the run
// at once, with its own lines and none of the link's.
TEST_F(UsbBringup, BadFilesEndTheRunBeforeTheAttachWait) {
    struct FileCase {
        const char *name;
        const char *target;
        const char *script;  // written as ddr.inc; the image is written but for "no_image"
        const char *expected;
    };
    const FileCase cases[] = {
        {"missing_script", "kelb", nullptr,
         "Open ddr init file ddr.inc failed.\nddr.inc: not found.\n"},
        {"bad_number", "kela", "setmem /32 0x73FD4000 = 0x1G\n",
         "Syntax error in line 1: value is not a valid num.\nThe ddr init file has some syntax "
         "error.\n"},
        {"out_of_range", "kela",
         "// kela\nSETMEM\nsetmem /32 0x73FD4000 = 0x1\nsetmem /32 0x1 = 0x2\n",
         "Warning: line 2 of the ddr init file is ignored: \"SETMEM\" is not setmem.\n"
         "dcd address 0x00000001 out of valid range.\nthe addr out of valid range.\n"
         "Line 4 of the ddr init file: address 0x00000001 is in none of the kela ranges: "
         "0x73fd4000-0x73fd7fff, 0x83fda000-0x83fdafff, 0x73fa8000-0x73fabfff, "
         "0x83fd9000-0x83fd9fff, 0x73f84000-0x73f93fff, 0x1fffdc00-0x1fffefff.\n"},
        {"no_image", "kelb", "setmem /32 0x53FD4000 = 0x1\n",
         "USB valid flag for kelb set.\nOpen the image file boot--info-test-kelb.bin "
         "failed.\nboot--info-test-kelb.bin: not found.\nIt is looked for in the current "
         "folder, <cwd>; give its path with -image.\n"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_time::reset();
        start_ = fake_time::now();
        const TARGET_TYPE kind = std::string(c.target) == "kelb" ? TARGET_KELB : TARGET_KELA;
        prepare_files(kind);
        if (c.script == nullptr) {
            ASSERT_EQ(std::remove("ddr.inc"), 0);
        } else {
            dir_.write("ddr.inc", c.script);
        }
        if (std::string(c.name) == "no_image") {
            ASSERT_EQ(std::remove(target_profile(kind)->image_file), 0);
        }
        const Run r = run({"-t", c.target, "-df", "ddr.inc", "-usb"});
        EXPECT_EQ(r.status, -1);
        std::string expected = c.expected;
        if (const size_t at = expected.find("<cwd>"); at != std::string::npos) {
            expected.replace(at, 5, std::filesystem::current_path().string());
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(elapsed(), 0u);
        EXPECT_EQ(fake_usb_kit::active_kits(), 0);
    }
}

// No board on the bus: the first open gives up after the attach wait and nothing else runs.
TEST_F(UsbBringup, NoBoardEndsTheRunAtTheFirstOpen) {
    for (const char *target : {"kelb", "kela"}) {
        SCOPED_TRACE(target);
        fake_time::reset();
        start_ = fake_time::now();
        prepare_files(std::string(target) == "kelb" ? TARGET_KELB : TARGET_KELA);
        const Run r = run({"-t", target, "-df", "ddr.inc", "-usb"});
        EXPECT_EQ(r.status, -1);
        const TARGET_TYPE kind = std::string(target) == "kelb" ? TARGET_KELB : TARGET_KELA;
        const USB_ID &id = USB_ID_TABLE[target_profile(kind)->usb_id_row];
        EXPECT_EQ(r.out,
                  "OpenUSB() failed! Please make sure board connected and in serial download "
                  "mode.\nNo USB device " +
                      usb_ids(id.vendor_id, id.product_id) + " appeared within 30 s.\n");
        EXPECT_EQ(elapsed(), 30000u);
        EXPECT_TRUE(fake_usb_kit::transfers().empty());
        EXPECT_EQ(fake_usb_kit::active_kits(), 0);
    }
}

// After the start the link stays open for the first second and is closed before the
// three-second wait ends, so the started image is met by a fresh open.
TEST_F(UsbBringup, LinkIsClosedBetweenTheTwoWaits) {
    prepare_files(TARGET_KELB);
    sim::Board rom(kelb_usb_config());
    rom_then(rom, std::nullopt);
    // Seen at the first 100 ms step after the start.
    auto open_at_800 = std::make_shared<int>(-1);
    auto open_at_2000 = std::make_shared<int>(-1);
    when([&rom] { return rom.phase() == sim::Phase::started; },
         [open_at_800, open_at_2000] {
             fake_time::schedule(800,
                                 [open_at_800] { *open_at_800 = fake_usb_kit::active_kits(); });
             fake_time::schedule(2000,
                                 [open_at_2000] { *open_at_2000 = fake_usb_kit::active_kits(); });
         });
    const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(*open_at_800, 1) << "closed before the first second passed";
    EXPECT_EQ(*open_at_2000, 0) << "still open during the three-second wait";
}

TEST_F(UsbBringup, BoardThatDoesNotComeBackEndsTheRunAfterTheAttachWait) {
    prepare_files(TARGET_KELB);
    sim::Board rom(kelb_usb_config());
    rom_then(rom, std::nullopt);
    const Run r = run({"-t", "kelb", "-df", "ddr.inc", "-usb"});
    EXPECT_EQ(r.status, -1);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Re-open the kelb device failed.\n");
    const USB_ID &id = USB_ID_TABLE[target_profile(TARGET_KELB)->usb_id_row];
    EXPECT_EQ(lines.back(),
              "No USB device " + usb_ids(id.vendor_id, id.product_id) + " appeared within 30 s.\n");
    EXPECT_GE(elapsed(), 1000u + 3000u + 30000u);
    EXPECT_LT(elapsed(), 1000u + 3000u + 31000u);
    EXPECT_EQ(fake_usb_kit::active_kits(), 0);
}

}  // namespace
