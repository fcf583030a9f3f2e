// corvell-sim: a simulated development board for people and tests. It plays a boot ROM in
// serial download mode (and after the start command the stress-test image) on a
// pseudo-terminal that appears as a serial port, or as an emulated USB device, and can run
// a command against it, e.g. corvell itself. On Linux it can also be a real USB device
// through the kernel's gadget support (a single-board computer in gadget mode, or
// dummy_hcd for a host on the same machine).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/options.h"
#include "sim/pty_transport.h"
#include "sim/record.h"
#if CORVELL_SIM_HAS_USB
#include "sim/usb/usb_board.h"
#endif
#if CORVELL_SIM_HAS_GADGET
#include "sim/gadget/gadget_transport.h"
#endif

namespace {

bool write_samples(const sim::Options &options) {
    const TARGET_TYPE kind = options.board.kind;
    const TARGET_PROFILE *profile = target_profile(kind);
    const std::string dir = options.samples_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::vector<uint8_t> image = sim::make_sample_image(kind, options.image_size);
    const std::string image_path = dir + "/" + profile->image_file;
    // Named after the -t value the script is for: an older kind's own, else the family's.
    const std::string script_name =
        std::string(target_profile(is_older_target(kind) ? kind : TARGET_KELV)->option_name) +
        "_ddr.inc";
    const std::string script_path = dir + "/" + script_name;
    std::ofstream image_out(image_path, std::ios::binary | std::ios::trunc);
    image_out.write(reinterpret_cast<const char *>(image.data()),
                    static_cast<std::streamsize>(image.size()));
    std::ofstream script_out(script_path, std::ios::binary | std::ios::trunc);
    script_out << sim::make_sample_script(kind);
    if (!image_out || !script_out) {
        std::fprintf(stderr, "corvell-sim: cannot write the samples into %s\n", dir.c_str());
        return false;
    }
    std::fprintf(stderr, "corvell-sim: wrote %s and %s\n", image_path.c_str(), script_path.c_str());
    return true;
}

// volatile sig_atomic_t is the type that a signal handler may write and the normal flow may read.
// The handlers set these flags and run_child() clears them once it has acted; the loops that wait
// for Ctrl-C only read g_stop.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_timed_out = 0;

void on_stop_signal(int) {
    g_stop = 1;
}
void on_alarm(int) {
    g_timed_out = 1;
}
#if CORVELL_SIM_HAS_GADGET
// A signal handler gets no object to work on, which is why the request goes through a static
// function of the transport.
void on_idle_report_signal(int) {
    sim::gadget::GadgetTransport::request_idle_report();
}
#endif

// Runs `command` as a child with `environment` added; returns its exit status (128 + the
// signal when a signal ended it), or 127 when it could not be started. While it runs, the
// interrupt and termination signals are passed on to it rather than ending the board; after
// `timeout_s` seconds (0: never) it is killed.
int run_child(const std::vector<std::string> &command, const std::vector<std::string> &environment,
              int timeout_s) {
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("corvell-sim: fork");
        return 127;
    }
    if (pid == 0) {
        for (const std::string &entry : environment) {
            // putenv keeps the pointer instead of copying the text. The strings belong to
            // `environment`, which lives in the child until exec replaces it, and the parent's own
            // environment is not touched.
            putenv(const_cast<char *>(entry.c_str()));
        }
        // Until exec the child would otherwise still have the simulator's handlers, and a stop
        // signal in that short time would only set a flag in the child's copy of g_stop.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        std::vector<char *> argv;
        for (const std::string &a : command)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The other entries point into
        // `command`, so that vector must not change before the call.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "corvell-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers the child
        // inherited from the simulator, which exit would run and flush a second time; 127 is the
        // shell's status for a command that was not found.
        _exit(127);
    }
    if (timeout_s > 0) {
        // The zeroed flags leave out SA_RESTART, so SIGALRM interrupts waitpid with EINTR and the
        // loop below gets to see g_timed_out. The handler has to be in place before alarm(), since
        // SIGALRM ends a process by default.
        struct sigaction action = {};
        action.sa_handler = on_alarm;
        sigaction(SIGALRM, &action, nullptr);
        alarm(static_cast<unsigned>(timeout_s));
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, 0);
        if (done == pid)
            break;
        // EINTR means that a signal arrived and the flags need a look; any other error means there
        // is nothing left to wait for.
        if (done < 0 && errno != EINTR)
            return 127;
        // The flag is cleared after it is passed on, so a second Ctrl-C is sent again. The loop
        // goes on waiting, because the command may take its time to finish or ignore the request.
        if (g_stop) {
            kill(pid, SIGTERM);
            g_stop = 0;
        }
        // SIGKILL cannot be caught, so the next waitpid gets the command's end and a command out
        // of time reports 128 + 9 = 137.
        if (g_timed_out) {
            std::fprintf(stderr, "corvell-sim: the command did not end in time; killing it\n");
            kill(pid, SIGKILL);
            g_timed_out = 0;
        }
    }
    // Cancels an alarm that is still pending when the command ended early, so that it does not
    // interrupt the work that follows.
    alarm(0);
    // An exit with 3 gives 3, and an end by SIGTERM (15) gives 143, as a shell would report them.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 127;
}

int run_serial(const sim::Options &options, sim::Board &board) {
    std::string dir = options.port_dir;
    bool own_dir = false;
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvell-ports-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("corvell-sim: mkdtemp");
            return 1;
        }
        dir = pattern;
        own_dir = true;
    }
    sim::PtyTransport transport(&board, dir, options.port);
    transport.set_baud(options.baud);
    std::string error;
    if (!transport.start(&error)) {
        std::fprintf(stderr, "corvell-sim: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (options.command.empty()) {
        std::fprintf(stderr,
                     "corvell-sim: board on %s; run corvell with CORVELL_PORT_DIR=%s "
                     "(Ctrl-C ends the board)\n",
                     options.port.c_str(), dir.c_str());
        while (!g_stop)
            pause();
    } else {
        status = run_child(options.command, {"CORVELL_PORT_DIR=" + dir}, options.timeout_s);
    }
    transport.stop();
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return status;
}

#if CORVELL_SIM_HAS_GADGET
// How long a gadget's command waits for the host to configure the device.
constexpr int GADGET_CONFIGURE_WAIT_MS = 20000;

// The board as a real USB device until the command ends or, without one, until a signal.
int run_gadget(const sim::Options &options, sim::Board &board, sim::RecordFile *record) {
    sim::gadget::GadgetOptions gadget_options;
    gadget_options.udc = options.udc;
    gadget_options.hid_out_endpoint = options.hid_out_endpoint;
    gadget_options.out_fillers = options.out_fillers;
    gadget_options.in_fillers = options.in_fillers;
    gadget_options.replug_delay_ms = options.replug_delay_ms;
    sim::gadget::GadgetTransport transport(&board, gadget_options);
    struct sigaction idle_report = {};
    idle_report.sa_handler = on_idle_report_signal;
    idle_report.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &idle_report, nullptr);
    std::string error;
    if (!transport.start(&error)) {
        std::fprintf(stderr, "corvell-sim: cannot appear as a USB gadget: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (options.command.empty()) {
        std::fprintf(stderr,
                     "corvell-sim: %s board on the USB device controller %s "
                     "(Ctrl-C ends the board)\n",
                     sim::kind_name(options.board.kind), transport.udc().c_str());
        while (!g_stop)
            pause();
    } else {
        // The command is a host program that looks for the board: it starts once the host
        // has taken the device, as it would find a board plugged in a while before.
        if (!transport.wait_configured(GADGET_CONFIGURE_WAIT_MS)) {
            std::fprintf(stderr,
                         "corvell-sim: the host has not configured the device on %s within "
                         "%d s; starting the command anyway\n",
                         transport.udc().c_str(), GADGET_CONFIGURE_WAIT_MS / 1000);
        }
        status = run_child(options.command, {}, options.timeout_s);
    }
    transport.stop();
    record->plugs = transport.plugs();
    record->unplugs = transport.unplugs();
    return status;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    sim::Options options;
    std::string message;
    switch (
        sim::parse_options(std::vector<std::string>(argv + 1, argv + argc), &options, &message)) {
        case sim::ParseOutcome::help:
            std::fputs(message.c_str(), stdout);
            return 0;
        case sim::ParseOutcome::refused:
            std::fputs(message.c_str(), stderr);
            return 2;
        case sim::ParseOutcome::run:
            break;
    }
    if (!options.samples_dir.empty()) {
        if (!write_samples(options)) {
            return 1;
        }
        if (options.command.empty()) {
            return 0;
        }
    }
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    int status = 0;
    sim::RecordFile record;
    if (options.gadget) {
#if CORVELL_SIM_HAS_GADGET
        sim::Board board(options.board);
        status = run_gadget(options, board, &record);
        record.record = board.record();
        record.phase = board.phase();
#else
        std::fprintf(stderr, "corvell-sim: this build has no USB gadget support (Linux only)\n");
        return 2;
#endif
    } else if (options.usb) {
        if (options.command.empty()) {
            std::fprintf(stderr, "corvell-sim: a USB board needs a command to run (see --help)\n");
            return 2;
        }
#if CORVELL_SIM_HAS_USB
        // The emulated bus needs umockdev's preload: the program starts again under it.
        sim::usb::reexec_under_preload(argv);
        sim::usb::UsbBoardOptions usb_options;
        usb_options.record_path = options.record_file;
        usb_options.hid_out_endpoint = options.hid_out_endpoint;
        usb_options.plug_delay_ms = options.plug_delay_ms;
        usb_options.replug_delay_ms = options.replug_delay_ms;
        usb_options.unusable = options.usb_unusable;
        usb_options.child_timeout_s = options.timeout_s;
        if (!options.usb_speed.empty()) {
            usb_options.pace = options.usb_speed == "full" ? sim::usb::full_speed_pace()
                                                           : sim::usb::high_speed_pace();
        }
        usb_options.pace.round_trip = std::chrono::milliseconds(options.usb_round_trip_ms);
        usb_options.pace.bulk_in_packet = options.usb_in_packet;
        usb_options.boards = options.boards;
        status = sim::usb::run_usb_board(options.board, options.command, usb_options);
        return status;
#else
        std::fprintf(stderr, "corvell-sim: this build has no USB emulation\n");
        return 2;
#endif
    } else {
        sim::Board board(options.board);
        status = run_serial(options, board);
        record.record = board.record();
        record.phase = board.phase();
    }
    if (!options.record_file.empty() && !sim::write_record_file(options.record_file, record)) {
        std::fprintf(stderr, "corvell-sim: cannot write %s\n", options.record_file.c_str());
        return status == 0 ? 1 : status;
    }
    return status;
}
