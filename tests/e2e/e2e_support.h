// Helpers for the end-to-end runs: the built corvell under corvell-sim (or against a board
// of the test's own) as a live child whose standard input the test writes while it reads
// standard output as it comes; the command lines that keep corvell's standard error apart
// from the simulator's notes; the image a board should receive; and a pseudo-terminal whose
// port another process can lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/record.h"
#include "support/text_lines.h"

namespace e2e {

// A running child with its three standard streams on pipes. The child gets a process group
// of its own, which the destructor kills if it is still running.
class LiveProcess {
  public:
    LiveProcess(const std::string &program, const std::vector<std::string> &args,
                const std::string &working_dir, const std::vector<std::string> &environment = {});
    ~LiveProcess();
    LiveProcess(const LiveProcess &) = delete;
    LiveProcess &operator=(const LiveProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes `bytes` to the child's standard input (all of them, or false).
    bool send(const std::string &bytes);
    void close_input();

    // Collects output until `done(stdout so far)` holds or `timeout_ms` has passed; true
    // when it held.
    bool wait_stdout(const std::function<bool(const std::string &)> &done, int timeout_ms);
    // Collects output until the child has ended and closed its pipes; its exit status
    // (0..255), 128 + n when signal n ended it, or -1 when it did not end in time.
    int wait_exit(int timeout_ms);

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

  private:
    // Reads what is there, waiting up to `timeout_ms` for something; false when both
    // pipes are closed.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

// What to run: corvell-sim playing `sim_args`, with corvell as its child taking
// `corvell_args`. corvell's standard error goes to `corvell_err_file` and its process id
// to `pid_file` (when not empty), so that corvell-sim's own notes on standard error stay
// apart and the test can signal corvell itself.
std::vector<std::string> sim_command(const std::vector<std::string> &sim_args,
                                     const std::vector<std::string> &corvell_args,
                                     const std::string &corvell_err_file,
                                     const std::string &pid_file = "");

// What a board run of corvell-sim left in its --record file.
using BoardRun = sim::RecordFile;

// The command line that runs `program` with `args` as an unprivileged user (nobody) when
// the tests run as root, through setpriv; unchanged otherwise (the tests' own user is
// unprivileged already). As root, the built corvell and corvell-sim, as `program` or
// among `args`, are replaced by copies that user can run when the build is out of its
// reach (under a folder of mode 0700). Empty when it is needed but setpriv is missing or
// a copy cannot be made.
std::vector<std::string> unprivileged(const std::string &program,
                                      const std::vector<std::string> &args);

// True when this corvell-sim can play a USB board. When it cannot, the calling test fails
// with the simulator's own words (the tests are configured only where umockdev is).
bool sim_has_usb();

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
std::vector<uint8_t> read_bytes(const std::string &path);

// The lines of a program's output; the e2e tests compare them with LineFeed::dropped.
using testsupport::LineFeed;
using testsupport::lines_of;

// Empty when equal, else where and how they differ first.
std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want);

struct Node {
    uint32_t address;
    uint32_t value;
};

// A DDR script holding `nodes` as setmem lines, written in assorted accepted forms
// (comments, tabs, CR LF, mixed-case digits), so that the run goes through the parser.
// Its fourth line is the keyword in capitals, which is ignored with a warning.
std::string script_text(const std::vector<Node> &nodes);

// That warning, which a run prints while it reads the script: right after the link's open
// line.
extern const char *const kScriptTextWarning;

// Standard output of a run of script_text()'s script: each of `lines` with its line feed,
// the script's warning right after the first (the link's open line).
std::string transcript_with_script_warning(const std::vector<std::string> &lines);

// The line that starts the console.
inline const std::string kConsoleLine = "Running BOOT DEBUG., press \"ESC\" key to exit.\n";

// The lines of a download that went well, up to the start.
inline const std::vector<std::string> kDownloaded = {"TAV_TYPE: DEVELOP", "Image loading...",
                                                     "download Image to IRAM OK", ""};

// `a` followed by `b`.
inline std::vector<std::string> concat(std::vector<std::string> a,
                                       const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

enum class OlderKind { kelb, kela };

// The image an older board must receive: `image` with its DCD area holding `nodes` in
// order, then the filler, and the USB valid flag in its slot on a USB run.
std::vector<uint8_t> patched_image(OlderKind kind, std::vector<uint8_t> image,
                                   const std::vector<Node> &nodes, bool usb);

// The text the simulated stress-test image prints first, for the DDR settings it found.
// `usb_flag`: -1 for the later family (settings written by the ROM), else 0 or 1.
std::string sim_banner(const std::string &kind_name, uint32_t load_address,
                       const std::vector<Node> &settings, int usb_flag);

// A 16-byte command packet in hexadecimal, as the record holds it.
std::string packet_hex(uint16_t type, uint32_t address, uint8_t format, uint32_t count,
                       uint32_t data, uint8_t file_type);
std::vector<std::string> commands_hex(const sim::BoardRecord &record);

// A pseudo-terminal of the test's own, and optionally a child process that opens its slave
// and takes the serial lock on it until the object ends.
class TestTerminal {
  public:
    TestTerminal();
    ~TestTerminal();
    TestTerminal(const TestTerminal &) = delete;
    TestTerminal &operator=(const TestTerminal &) = delete;

    // The slave's path; empty when no pseudo-terminal could be had.
    const std::string &slave() const { return slave_; }

    // Starts the holder under the process name `name`; its pid once it holds the lock, or -1.
    pid_t lock(const std::string &name = "lockholder");

  private:
    int master_ = -1;
    std::string slave_;
    pid_t holder_ = -1;
};

}  // namespace e2e
