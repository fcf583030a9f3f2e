// Real time for the tool: the monotonic clock, and sleeps that end at their deadline.
#include "platform/clock.h"

#include <chrono>

#include "platform/posix/precise_wait.h"

namespace platform {

void sleep_ms(uint32_t ms) {
    posix::sleep_until_ns(posix::monotonic_ns() + int64_t{ms} * posix::NS_PER_MS);
}

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace platform
