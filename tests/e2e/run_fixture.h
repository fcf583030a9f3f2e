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

// Ports of the simulated serial boards, one folder each under the scratch folder.
inline std::vector<std::string> serial_board(const std::string &target, const std::string &port,
                                             const std::string &port_dir) {
    return {"--target", target, "--port", port, "--port-dir", port_dir};
}

}  // namespace e2e
