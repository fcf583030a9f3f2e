/*
 * Starts programs on pipes, builds their command lines, and works out the bytes and text that a
 * run is expected to give. A command made by sim_command can go through unprivileged, which
 * rewrites program paths, before a LiveProcess runs it. Output is gathered only while one of the
 * LiveProcess waits is pumping the pipes, so text read before a wait may be incomplete. The
 * expected scripts, images and banners are all derived from the same list of nodes, so a test can
 * feed one list in and compare what comes out.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/process.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0, because poll takes a negative timeout as no limit at all.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Most significant byte first: 0x53FD4000 becomes 53 FD 40 00.
void put_be32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// Least significant byte first: 0x020E0000 becomes 00 00 0E 02.
void put_le32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

std::string hex(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

// Text beyond 159 characters is cut. A format with a single conversion leaves `b` unused, which
// printf allows.
std::string printf_text(const char *format, uint32_t a, uint32_t b = 0) {
    char line[160];
    std::snprintf(line, sizeof line, format, a, b);
    return line;
}

}  // namespace

LiveProcess::LiveProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::string &working_dir,
                         const std::vector<std::string> &environment) {
    pid_ = testsupport::spawn_with_pipes(program, args, working_dir, environment, &in_fd_, &out_fd_,
                                         &err_fd_);
    // A child that has gone must not end the test with SIGPIPE on a key write.
    signal(SIGPIPE, SIG_IGN);
}

// A `status_` below 0 means that wait_exit has not collected the child yet. The negative pid sends
// the kill to the whole process group, so programs the child started go too, and waitpid then
// leaves no zombie.
LiveProcess::~LiveProcess() {
    close_input();
    if (pid_ > 0 && status_ < 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// Writes on after partial writes and gives true only when every byte went in. With the input
// already closed, that holds only for an empty string.
bool LiveProcess::send(const std::string &bytes) {
    size_t done = 0;
    while (in_fd_ >= 0 && done < bytes.size()) {
        const ssize_t w = write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return done == bytes.size();
}

// Setting the descriptor to -1 lets this be called again, as the destructor does.
void LiveProcess::close_input() {
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

// One round of reading from whichever pipes are open. It gives false only when both are closed; a
// timeout gives true as well, so a caller must keep its own deadline.
bool LiveProcess::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0)
        fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0)
        fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
        return false;
    }
    if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) {
        return true;
    }
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0)
            continue;
        char buffer[65536];
        const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        const bool is_out = fds[i].fd == out_fd_;
        if (r > 0) {
            (is_out ? out_ : err_).append(buffer, static_cast<size_t>(r));
        } else {
            // A read of 0 means that every writer has closed the pipe. The descriptor becomes -1
            // and is left out of later rounds.
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
        }
    }
    return true;
}

// `done` sees all standard output since the start, not just what is new, and is asked before the
// first read, so text gathered earlier counts. Standard error is drained along the way, which
// keeps the child from blocking on a full pipe.
bool LiveProcess::wait_stdout(const std::function<bool(const std::string &)> &done,
                              int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(out_)) {
        const int left = ms_left(deadline);
        if (left == 0 || !pump(left)) {
            return done(out_);
        }
    }
    return true;
}

// Gives the exit status, or -1 when the process never started or is still running at the deadline.
// The status is kept, so a later call does not wait for the child again.
int LiveProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status_ < 0) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal is told as shells tell it: SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        const int left = ms_left(deadline);
        if (left == 0) {
            return -1;
        }
        // Short slices of at most 20 ms, so that an exit is noticed soon even when the child
        // prints nothing.
        if (!pump(left < 20 ? left : 20)) {
            // Pipes closed: only the exit is left to come.
            usleep(5000);
        }
    }
    // What is still in the pipes (a grandchild may hold them a moment longer).
    const auto drain_deadline = Clock::now() + std::chrono::milliseconds(2000);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && ms_left(drain_deadline) > 0) {
        pump(ms_left(drain_deadline));
    }
    return status_;
}

// The shell gets corvell's path as $0 and its arguments as "$@", so they need no quoting: {"-t",
// "kelb"} arrives as two arguments. The two file names stand in single quotes inside the script
// and must not hold a single quote themselves.
std::vector<std::string> sim_command(const std::vector<std::string> &sim_args,
                                     const std::vector<std::string> &corvell_args,
                                     const std::string &corvell_err_file,
                                     const std::string &pid_file) {
    std::vector<std::string> args = sim_args;
    std::string wrapper;
    if (!pid_file.empty()) {
        // $$ is the shell's process id, and exec keeps it, so the file ends up naming corvell
        // itself.
        wrapper += "echo $$ > '" + pid_file + "'; ";
    }
    // exec: corvell takes the shell's place, so its exit status and signals are its own.
    wrapper += "exec \"$0\" \"$@\" 2>'" + corvell_err_file + "'";
    args.insert(args.end(), {"--", "/bin/sh", "-c", wrapper, CORVELL_BINARY});
    args.insert(args.end(), corvell_args.begin(), corvell_args.end());
    return args;
}

namespace {

// True when a user who is neither the owner nor in the group may run `path`: every folder
// above it lets others through, and the file lets them read and run it.
bool others_may_run(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
        return false;
    }
    // One folder without search permission makes the file unreachable, whatever the file's own
    // mode. The walk stops before the root folder.
    for (std::filesystem::path dir = std::filesystem::path(path).parent_path();
         !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
    }
    return true;
}

// Copies of the built programs for the unprivileged runs, in a folder of this test
// program's own under the temporary folder, for a build the other user cannot reach (a
// checkout under root's home, mode 0700). Removed when the test program ends.
class ReachableCopies {
  public:
    ~ReachableCopies() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // `program` itself when the other user can run it there; else its copy (empty when
    // the copy cannot be made).
    std::string of(const std::string &program) {
        // Held over the whole call, so two threads cannot each make a folder or write the same
        // copy at once.
        std::lock_guard<std::mutex> lock(mutex_);
        if (others_may_run(program)) {
            return program;
        }
        if (dir_.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "corvell-e2e-programs-XXXXXX");
            // mkdtemp fills in the X's in place and makes the folder with mode 0700, so it must be
            // opened up before another user can pass through it.
            if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
                return "";
            }
            dir_ = pattern;
        }
        const std::filesystem::path copy =
            std::filesystem::path(dir_) / std::filesystem::path(program).filename();
        std::error_code error;
        // The folder is kept between calls, so a later call for the same program finds its earlier
        // copy and writes over it.
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                                   error);
        if (error || chmod(copy.c_str(), 0755) != 0) {
            return "";
        }
        return copy;
    }

  private:
    std::mutex mutex_;
    std::string dir_;
};

ReachableCopies g_reachable_copies;

}  // namespace

// Gives the command unchanged unless the tests run as root. An empty result means that privileges
// could not be dropped or a program not made reachable, so a caller must check for it before
// running anything.
std::vector<std::string> unprivileged(const std::string &program,
                                      const std::vector<std::string> &args) {
    std::vector<std::string> command;
    std::vector<std::string> rest = args;
    std::string runnable = program;
    if (geteuid() == 0) {
        const char *setpriv = "/usr/bin/setpriv";
        if (access(setpriv, X_OK) != 0) {
            return {};
        }
        // The supplementary groups are cleared as well, since a new user and group id alone would
        // leave root's in force.
        command = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        // The built programs, wherever the command names them (corvell-sim's command runs
        // corvell), from where the unprivileged user can run them.
        for (const char *built : {CORVELL_BINARY, CORVELL_SIM_BINARY}) {
            const std::string reachable = g_reachable_copies.of(built);
            if (reachable.empty()) {
                return {};
            }
            if (runnable == built) {
                runnable = reachable;
            }
            for (std::string &arg : rest) {
                // Only an argument that is the whole path is replaced; sim_command passes
                // corvell's path as an argument of its own, so it is found here.
                if (arg == built) {
                    arg = reachable;
                }
            }
        }
    }
    command.push_back(runnable);
    command.insert(command.end(), rest.begin(), rest.end());
    return command;
}

// The probe runs once per test program and its answer is kept, but the expectation is checked on
// each call, so every test that asks is marked as failed when there is no USB.
bool sim_has_usb() {
    static std::once_flag once;
    static bool has = false;
    static std::string why;
    std::call_once(once, [] {
        LiveProcess probe(CORVELL_SIM_BINARY, {"--usb", "--target", "kelb", "--", "/bin/true"}, "");
        // wait_exit must come before err(), because it is what gathers the text. A probe that runs
        // out of time gives -1 and so counts as no USB.
        has = probe.wait_exit(60000) == 0;
        why = probe.err();
    });
    // The tests are configured only where umockdev is, so a board that cannot be emulated
    // is a fault of the run, never a quiet skip.
    EXPECT_TRUE(has) << "corvell-sim cannot play a USB board: " << why;
    return has;
}

// A file that cannot be opened reads as empty, the same as one with nothing in it.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    const std::string text = read_file(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Empty when both are equal. Shared bytes are compared first, so lengths are reported only when
// one is the start of the other. Got {1, 2} for {1, 3} gives "byte 1 is 0x02, expected 0x03".
std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    const size_t common = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < common; ++i) {
        if (got[i] != want[i]) {
            return printf_text("byte %u is 0x%02x, ", static_cast<uint32_t>(i), got[i]) +
                   printf_text("expected 0x%02x", want[i]);
        }
    }
    if (got.size() != want.size()) {
        return printf_text("%u bytes, expected %u", static_cast<uint32_t>(got.size()),
                           static_cast<uint32_t>(want.size()));
    }
    return "";
}

const char *const kScriptTextWarning =
    "Warning: line 4 of the ddr init file is ignored: \"SETMEM\" is not setmem.";

// The warning comes right after the first line, the one for the opened link; an empty list gives
// no warning either.
std::string transcript_with_script_warning(const std::vector<std::string> &lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i] + "\n";
        if (i == 0) {
            text += std::string(kScriptTextWarning) + "\n";
        }
    }
    return text;
}

// Writes the nodes in four spellings in turn, so that a list of four or more takes in every mix of
// spaces, tabs, letter case, notes and line ends.
std::string script_text(const std::vector<Node> &nodes) {
    std::string text = "// DDR settings of an end-to-end run\n\n";
    for (size_t i = 0; i < nodes.size(); ++i) {
        const uint32_t a = nodes[i].address;
        const uint32_t v = nodes[i].value;
        switch (i % 4) {
            case 0:
                text += printf_text("setmem /32 0x%08x = 0x%08x\n", a, v);
                break;
            case 1:
                // Without padding the leading zeros go: 0x020E0000 is written as 0x20e0000.
                text += printf_text("\t  setmem   /32\t0x%x  =  0x%x   // a note\n", a, v);
                break;
            case 2:
                text += printf_text("setmem /32 0X%08X = 0X%X\r\n", a, v);
                break;
            default:
                text += printf_text("setmem\t/32\t0x%08x\t=\t0x%08x// note\n", a, v);
                break;
        }
        if (i == 0) {
            text += "SETMEM /32 0x00000000 = 0x00000000\n";  // not the keyword: ignored, warned
        }
    }
    // The last line without its line feed (a CR LF line keeps both).
    if (text.size() >= 2 && text.back() == '\n' && text[text.size() - 2] != '\r') {
        text.pop_back();
    }
    return text;
}

// Works out what the image should look like once the settings are in its table: 200 entries of 8
// bytes from offset 52 for kelb, 136 entries of 12 bytes from offset 36 for kela.
std::vector<uint8_t> patched_image(OlderKind kind, std::vector<uint8_t> image,
                                   const std::vector<Node> &nodes, bool usb) {
    const bool kelb = kind == OlderKind::kelb;
    const size_t offset = kelb ? 52 : 36;
    const size_t entries = kelb ? 200 : 136;
    const size_t size = kelb ? 8 : 12;
    const size_t flag_slot = kelb ? 192 : 128;
    static const uint8_t kelb_filler[8] = {0xF8, 0x01, 0xDC, 0x00, 0xDE, 0xAD, 0xC0, 0xDE};
    static const uint8_t kela_filler[12] = {0x04, 0x00, 0x00, 0x00, 0x00, 0xDC,
                                            0xFF, 0x1F, 0xDE, 0xC0, 0xAD, 0xDE};
    static const uint8_t kelb_flag[8] = {0xF8, 0x01, 0xDC, 0x10, 0x55, 0xAA, 0x55, 0xAA};
    static const uint8_t kela_flag[12] = {0x04, 0x00, 0x00, 0x00, 0x10, 0xDC,
                                          0xFF, 0x1F, 0xAA, 0x55, 0xAA, 0x55};
    // The whole table must fit, 52 + 200 * 8 = 1652 bytes for kelb and 36 + 136 * 12 = 1668 for
    // kela; a shorter image comes back unchanged.
    if (image.size() < offset + entries * size) {
        return image;
    }
    for (size_t i = 0; i < entries; ++i) {
        uint8_t *entry = image.data() + offset + i * size;
        // Each entry first gets its fixed bytes, then a node goes over them if there is one. A
        // node at the flag's index therefore replaces the flag, and nodes beyond the table are
        // left out.
        const uint8_t *fixed = (usb && i == flag_slot) ? (kelb ? kelb_flag : kela_flag)
                                                       : (kelb ? kelb_filler : kela_filler);
        std::copy(fixed, fixed + size, entry);
        if (i < nodes.size()) {
            if (kelb) {
                put_be32(entry, nodes[i].address);
                put_be32(entry + 4, nodes[i].value);
            } else {
                // A kela entry is three little-endian words, the constant 4 before address and
                // value; a kelb entry is just the two, big-endian.
                put_le32(entry, 4);
                put_le32(entry + 4, nodes[i].address);
                put_le32(entry + 8, nodes[i].value);
            }
        }
    }
    return image;
}

// `usb_flag` has three cases: below 0 the settings are said to come from the ROM and no flag line
// is printed, 0 prints "not set", and above 0 prints "set".
std::string sim_banner(const std::string &kind_name, uint32_t load_address,
                       const std::vector<Node> &settings, int usb_flag) {
    std::string text = "\ncorvell sample stress test for " + kind_name +
                       printf_text(", running at 0x%08x\n", load_address);
    text += printf_text(usb_flag < 0 ? "DDR settings written by the ROM: %u\n"
                                     : "DDR settings from the DCD table: %u\n",
                        static_cast<uint32_t>(settings.size()));
    for (const Node &n : settings) {
        text += printf_text("  0x%08x = 0x%08x\n", n.address, n.value);
    }
    if (usb_flag >= 0) {
        text += usb_flag ? "USB valid flag: set\n" : "USB valid flag: not set\n";
    }
    text += settings.empty() ? "memory test: no DDR settings, skipped\n"
                             : "memory test: data lines ... pass\n"
                               "memory test: address lines ... pass\n";
    text += "echo mode: every key comes back\n";
    return text;
}

// Lays the fields out without gaps in 16 bytes, numbers big-endian: type at 0, address at 2,
// format at 6, count at 7, data at 11 and file type at 15. The result is 32 hex digits.
std::string packet_hex(uint16_t type, uint32_t address, uint8_t format, uint32_t count,
                       uint32_t data, uint8_t file_type) {
    uint8_t p[16];
    p[0] = static_cast<uint8_t>(type >> 8);
    p[1] = static_cast<uint8_t>(type);
    put_be32(p + 2, address);
    p[6] = format;
    put_be32(p + 7, count);
    put_be32(p + 11, data);
    p[15] = file_type;
    return hex(p, sizeof p);
}

// Keeps the order of the record and the spelling of packet_hex, so the two can be compared
// directly.
std::vector<std::string> commands_hex(const sim::BoardRecord &record) {
    std::vector<std::string> out;
    for (const auto &cmd : record.commands) {
        out.push_back(hex(cmd.data(), cmd.size()));
    }
    return out;
}

// `slave_` is set only when every step worked; while it is empty, lock refuses to start.
TestTerminal::TestTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
        slave_ = ptsname(master_);
    }
}

// The holder sleeps in pause and would not end by itself, so it is killed and collected here.
TestTerminal::~TestTerminal() {
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

// Forks a child that opens the terminal, takes an exclusive lock and keeps it until the destructor
// kills it. Gives the child's pid, or -1 when the lock was not obtained. `holder_` has room for
// one child, so call this once per object.
pid_t TestTerminal::lock(const std::string &name) {
    if (slave_.empty()) {
        return -1;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    holder_ = fork();
    if (holder_ == 0) {
        // Linux keeps only the first 15 characters of the name. It is set before the answer is
        // sent, so it is in place when the parent goes on.
        prctl(PR_SET_NAME, name.c_str());
        const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        // A failure is sent as 0 rather than left unsaid, so the parent is not kept waiting.
        const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
        pause();
        // _exit runs no destructors of globals; a normal exit here would remove the program copies
        // that the parent still uses.
        _exit(0);
    }
    // With the parent's own write end closed, a child that dies before answering gives end of
    // file, and the read returns 0 instead of blocking.
    close(ready[1]);
    char ok = 0;
    const bool locked = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    return locked ? holder_ : -1;
}

}  // namespace e2e
