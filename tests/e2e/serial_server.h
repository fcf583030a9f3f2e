// A real serial server for the network port's runs: Debian's ser2net, started on
// loopback with a configuration of the test's own, its connector on a board's port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "e2e_support.h"

namespace e2e {

// The installed ser2net, or empty (script/bootstrap network installs it).
std::string find_ser2net();

// A port of 127.0.0.1 that nothing listens on right now; 0 when none could be had.
uint16_t free_loopback_port();

enum class Accepter { raw, rfc2217 };
inline const char *scheme(Accepter a) {
    return a == Accepter::raw ? "tcp" : "rfc2217";
}

class SerialServer {
  public:
    // Starts `program` serving `device` (which need not be there yet: the server opens it
    // when a client comes) on `port` of 127.0.0.1, the line at 9600n81 unless an RFC 2217
    // client sets it; its configuration and pid file go into `dir`. Waits until it
    // listens.
    SerialServer(const std::string &program, const std::string &dir, const std::string &device,
                 uint16_t port, Accepter accepter);
    ~SerialServer();
    SerialServer(const SerialServer &) = delete;
    SerialServer &operator=(const SerialServer &) = delete;

    // Empty when it listens; else why not.
    const std::string &failure() const { return failure_; }
    // Ends the server (SIGTERM) and waits for it.
    void stop();

  private:
    std::unique_ptr<LiveProcess> process_;
    std::string failure_;
};

}  // namespace e2e
