// A TCP relay on loopback that holds every piece it carries a fixed time in each
// direction, order kept and no rate limit, as a distant lab's network would: for runs of
// corvell against a serial server far away.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace e2e {

class DelayRelay {
  public:
    // Listens on a free port of 127.0.0.1 and relays each connection to `target_port` on
    // 127.0.0.1, every piece `delay_ms` late.
    DelayRelay(uint16_t target_port, uint32_t delay_ms);
    ~DelayRelay();
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;

    // The port it listens on; 0 when it could not start.
    uint16_t port() const { return port_; }

  private:
    void run();

    uint16_t target_port_;
    uint32_t delay_ms_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace e2e
