// A simulated serial board on a pseudo-terminal, reachable by the real serial code as
// "COM7" through CORVELL_PORT_DIR, for the serial and ROM tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/shared_types.h"
#include "link/uart.h"
#include "sim/board.h"
#include "sim/pty_transport.h"
#include "support/link_fixture.h"
#include "support/process.h"
#include "target/target_profile.h"

namespace testserial {

constexpr const char *PORT_NAME = "COM7";

struct PtyBoard {
    explicit PtyBoard(const sim::BoardConfig &config, bool cooked = false, bool with_board = true)
        : board(config), transport(with_board ? &board : nullptr, dir.path(), PORT_NAME) {
        setenv("CORVELL_PORT_DIR", dir.path().c_str(), 1);
        std::string error;
        started = transport.start(&error, cooked);
        EXPECT_TRUE(started) << error;
    }

    testsupport::ScratchDir dir;
    sim::Board board;
    sim::PtyTransport transport;
    bool started = false;
};

inline sim::BoardConfig serial_board(TARGET_TYPE kind,
                                     sim::Behaviour behaviour = sim::Behaviour::good) {
    sim::BoardConfig config;
    config.kind = kind;
    config.link = sim::Link::serial;
    config.behaviour = behaviour;
    return config;
}

// The serial route of the dispatch for an older kind, and no port left open afterwards.
class SerialRoute : public testsupport::LinkTest {
  protected:
    void SetUp() override { testsupport::use_link(LinkKind::serial); }
};

using Clock = std::chrono::steady_clock;

inline long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Polls `done` until it holds or `timeout_ms` passed.
template <typename F>
bool eventually(F done, int timeout_ms = 3000) {
    const auto start = Clock::now();
    while (!done()) {
        if (elapsed_ms(start) > timeout_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testserial
