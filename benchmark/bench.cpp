// corvell-bench: runs corvell and the reference program corvell-ref against corvell-sim,
// several times each on every link, and prints a table of medians with their ranges.
//
//   corvell-bench BUILD_DIR [--quick] [--runs N] [--jobs N] [--idle-s N] [--only TEXT]
//
// Each run starts corvell-sim with the program as its child, the program's standard input
// on a pseudo-terminal held here (keys are written to it) and its standard output on a
// pipe read here. What a run measures:
//   download     the board's own clock from the file command to the file's last byte
//   start        spawn to the console line, less the fixed waits (1 s + 3 s, and the
//                first 100 ms reopen pause over HID)
//   throughput   a key asks the started image for a burst of text: the key written to the
//                burst's last byte read here
//   key to wire  a key written to the pseudo-terminal to its arrival at the board, by the
//                board's record (both on the system's monotonic clock)
//   idle CPU     user and system time of all the program's threads while the board is
//                quiet, from /proc/PID/task/*/schedstat (nanoseconds)
//   peak RSS     VmHWM of the program just before ESC
//   four boards  four programs at once, each with -usb-path (the reference with its bus
//                path argument) on one emulated bus: the slowest board's download
//   long console ten minutes of the board's text at 115200 baud: the program's processor
//                time over them and its resident size (VmRSS) before and after
//
// --quick makes 3 runs instead of 5, of one image size a pace besides the 64 MiB one, with
// 2 s of idle measurement instead of 20, and leaves out the long console: about three
// minutes. The full run takes about a quarter of an hour. --only TEXT runs only the figures
// whose names hold TEXT, and with them every figure of the same runs (a console run makes
// all five of its link's, a high-speed USB bulk download its peak RSS). A SIGINT or
// SIGTERM ends every process the bench started (each run is a process group of its own)
// and removes the runs' scratch folders before the bench ends.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/record.h"

namespace {

namespace fs = std::filesystem;

struct Paths {
    std::string corvell, sim, ref;
};
Paths g_paths;
int g_idle_s = 20;

enum class Program { tool, ref };
enum class Link { serial, usb, hid };

const char *link_name(Link link) {
    return link == Link::serial ? "serial" : link == Link::usb ? "USB bulk" : "HID";
}

const char *const CONSOLE_LINE = "Running BOOT DEBUG., press \"ESC\" key to exit.\n";
const char *const BANNER_END = "every key comes back\n";
constexpr int KEYS = 40;

// The script's one register, which corvell reads from its script and corvell-ref takes
// as arguments.
const char *const KELB_REGISTER[] = {"0x53FD4000", "0x00000011"};
const char *const KELV_REGISTER[] = {"0x020E0000", "0x00000001"};

// The long console: ten minutes of text at 115200 baud (10 bit times a byte).
constexpr int LONG_CONSOLE_S = 600;
constexpr size_t LONG_CONSOLE_BYTES = 115200 / 10 * LONG_CONSOLE_S;

struct Spec {
    Program program;
    Link link;
    std::vector<std::string> pace;  // corvell-sim's pace options
    size_t image_size;
    bool console;  // burst, keys and idle after the console line
    size_t flood = 0;
    int boards = 1;             // more than one: that many programs at once, one per board
    bool long_console = false;  // the flood measured for processor time and memory

    bool operator==(const Spec &) const = default;
};

struct Result {
    bool ok = false;
    std::string error;
    double start_ms = 0;
    double download_ms = 0;
    double throughput_kib_s = 0;
    std::vector<double> key_ms;
    double idle_percent = 0;
    double rss_kib = 0;
    double cpu_s = 0;  // long console
    double rss_start_kib = 0;
    double rss_end_kib = 0;
};

uint64_t now_us() {
    return sim::monotonic_us();
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// CPU time of every thread of `pid` so far, in nanoseconds.
uint64_t cpu_ns(int pid) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_text(task.path().string() + "/schedstat"));
        uint64_t ns = 0;
        in >> ns;
        total += ns;
    }
    return total;
}

double status_kib(int pid, const char *field) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::strtod(line.c_str() + length, nullptr);
        }
    }
    return 0;
}

// ---- what a signal has to end ----

// Every process group a run started and every scratch folder it made, from their start
// until the run has ended and removed them itself.
std::mutex g_live_mutex;
std::set<pid_t> g_live_groups;
std::set<std::string> g_live_dirs;
// Set once a signal is ending the bench: the runs' failures are its doing.
std::atomic<bool> g_ending{false};

void forget_group(pid_t group) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live_groups.erase(group);
}

void keep_dir(const std::string &dir, bool live) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    if (live) {
        g_live_dirs.insert(dir);
    } else {
        g_live_dirs.erase(dir);
    }
}

// Waits for SIGINT or SIGTERM (blocked in every other thread): asks every live run's
// process group to end (corvell-sim passes it on to its program and removes its test
// bed), kills what is left after a few seconds, removes the scratch folders and ends the
// bench with the signal's status. The lock stays held, so no run starts meanwhile.
void end_on_signal(sigset_t signals) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) {
        return;
    }
    g_ending.store(true);
    std::lock_guard<std::mutex> lock(g_live_mutex);
    std::fprintf(stderr, "\ncorvell-bench: %s: ending %zu runs\n", strsignal(signal_number),
                 g_live_groups.size());
    for (pid_t group : g_live_groups) {
        kill(-group, SIGTERM);
    }
    for (int i = 0; i < 60; ++i) {
        bool any = false;
        for (pid_t group : g_live_groups) {
            waitpid(group, nullptr, WNOHANG);
            any = any || kill(-group, 0) == 0;
        }
        if (!any) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t group : g_live_groups) {
        kill(-group, SIGKILL);
        waitpid(group, nullptr, WNOHANG);
    }
    for (const std::string &dir : g_live_dirs) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    _exit(128 + signal_number);
}

// In a forked child: runs `args` (the program's path first) in `dir`, with the signals as
// a program started from a shell has them; ends the child with 127 when that cannot be
// done.
[[noreturn]] void exec_in(const std::string &dir, const std::vector<std::string> &args) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir.c_str()) != 0) {
        _exit(127);
    }
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Forks a child in a process group of its own that the signal cleanup knows from the
// start; `in_child` runs in it and does not return. -1 when no child could be made.
pid_t spawn(const std::function<void()> &in_child) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        in_child();
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);  // as the child does, so that it holds whichever runs first
        g_live_groups.insert(pid);
    }
    return pid;
}

int run_quietly(const std::vector<std::string> &args, const std::string &dir) {
    const pid_t pid = spawn([&] {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        exec_in(dir, args);
    });
    if (pid < 0) {
        return 127;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    forget_group(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class Session {
  public:
    explicit Session(const Spec &spec) : spec_(spec) {}
    ~Session() {
        if (child_ > 0) {
            kill(-child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            forget_group(child_);
        }
        for (int fd : {master_, out_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            keep_dir(dir_, false);
        }
    }

    Result run() {
        Result r;
        if (!prepare(&r.error) || !start(&r.error)) {
            return r;
        }
        if (spec_.boards > 1) {
            return run_boards();
        }
        if (!wait_out(
                [](const std::string &o) { return o.find(CONSOLE_LINE) != std::string::npos; },
                600000)) {
            const size_t tail = out_text_.size() > 300 ? out_text_.size() - 300 : 0;
            r.error = "no console line; it printed: " + out_text_.substr(tail);
            return r;
        }
        const uint64_t console_us = now_us();
        const double fixed_ms = spec_.link == Link::hid ? 4100 : 4000;
        r.start_ms = static_cast<double>(console_us - start_us_) / 1000.0 - fixed_ms;
        pid_ = read_pid();
        std::vector<uint64_t> sent;
        if (spec_.console) {
            if (!wait_out(
                    [](const std::string &o) { return o.find(BANNER_END) != std::string::npos; },
                    60000)) {
                r.error = "no banner";
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            const size_t before = out_text_.size();
            const uint64_t cpu_before = cpu_ns(pid_);
            r.rss_start_kib = status_kib(pid_, "VmRSS:");
            const uint64_t burst_us = now_us();
            sent.push_back(burst_us);
            type("#");
            const int burst_limit_ms = spec_.long_console ? (LONG_CONSOLE_S + 300) * 1000 : 120000;
            if (!wait_out([&](const std::string &o) { return o.size() >= before + spec_.flood; },
                          burst_limit_ms)) {
                r.error = "burst incomplete";
                return r;
            }
            r.throughput_kib_s = static_cast<double>(spec_.flood) / 1024.0 /
                                 (static_cast<double>(last_read_us_ - burst_us) / 1e6);
            if (spec_.long_console) {
                r.cpu_s = static_cast<double>(cpu_ns(pid_) - cpu_before) / 1e9;
                r.rss_end_kib = status_kib(pid_, "VmRSS:");
            } else if (!keys_and_idle(&sent, &r)) {
                return r;
            }
        }
        r.rss_kib = status_kib(pid_, "VmHWM:");
        type("\x1b");
        if (!wait_exit(120000)) {
            r.error = "did not end after ESC";
            return r;
        }
        sim::RecordFile record;
        if (!sim::read_record_file(dir_ + "/record.txt", &record)) {
            r.error = "no record";
            return r;
        }
        r.download_ms =
            static_cast<double>(record.record.file_done_us - record.record.file_command_us) /
            1000.0;
        if (spec_.console && !spec_.long_console) {
            const auto &times = record.record.console_key_times_us;
            if (times.size() != sent.size()) {
                r.error = "keys lost";
                return r;
            }
            for (size_t i = 1; i < times.size(); ++i) {
                r.key_ms.push_back(static_cast<double>(times[i] - sent[i]) / 1000.0);
            }
        }
        r.ok = status_ == 0;
        if (!r.ok) {
            r.error = "exit status " + std::to_string(status_);
        }
        return r;
    }

  private:
    // Keys at varied pauses, then the quiet board's idle time.
    bool keys_and_idle(std::vector<uint64_t> *sent, Result *r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string keys;
        for (int i = 0; i < KEYS; ++i) {
            // A pause between keys, varied so that keys fall at every phase of a read.
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + (i * 7) % 40));
            const std::string key(1, static_cast<char>('a' + i % 26));
            sent->push_back(now_us());
            type(key);
            keys += key;
        }
        if (!wait_out(
                [&](const std::string &o) {
                    return o.size() >= keys.size() &&
                           o.compare(o.size() - keys.size(), keys.size(), keys) == 0;
                },
                60000)) {
            r->error = "keys not echoed";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint64_t cpu_before = cpu_ns(pid_);
        const uint64_t idle_start = now_us();
        std::this_thread::sleep_for(std::chrono::seconds(g_idle_s));
        const uint64_t cpu_after = cpu_ns(pid_);
        r->idle_percent = static_cast<double>(cpu_after - cpu_before) /
                          (static_cast<double>(now_us() - idle_start) * 1000.0) * 100.0;
        return true;
    }

    // The programs of all boards end by themselves; each board's record has its download.
    Result run_boards() {
        Result r;
        if (!wait_exit(600000)) {
            r.error = "the boards' programs did not end";
            return r;
        }
        for (int k = 1; k <= spec_.boards; ++k) {
            sim::RecordFile record;
            if (!sim::read_record_file(dir_ + "/record.txt." + std::to_string(k), &record) ||
                !record.record.greeted) {
                r.error = "board " + std::to_string(k) + " was not brought up";
                return r;
            }
            r.download_ms = std::max(
                r.download_ms,
                static_cast<double>(record.record.file_done_us - record.record.file_command_us) /
                    1000.0);
        }
        r.ok = status_ == 0;
        if (!r.ok) {
            r.error = "exit status " + std::to_string(status_);
        }
        return r;
    }

    bool prepare(std::string *error) {
        std::string pattern = (fs::temp_directory_path() / "corvell-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "mkdtemp";
            return false;
        }
        dir_ = pattern;
        keep_dir(dir_, true);
        const std::string target = spec_.link == Link::hid ? "kelv1" : "kelb";
        if (run_quietly({g_paths.sim, "--target", target, "--samples", dir_, "--image-size",
                         std::to_string(spec_.image_size)},
                        dir_) != 0) {
            *error = "samples";
            return false;
        }
        image_ = "boot--info-test-" + target + ".bin";
        const char *const *reg = spec_.link == Link::hid ? KELV_REGISTER : KELB_REGISTER;
        std::ofstream(dir_ + "/ddr.inc") << "setmem /32 " << reg[0] << " = " << reg[1] << "\n";
        return true;
    }

    // The program's command line for the board at `bus_path` (empty: the only board).
    std::vector<std::string> program_args(const std::string &bus_path) const {
        std::vector<std::string> args;
        if (spec_.program == Program::tool) {
            args.push_back(g_paths.corvell);
            if (spec_.link == Link::hid) {
                args.insert(args.end(), {"-t", "kelv", "-df", "ddr.inc"});
            } else {
                args.insert(args.end(), {"-t", "kelb", "-df", "ddr.inc"});
                if (spec_.link == Link::serial) {
                    args.insert(args.end(), {"-com", "7"});
                } else {
                    args.push_back("-usb");
                }
            }
            if (!bus_path.empty()) {
                args.insert(args.end(), {"-usb-path", bus_path, "-until", "every key comes back"});
            }
        } else {
            const char *const *reg = spec_.link == Link::hid ? KELV_REGISTER : KELB_REGISTER;
            args.push_back(g_paths.ref);
            if (spec_.link == Link::serial) {
                args.insert(args.end(), {"serial", "COM7"});
            } else {
                args.push_back(spec_.link == Link::usb ? "usb" : "hid");
            }
            args.insert(args.end(), {image_, reg[0], reg[1]});
            if (!bus_path.empty()) {
                args.push_back(bus_path);
            }
        }
        return args;
    }

    // A shell line that runs one program per board at once and fails when any of them
    // does. The emulated bus tells each program of a board's return through a socket
    // named after the program's descriptor number, so program k holds 3 (k - 1) more
    // descriptors than the first, which moves its own up.
    std::string boards_script() const {
        std::string script;
        for (int k = 1; k <= spec_.boards; ++k) {
            for (const std::string &a : program_args("1-" + std::to_string(k))) {
                script.append("'").append(a).append("' ");
            }
            script += "</dev/null >/dev/null 2>&1";
            for (int fd = 10; fd < 10 + 3 * (k - 1); ++fd) {
                script.append(" ").append(std::to_string(fd)).append("</dev/null");
            }
            script.append(" &\np").append(std::to_string(k)).append("=$!\n");
        }
        script += "s=0\n";
        for (int k = 1; k <= spec_.boards; ++k) {
            script.append("wait $p").append(std::to_string(k)).append(" || s=1\n");
        }
        return script + "exit $s\n";
    }

    bool start(std::string *error) {
        std::vector<std::string> args = {g_paths.sim, "--target",
                                         spec_.link == Link::hid ? "kelv1" : "kelb", "--record",
                                         dir_ + "/record.txt"};
        if (spec_.link == Link::serial) {
            args.insert(args.end(), {"--port", "COM7", "--port-dir", dir_});
        } else {
            args.push_back("--usb");
        }
        args.insert(args.end(), spec_.pace.begin(), spec_.pace.end());
        if (spec_.flood > 0) {
            args.insert(args.end(), {"--console-flood", std::to_string(spec_.flood)});
        }
        if (spec_.boards > 1) {
            args.insert(args.end(), {"--boards", std::to_string(spec_.boards), "--", "/bin/bash",
                                     "-c", boards_script()});
        } else {
            args.insert(args.end(), {"--", "/bin/sh", "-c",
                                     "echo $$ > '" + dir_ + "/pid'; exec \"$0\" \"$@\""});
            const std::vector<std::string> program = program_args("");
            args.insert(args.end(), program.begin(), program.end());
        }
        int slave = -1;
        int pipe_fds[2];
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0 || pipe(pipe_fds) != 0) {
            *error = "pty";
            return false;
        }
        out_ = pipe_fds[0];
        start_us_ = now_us();
        child_ = spawn([&] {
            const int null = open("/dev/null", O_WRONLY);
            dup2(slave, 0);
            dup2(pipe_fds[1], 1);
            dup2(null, 2);
            for (int fd : {slave, pipe_fds[1], null, master_, out_}) {
                close(fd);
            }
            exec_in(dir_, args);
        });
        close(slave);
        close(pipe_fds[1]);
        return child_ > 0;
    }

    int read_pid() {
        for (int i = 0; i < 100; ++i) {
            const int pid = std::atoi(read_text(dir_ + "/pid").c_str());
            if (pid > 0) {
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void type(const std::string &keys) {
        if (write(master_, keys.data(), keys.size()) < 0) {
            std::perror("corvell-bench: write");
        }
    }

    // Reads standard output until `done` holds; the time of the last read is kept.
    bool wait_out(const std::function<bool(const std::string &)> &done, int timeout_ms) {
        const uint64_t end = now_us() + static_cast<uint64_t>(timeout_ms) * 1000;
        while (!done(out_text_)) {
            const uint64_t now = now_us();
            if (now >= end || out_ < 0) {
                return false;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>((end - now) / 1000) + 1) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                close(out_);
                out_ = -1;
                return done(out_text_);
            }
            last_read_us_ = now_us();
            out_text_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    bool wait_exit(int timeout_ms) {
        wait_out([](const std::string &) { return false; }, timeout_ms);
        for (int i = 0; i < timeout_ms / 10; ++i) {
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == child_) {
                forget_group(child_);
                child_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Spec spec_;
    std::string dir_;
    std::string image_;
    int master_ = -1;
    int out_ = -1;
    pid_t child_ = -1;
    int pid_ = -1;
    int status_ = -1;
    uint64_t start_us_ = 0;
    uint64_t last_read_us_ = 0;
    std::string out_text_;
};

// ---- the schedule and the table ----

struct Job {
    Spec spec;
    std::function<void(Program, const Result &)> take;
};

// Progress is for a person watching: on standard error when it is a terminal.
const bool g_progress = isatty(STDERR_FILENO) == 1;

void run_jobs(std::vector<Job> &jobs, int parallel, const char *what) {
    std::atomic<size_t> next{0};
    std::mutex mutex;
    size_t finished = 0;
    auto worker = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            Session session(jobs[i].spec);
            const Result r = session.run();
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            if (g_ending.load()) {
                break;
            }
            if (!r.ok) {
                std::fprintf(stderr, "\ncorvell-bench: a %s run over %s failed: %s\n",
                             jobs[i].spec.program == Program::tool ? "corvell" : "reference",
                             link_name(jobs[i].spec.link), r.error.c_str());
            } else {
                jobs[i].take(jobs[i].spec.program, r);
            }
            if (g_progress) {
                std::fprintf(stderr, "\rcorvell-bench: %zu of %zu %s done", finished, jobs.size(),
                             what);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
        threads.emplace_back(worker);
    }
    for (auto &t : threads) {
        t.join();
    }
    if (g_progress) {
        std::fprintf(stderr, "\n");
    }
}

std::string load_average() {
    std::istringstream in(read_text("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " / " + five + " / " + fifteen;
}

std::string size_name(size_t size) {
    return size >= 1024 * 1024 ? std::to_string(size / (1024 * 1024)) + " MiB"
                               : std::to_string(size / 1024) + " KiB";
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const double at = p * static_cast<double>(v.size() - 1);
    const size_t low = static_cast<size_t>(at);
    const size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

std::string number(double v) {
    char text[32];
    const double a = std::abs(v);
    std::snprintf(text, sizeof text,
                  a >= 100  ? "%.0f"
                  : a >= 10 ? "%.1f"
                  : a >= 1  ? "%.2f"
                            : "%.3f",
                  v);
    return text;
}

std::string cell(const std::vector<double> &v) {
    if (v.empty()) {
        return "-";
    }
    return number(percentile(v, 0.5)) + " (" + number(*std::min_element(v.begin(), v.end())) + "–" +
           number(*std::max_element(v.begin(), v.end())) + ")";
}

// ---- the figures ----

// How a figure is read off one run's result.
using Measure = double (*)(const Result &);

// What the reference's column holds for a figure.
enum class Counterpart {
    same_runs,  // corvell-ref makes the same runs (with its own arguments), measured alike
    none,       // a figure of corvell alone: the reference's cells are "-"
};

// One row of the table. Rows with equal runs share them: a console run gives all five of
// its link's figures, a high-speed USB bulk download also its peak RSS.
struct FigureRow {
    std::string name;
    std::string unit;
    Spec runs;        // what it runs; each run's program is set when it is scheduled
    Measure measure;  // how it is measured
    Counterpart counterpart = Counterpart::same_runs;
    bool quick = true;  // in a --quick run too
};

double download_ms(const Result &r) {
    return r.download_ms;
}

// Every figure of the bench, in the order of the printed table: a figure is one more row
// here (and, for a new kind of run, what Session measures of it in Result).
std::vector<FigureRow> figure_table() {
    std::vector<FigureRow> rows;
    struct Pace {
        Link link;
        std::vector<std::string> options;
        const char *name;
        bool slow;  // 1 MiB takes over ten seconds
    };
    const std::vector<Pace> paces = {
        {Link::serial, {}, "serial, no pace", false},
        {Link::serial, {"--baud", "115200"}, "serial, 115200 baud", true},
        {Link::usb, {"--usb-speed", "full"}, "USB bulk, full speed", false},
        {Link::usb, {"--usb-speed", "high"}, "USB bulk, high speed", false},
        {Link::hid, {"--usb-speed", "full"}, "HID, full speed", true},
    };
    const Pace &usb_high = paces[3];
    // Every pace at 64 KiB and 1 MiB; a quick run has one of them a pace: 64 KiB where
    // 1 MiB takes over ten seconds, else 1 MiB.
    for (const size_t size : {size_t{64} * 1024, size_t{1024} * 1024}) {
        for (const Pace &pace : paces) {
            rows.push_back({"download " + size_name(size) + ", " + pace.name,
                            "ms",
                            {Program::tool, pace.link, pace.options, size, false},
                            download_ms,
                            Counterpart::same_runs,
                            (size > 65536) != pace.slow});
        }
    }
    constexpr size_t LARGEST = size_t{64} * 1024 * 1024;
    rows.push_back({"download " + size_name(LARGEST) + ", " + usb_high.name,
                    "ms",
                    {Program::tool, Link::usb, usb_high.options, LARGEST, false},
                    download_ms});
    // The high-speed downloads' own runs, quick where they are.
    for (const size_t size : {size_t{64} * 1024, size_t{1024} * 1024, LARGEST}) {
        rows.push_back({"peak RSS, " + size_name(size) + " image, USB bulk",
                        "KiB",
                        {Program::tool, Link::usb, usb_high.options, size, false},
                        [](const Result &r) { return r.rss_kib; },
                        Counterpart::same_runs,
                        size > 65536});
    }
    Spec four{Program::tool, Link::usb, usb_high.options, 1024 * 1024, false};
    four.boards = 4;
    rows.push_back(
        {"download 1 MiB to each of four boards at once, USB bulk, high speed: the slowest", "ms",
         four, download_ms});

    for (const Link link : {Link::serial, Link::usb, Link::hid}) {
        const std::string name = link_name(link);
        // Bursts that last about a second or two on each link: every USB bulk character
        // is a transfer of its own.
        const size_t flood = link == Link::serial ? 1024 * 1024
                             : link == Link::usb  ? 4096
                                                  : 256 * 1024;
        const Spec console{Program::tool, link, {}, 8192, true, flood};
        rows.push_back({"start to console less fixed waits, " + name, "ms", console,
                        [](const Result &r) { return r.start_ms; }});
        rows.push_back({"console output, " + name, "KiB/s", console,
                        [](const Result &r) { return r.throughput_kib_s; }});
        rows.push_back({"key to wire p50, " + name, "ms", console,
                        [](const Result &r) { return percentile(r.key_ms, 0.5); }});
        rows.push_back({"key to wire p99, " + name, "ms", console,
                        [](const Result &r) { return percentile(r.key_ms, 0.99); }});
        rows.push_back({"idle CPU, " + name, "% of a core", console,
                        [](const Result &r) { return r.idle_percent; }});
    }

    const std::string long_name =
        "long console (" + std::to_string(LONG_CONSOLE_S / 60) + " min at 115200 baud), serial";
    Spec long_console{Program::tool, Link::serial, {"--baud", "115200"},
                      8192,          true,         LONG_CONSOLE_BYTES};
    long_console.long_console = true;
    rows.push_back({long_name + ": processor time", "s", long_console,
                    [](const Result &r) { return r.cpu_s; }, Counterpart::same_runs, false});
    rows.push_back({long_name + ": RSS at its start", "KiB", long_console,
                    [](const Result &r) { return r.rss_start_kib; }, Counterpart::same_runs,
                    false});
    rows.push_back({long_name + ": RSS at its end", "KiB", long_console,
                    [](const Result &r) { return r.rss_end_kib; }, Counterpart::same_runs, false});
    return rows;
}

// A row's cells: every run's value of each program.
struct Figure {
    const FigureRow *row;
    std::vector<double> tool, ref;
};

// The rows a run prints: of the rows in the run (all, or the quick ones), those whose runs
// some row named with `only` makes, so that a run's every figure comes with it.
std::vector<Figure> chosen_figures(const std::vector<FigureRow> &table, bool quick,
                                   const std::string &only) {
    std::vector<const FigureRow *> in_run;
    std::vector<Spec> runs;
    for (const FigureRow &row : table) {
        if (quick && !row.quick) {
            continue;
        }
        in_run.push_back(&row);
        if (row.name.find(only) != std::string::npos &&
            std::find(runs.begin(), runs.end(), row.runs) == runs.end()) {
            runs.push_back(row.runs);
        }
    }
    std::vector<Figure> figures;
    for (const FigureRow *row : in_run) {
        if (std::find(runs.begin(), runs.end(), row->runs) != runs.end()) {
            figures.push_back({row, {}, {}});
        }
    }
    return figures;
}
// The figures point into the table: it outlives them.
std::vector<Figure> chosen_figures(std::vector<FigureRow> &&, bool, const std::string &) = delete;

// The jobs that fill `figures`: `runs` runs of each figure's runs with corvell and, where
// the reference has a counterpart, with corvell-ref, alternated; runs shared by figures
// made once. A long console is made once whatever `runs` says.
std::vector<Job> schedule(std::vector<Figure> &figures, int runs, std::mutex &mutex) {
    std::vector<Job> jobs;
    std::vector<bool> scheduled(figures.size(), false);
    for (size_t i = 0; i < figures.size(); ++i) {
        if (scheduled[i]) {
            continue;
        }
        const Spec &spec = figures[i].row->runs;
        std::vector<Figure *> sharing;
        bool reference = false;
        for (size_t k = i; k < figures.size(); ++k) {
            if (figures[k].row->runs == spec) {
                scheduled[k] = true;
                sharing.push_back(&figures[k]);
                reference = reference || figures[k].row->counterpart == Counterpart::same_runs;
            }
        }
        const auto take = [sharing, &mutex](Program program, const Result &result) {
            std::lock_guard<std::mutex> lock(mutex);
            for (Figure *figure : sharing) {
                if (program == Program::tool) {
                    figure->tool.push_back(figure->row->measure(result));
                } else if (figure->row->counterpart == Counterpart::same_runs) {
                    figure->ref.push_back(figure->row->measure(result));
                }
            }
        };
        for (int r = 0; r < (spec.long_console ? 1 : runs); ++r) {
            for (const Program program : {Program::tool, Program::ref}) {
                if (program == Program::ref && !reference) {
                    continue;
                }
                Spec run = spec;
                run.program = program;
                jobs.push_back({run, take});
            }
        }
    }
    return jobs;
}

}  // namespace

int main(int argc, char **argv) {
    const char *const usage =
        "usage: corvell-bench BUILD_DIR [--quick] [--runs N] [--jobs N] [--idle-s N] "
        "[--only TEXT]\n";
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string build = fs::absolute(argv[1]).string();
    g_paths = {build + "/corvell", build + "/corvell-sim", build + "/corvell-ref"};
    bool quick = false;
    int runs = 0;
    int jobs_at_once = 3;
    int idle_s = 0;
    std::string only;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--quick") {
            quick = true;
            continue;
        }
        if (option == "--only" && i + 1 < argc) {
            only = argv[++i];
            continue;
        }
        const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
        if (value < 1 || (option != "--runs" && option != "--jobs" && option != "--idle-s")) {
            std::fprintf(stderr,
                         "corvell-bench: %s needs a number of at least 1 (or is no option)\n%s",
                         option.c_str(), usage);
            return 2;
        }
        (option == "--runs" ? runs : option == "--jobs" ? jobs_at_once : idle_s) = value;
        ++i;
    }
    runs = runs > 0 ? runs : quick ? 3 : 5;
    g_idle_s = idle_s > 0 ? idle_s : quick ? 2 : 20;
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM go to the cleanup thread alone: blocked here, before any other
    // thread exists, so that every thread inherits the mask.
    // Their defaults first: a shell starts a background job with SIGINT ignored, and an
    // ignored signal would never reach the thread.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::thread(end_on_signal, ending).detach();
    const auto began = std::chrono::steady_clock::now();
    const std::string load_at_start = load_average();

    const std::vector<FigureRow> table = figure_table();  // the figures point into it
    std::vector<Figure> figures = chosen_figures(table, quick, only);
    std::mutex figures_mutex;
    std::vector<Job> downloads, consoles, long_consoles;
    for (Job &job : schedule(figures, runs, figures_mutex)) {
        (job.spec.long_console ? long_consoles
         : job.spec.console    ? consoles
                               : downloads)
            .push_back(std::move(job));
    }
    // The long runs first, so that they overlap the many short ones.
    const auto long_run = [](const Job &job) {
        return job.spec.image_size > 1024 * 1024 ||
               (job.spec.image_size > 65536 && job.spec.link != Link::usb) ||
               (job.spec.pace.size() > 1 && job.spec.pace[1] == "115200");
    };
    std::stable_sort(downloads.begin(), downloads.end(),
                     [&](const Job &a, const Job &b) { return long_run(a) > long_run(b); });

    // The long console beside everything else: one run of each program, both at once.
    std::thread long_thread([&] {
        if (!long_consoles.empty()) {
            std::fprintf(stderr, "corvell-bench: %zu long console runs (%d min), beside the rest\n",
                         long_consoles.size(), LONG_CONSOLE_S / 60);
            run_jobs(long_consoles, static_cast<int>(long_consoles.size()), "long console runs");
        }
    });
    std::fprintf(stderr, "corvell-bench: %zu download runs, %d at a time\n", downloads.size(),
                 jobs_at_once);
    run_jobs(downloads, jobs_at_once, "download runs");
    std::fprintf(stderr, "corvell-bench: %zu console runs (%d s idle each), %d at a time\n",
                 consoles.size(), g_idle_s, jobs_at_once);
    run_jobs(consoles, jobs_at_once, "console runs");
    long_thread.join();

    std::printf("| figure | unit | corvell | reference | corvell / reference |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Figure &f : figures) {
        const double a = percentile(f.tool, 0.5);
        const double b = percentile(f.ref, 0.5);
        std::printf("| %s | %s | %s | %s | %s |\n", f.row->name.c_str(), f.row->unit.c_str(),
                    cell(f.tool).c_str(), cell(f.ref).c_str(),
                    b != 0 && !f.tool.empty() ? (number(a / b) + "x").c_str() : "-");
    }
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;
    std::printf(
        "\nEach cell: median (min–max) of %d runs%s; key to wire: the median (min–max) over "
        "the runs of each run's p50 or p99 of %d keys. A 115200 baud line's own time "
        "(10 bits a byte): %s ms for 64 KiB, %s ms for 1 MiB. The reference leaves out what "
        "does not reach the wire: the serial port's lock, the script's parse (it takes the "
        "script's one register as arguments), the HID variant search (it opens kelv1 at "
        "once), the status line. %s run of %s min on %u cores, load average (1 / 5 / 15 min) "
        "%s at its start and %s at its end.\n",
        runs, quick ? "" : " (the long console: one run)", KEYS, number(65536 * 10 / 115.2).c_str(),
        number(1048576 * 10 / 115.2).c_str(), quick ? "A quick" : "A full", number(minutes).c_str(),
        std::thread::hardware_concurrency(), load_at_start.c_str(), load_average().c_str());
    return 0;
}
