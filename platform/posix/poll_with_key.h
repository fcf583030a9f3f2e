// Waiting on a link's descriptors and one more handle (the console keyboard's) at once,
// for the facilities' console waits, which end as soon as a key is typed. POSIX: every
// handle is a descriptor.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/wait.h"

namespace platform::posix {

struct PollWake {
    bool link = false;  // one of the link's descriptors is ready
    bool key = false;   // the other handle is readable
};

// Polls `fds` (their revents are filled in) and `key` unless it is NO_WAIT_HANDLE, for up
// to `timeout_ms` (WAIT_FOREVER: no limit). Interruptions by signals are waited through.
inline PollWake poll_with_key(std::vector<pollfd> &fds, WaitHandle key, uint32_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const size_t link_count = fds.size();
    if (key >= 0) {
        fds.push_back({static_cast<int>(key), POLLIN, 0});
    }
    const bool forever = timeout_ms == WAIT_FOREVER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    PollWake wake;
    for (;;) {
        int wait = -1;
        if (!forever) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0) {
            for (size_t i = 0; i < link_count; ++i) {
                wake.link = wake.link || fds[i].revents != 0;
            }
            wake.key = fds.size() > link_count && fds.back().revents != 0;
        } else if (ready < 0) {
            wake.link = true;  // a poll that fails: let the link's own call report it
        }
        break;
    }
    fds.resize(link_count);
    return wake;
}

}  // namespace platform::posix
