// The common frame of an end-to-end run: a scratch folder with the simulator's sample
// image (and a script of the test's own), corvell started under corvell-sim, and the
// board's record read back when the run has ended.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "sim/record.h"
#include "support/process.h"
#include "support/tmux_pane.h"

namespace e2e {

constexpr int kSampleTimeoutMs = 60000;

class RunFixture : public ::testing::Test {
  protected:
    // Writes the simulator's sample image for `sim_target` into the scratch folder and
    // returns its bytes (empty on failure, with a test failure noted).
    std::vector<uint8_t> write_sample_image(const std::string &sim_target,
                                            const std::string &image_name) {
        LiveProcess samples(CORVELL_SIM_BINARY, {"--target", sim_target, "--samples", dir()},
                            dir());
        EXPECT_EQ(samples.wait_exit(kSampleTimeoutMs), 0) << samples.err();
        std::vector<uint8_t> image = read_bytes(scratch_.file(image_name));
        EXPECT_FALSE(image.empty()) << image_name;
        return image;
    }

    // Starts corvell-sim with `sim_args` and corvell with `corvell_args` in the scratch
    // folder; the board's record goes to "record.txt", corvell's stderr to "corvell.err".
    // `as_unprivileged`: both run as an unprivileged user (see unprivileged()), with the
    // scratch folder open to it.
    void start(std::vector<std::string> sim_args, const std::vector<std::string> &corvell_args,
               bool as_unprivileged = false) {
        sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
        std::vector<std::string> command = sim_command(
            sim_args, corvell_args, scratch_.file("corvell.err"), scratch_.file("corvell.pid"));
        command.insert(command.begin(), CORVELL_SIM_BINARY);
        if (as_unprivileged) {
            ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
            command = unprivileged(command.front(),
                                   std::vector<std::string>(command.begin() + 1, command.end()));
            ASSERT_FALSE(command.empty()) << "setpriv is needed to run as another user";
        }
        run_ = std::make_unique<LiveProcess>(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()), dir());
        ASSERT_TRUE(run_->started());
    }

    BoardRun board_run() {
        BoardRun run;
        EXPECT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &run))
            << "no record; corvell-sim said: " << run_->err();
        return run;
    }

    std::string corvell_err() { return read_file(scratch_.file("corvell.err")); }

    const std::string &dir() const { return scratch_.path(); }

    testsupport::ScratchDir scratch_;
    std::unique_ptr<LiveProcess> run_;
};

// A run shown in a tmux pane; skipped where tmux is not installed.
class PaneRunFixture : public RunFixture {
  protected:
    void SetUp() override {
        tmux_ = testsupport::find_tmux();
        if (tmux_.empty())
            GTEST_SKIP() << "tmux is not installed";
    }
    std::string tmux_;
};

// The link a simulated board is reached by.
enum class Link { serial, usb_bulk, hid };

inline const char *link_name(Link link) {
    return link == Link::serial ? "serial" : link == Link::usb_bulk ? "usb_bulk" : "hid";
}

inline void PrintTo(Link link, std::ostream *os) {
    *os << link_name(link);
}

// corvell-sim's arguments for a `target` board showing `behaviour` on `link`: a serial
// board on the port `port` (such as "COM4") in `port_dir`.
inline std::vector<std::string> sim_board_args(const std::string &target,
                                               const std::string &behaviour, Link link,
                                               const std::string &port,
                                               const std::string &port_dir) {
    std::vector<std::string> args = {"--target", target, "--behaviour", behaviour};
    if (link == Link::serial) {
        args.insert(args.end(), {"--port", port, "--port-dir", port_dir});
    } else if (link == Link::usb_bulk) {
        args.push_back("--usb");
    }
    return args;
}

// Ports of the simulated serial boards, one folder each under the scratch folder.
inline std::vector<std::string> serial_board(const std::string &target, const std::string &port,
                                             const std::string &port_dir) {
    return {"--target", target, "--port", port, "--port-dir", port_dir};
}

// The simulator's arguments and corvell's for a run over `link` in `dir`.
struct LinkSetup {
    std::vector<std::string> sim_args;
    std::vector<std::string> corvell_args;  // "-t ..." and the link; "-df ddr.inc" added
    const char *sim_target;
    const char *image_name;
};

inline LinkSetup link_setup(Link link, const std::string &dir) {
    switch (link) {
        case Link::serial:
            return {{"--target", "kelb", "--port", "COM7", "--port-dir", dir},
                    {"-t", "kelb", "-df", "ddr.inc", "-com", "7"},
                    "kelb",
                    "boot--info-test-kelb.bin"};
        case Link::usb_bulk:
            return {{"--target", "kela", "--usb"},
                    {"-t", "kela", "-df", "ddr.inc", "-usb"},
                    "kela",
                    "boot--info-test-kela.bin"};
        case Link::hid:
        default:
            return {{"--target", "kelv3"},
                    {"-t", "kelv", "-df", "ddr.inc"},
                    "kelv3",
                    "boot--info-test-kelv3.bin"};
    }
}

// A run over one of the links with the simulator's sample image and script ("ddr.inc").
class LinkRunFixture : public RunFixture {
  protected:
    // The sample image and script for `setup` in the scratch folder.
    void prepare(const LinkSetup &setup) {
        ASSERT_FALSE(write_sample_image(setup.sim_target, setup.image_name).empty());
        const std::string script_name = std::string(setup.sim_target).rfind("kelv", 0) == 0
                                            ? "kelv_ddr.inc"
                                            : std::string(setup.sim_target) + "_ddr.inc";
        ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), read_file(scratch_.file(script_name))));
    }

    // corvell's arguments with the USB flag kept last, where it takes no value away.
    static std::vector<std::string> with(std::vector<std::string> args,
                                         const std::vector<std::string> &more) {
        const bool usb = !args.empty() && args.back() == "-usb";
        if (usb)
            args.pop_back();
        args.insert(args.end(), more.begin(), more.end());
        if (usb)
            args.push_back("-usb");
        return args;
    }

    bool skip_without_usb(Link link) { return link != Link::serial && !sim_has_usb(); }
};

}  // namespace e2e
