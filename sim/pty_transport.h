// A serial board on a pseudo-terminal: the host opens the slave side as its serial port
// (through a link such as <dir>/COM7 -> /dev/pts/N), and a thread of the transport plays
// a sim::Board on the master side. Tests can also bypass the board: send raw bytes to the
// host at chosen times, see every byte the host sent, and make the line hang up.
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/line_pace.h"

namespace sim {

class PtyTransport {
  public:
    // `board` may be null: then the line only carries what inject() sends and records what
    // the host sends. A board must outlive the transport.
    PtyTransport(Board *board, std::string dir, std::string name);
    ~PtyTransport();
    PtyTransport(const PtyTransport &) = delete;
    PtyTransport &operator=(const PtyTransport &) = delete;

    // Opens the pseudo-terminal, sets the slave to raw mode (or to a fresh terminal's
    // cooked mode when `cooked` is set, so that a host that forgets a raw setting shows),
    // creates the link and starts the thread. false with a reason in `error`.
    bool start(std::string *error = nullptr, bool cooked = false);
    // Paces the line at `baud` (0: as fast as the pseudo-terminal goes) in both directions:
    // the host's bytes are taken and the board's bytes are sent no faster than a serial
    // line of that rate carries them. Called before start().
    void set_baud(uint32_t baud);
    // Ends the thread, closes both sides (a host still holding the port sees a hang-up)
    // and removes the link. Safe to call twice.
    void stop();

    const std::string &link_path() const { return link_path_; }
    const std::string &slave_path() const { return slave_path_; }

    // Bytes to the host, sent as soon as the thread can, in order with the board's output.
    void inject(const uint8_t *data, size_t length);
    void inject(const std::vector<uint8_t> &bytes) { inject(bytes.data(), bytes.size()); }

    // Every byte the host has sent so far.
    std::vector<uint8_t> host_bytes() const;
    // Waits until the host has sent at least `count` bytes in all.
    bool wait_host_bytes(size_t count, int timeout_ms) const;

    // While off, nothing more is read from the host: its writes fill the line and then
    // wait, as against a board that has stopped taking data.
    void set_reading(bool on);

    // Once the host has sent `count` bytes in all, the transport reads no more from it,
    // lets the host take what was sent to it, and then hangs up the line (closes the
    // master), so that the host's next transfer fails.
    void hang_up_after(size_t count);
    // True once that hang-up has happened.
    bool hung_up() const { return hung_up_.load(); }

    // The slave's current line settings, as the host left them.
    bool line_settings(termios *settings) const;
    // Changes the slave's line settings, e.g. to see what the host keeps.
    bool set_line_settings(const termios &settings);

  private:
    void run();
    void wake();

    Board *board_;
    std::string dir_;
    std::string name_;
    std::string link_path_;
    std::string slave_path_;
    int master_fd_ = -1;
    int slave_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> hung_up_{false};
    uint32_t baud_ = 0;  // set before the thread starts

    mutable std::mutex mutex_;
    mutable std::condition_variable host_cv_;
    std::vector<uint8_t> to_host_;    // waiting to be written to the master
    std::vector<uint8_t> from_host_;  // everything read from the master
    size_t hang_up_after_ = SIZE_MAX;
    bool reading_ = true;
};

}  // namespace sim
