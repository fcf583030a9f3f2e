// A detached session on a private tmux server (its own -L socket, so tests run side by
// side), its one pane running a shell script: a real terminal for tests that type keys and
// read the screen. The server is killed with the object.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The full path of tmux, or empty when it is not installed.
std::string find_tmux();

// `text` quoted for a POSIX shell.
std::string shell_quote(const std::string &text);

// `words` as a command line for a POSIX shell: each quoted and followed by a space.
std::string shell_line(const std::vector<std::string> &words);

class TmuxPane {
  public:
    // `deadline_ms` bounds every wait_until.
    TmuxPane(std::string tmux, const std::string &script_path, int deadline_ms = 10000);
    ~TmuxPane();
    TmuxPane(const TmuxPane &) = delete;
    TmuxPane &operator=(const TmuxPane &) = delete;

    bool started() const { return started_; }

    // The pane's visible lines, trailing blank lines left out.
    std::vector<std::string> lines();

    // Polls the pane until `done(lines)` holds or the deadline passed; true when it held.
    template <typename Done>
    bool wait_until(Done done) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms_);
        while (!done(lines())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The pane's terminal device ("/dev/pts/N"), for a look at its mode from outside.
    std::string tty();

    // Keys by tmux's names ("a", "C-c", "Up", "Escape").
    void send_keys(const std::vector<std::string> &keys);
    // Bytes given in hexadecimal ("c3", "a9"), sent as they are.
    void send_bytes(const std::vector<std::string> &hex);

  private:
    ProcessResult run(std::vector<std::string> args);

    std::string tmux_;
    std::string socket_;
    int deadline_ms_;
    bool started_ = false;
};

}  // namespace testsupport
