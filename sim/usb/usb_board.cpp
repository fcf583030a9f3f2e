// The board model on an emulated USB device, and the run of a child program beside it.
#include "sim/usb/usb_board.h"

#include <glib-unix.h>
#include <link.h>
#include <linux/usb/ch9.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "sim/usb/usbfs_device.h"
#include "sim/usb_identity.h"
#include "target/target_profile.h"

namespace sim::usb {
namespace {

constexpr int BUS = 1;
constexpr int FIRST_ADDRESS = 5;
constexpr int ADDRESSES_PER_BOARD = 30;
constexpr int MAX_BOARDS = 4;
constexpr uint8_t BULK_OUT = 0x01;
constexpr uint8_t BULK_IN = 0x82;
constexpr uint8_t HID_IN = 0x81;
constexpr uint8_t HID_OUT = 0x01;
constexpr uint8_t HID_DESCRIPTOR = 0x21;
constexpr uint8_t HID_REPORT_DESCRIPTOR = 0x22;
constexpr const char *PRELOAD_LIBRARY = "libumockdev-preload.so.0";
constexpr const char *PRELOADED_MARK = "CORVELL_USB_BOARD_PRELOADED";

void put16(std::vector<uint8_t> &out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Device descriptor, then the configuration with its one interface.
std::vector<uint8_t> descriptors(const BoardConfig &config, bool hid_out_endpoint,
                                 size_t report_descriptor_length, bool high_speed) {
    std::vector<uint8_t> d = {18, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64};
    put16(d, usb_vendor_of(config));
    put16(d, usb_product_of(config));
    d.insert(d.end(), {0x00, 0x01, 1, 2, 3, 1});

    std::vector<uint8_t> body;
    if (config.link == Link::hid) {
        const uint8_t endpoints = hid_out_endpoint ? 2 : 1;
        body = {9, USB_DT_INTERFACE, 0, 0, endpoints, 3, 0, 0, 0};
        const auto hid = hid_class_descriptor(report_descriptor_length);
        body.insert(body.end(), hid.begin(), hid.end());
        body.insert(body.end(), {7, USB_DT_ENDPOINT, HID_IN, USB_ENDPOINT_XFER_INT, 64, 0, 1});
        if (hid_out_endpoint) {
            body.insert(body.end(), {7, USB_DT_ENDPOINT, HID_OUT, USB_ENDPOINT_XFER_INT, 64, 0, 1});
        }
    } else {
        // Bulk packets are 512 bytes at high speed, 64 at full speed.
        const uint8_t low = high_speed ? 0x00 : 0x40;
        const uint8_t high = high_speed ? 0x02 : 0x00;
        // clang-format off
        body = {9, USB_DT_INTERFACE, 0, 0, 2, 0xFF, 0, 0, 0,
                7, USB_DT_ENDPOINT, BULK_OUT, USB_ENDPOINT_XFER_BULK, low, high, 0,
                7, USB_DT_ENDPOINT, BULK_IN, USB_ENDPOINT_XFER_BULK, low, high, 0};
        // clang-format on
    }
    const size_t total = 9 + body.size();
    d.insert(d.end(), {9, USB_DT_CONFIG});
    put16(d, static_cast<unsigned>(total));
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

int copy_out(uint8_t *data, uint16_t room, const std::vector<uint8_t> &what) {
    const size_t n = std::min<size_t>(room, what.size());
    std::memcpy(data, what.data(), n);
    return static_cast<int>(n);
}

std::vector<uint8_t> string_descriptor(const std::string &text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

// The board on the bus: the device it currently is, and the drop-off and return after
// the start command.
class BoardOnBus {
  public:
    // `slot`: which of the boards on the bus this is, from 0; it hangs on port slot + 1.
    BoardOnBus(UMockdevTestbed *testbed, const BoardConfig &config, const UsbBoardOptions &options,
               int slot)
        : testbed_(testbed),
          slot_(slot),
          board_(config),
          options_(options),
          hid_(config.link == Link::hid),
          report_descriptor_(hid_report_descriptor(
              config.input_report_length > 1 ? config.input_report_length - 1u : 1u,
              config.output_report_length > 1 ? config.output_report_length - 1u : 1u)),
          descriptors_(descriptors(config, options.hid_out_endpoint, report_descriptor_.size(),
                                   options.pace.high_speed)) {}

    ~BoardOnBus() {
        // The child has ended: no request can reach a device any more.
        std::vector<std::unique_ptr<UsbfsDevice>> devices;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            devices.swap(devices_);
        }
    }

    void plug() {
        UsbfsDevice *device = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t index = devices_.size();
            // Each board has its own range of addresses; every return takes the next one.
            devices_.push_back(
                std::make_unique<UsbfsDevice>(testbed_, BUS, slot_ + 1,
                                              FIRST_ADDRESS + slot_ * ADDRESSES_PER_BOARD +
                                                  static_cast<int>(index % ADDRESSES_PER_BOARD),
                                              descriptors_, make_handlers(index), options_.pace));
            device = devices_.back().get();
            const std::string late = "access-after-start";
            const bool late_refusal = index > 0 && options_.unusable.rfind(late, 0) == 0;
            device->set_refusal(options_.unusable == "access" || late_refusal
                                    ? UsbfsDevice::Refusal::access
                                : options_.unusable == "claimed" ? UsbfsDevice::Refusal::claimed
                                                                 : UsbfsDevice::Refusal::none);
            if (late_refusal && options_.unusable.size() > late.size()) {
                device->set_access_after_ms(std::stoi(options_.unusable.substr(late.size() + 1)));
            }
            ++plugs_;
        }
        // Outside the lock: the device's handlers take it on umockdev's ioctl thread.
        device->plug();
    }

    void drop() {
        UsbfsDevice *device = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (devices_.empty()) {
                return;
            }
            device = devices_.back().get();
            ++unplugs_;
        }
        device->unplug();
    }

    RecordFile record() {
        RecordFile file;
        file.record = board_.record();
        file.phase = board_.phase();
        std::lock_guard<std::mutex> lock(mutex_);
        file.plugs = plugs_;
        file.unplugs = unplugs_;
        file.file_transfers_in_flight = file_transfers_in_flight_;
        for (const auto &device : devices_) {
            file.in_transfers_in_flight =
                std::max(file.in_transfers_in_flight,
                         static_cast<int>(device->most_in_transfers_in_flight()));
        }
        return file;
    }

    void unplug_all() {
        std::vector<UsbfsDevice *> devices;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &device : devices_) {
                devices.push_back(device.get());
            }
        }
        for (UsbfsDevice *device : devices) {
            device->unplug();
        }
    }

  private:
    UsbfsHandlers make_handlers(size_t index) {
        UsbfsHandlers handlers;
        handlers.control = [this, index](const ControlSetup &setup, uint8_t *data) {
            return control(setup, data, device_at(index));
        };
        handlers.data_out = [this, index](uint8_t endpoint, const uint8_t *data, size_t length) {
            return data_out(endpoint, data, length, device_at(index));
        };
        handlers.data_in_taken = [this, index](uint8_t) {
            check_started(device_at(index));
            check_vanished(device_at(index));
            check_halt(device_at(index));
        };
        handlers.halt_cleared = [this, index](uint8_t endpoint) {
            UsbfsDevice *device = device_at(index);
            if (device != nullptr && endpoint == BULK_IN && board_.config().halt_again) {
                device->halt(BULK_IN);
            }
        };
        return handlers;
    }

    // The handlers run on umockdev's ioctl thread while the device list may grow on the
    // main thread; the list's elements themselves never move.
    UsbfsDevice *device_at(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return index < devices_.size() ? devices_[index].get() : nullptr;
    }

    int control(const ControlSetup &setup, uint8_t *data, UsbfsDevice *device) {
        const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.value & 0xFF);
        switch ((setup.request_type << 8) | setup.request) {
            case (USB_DIR_IN << 8) | USB_REQ_GET_DESCRIPTOR:
                if (type == USB_DT_DEVICE) {
                    return copy_out(
                        data, setup.length,
                        std::vector<uint8_t>(descriptors_.begin(), descriptors_.begin() + 18));
                }
                if (type == USB_DT_CONFIG && index == 0) {
                    return copy_out(
                        data, setup.length,
                        std::vector<uint8_t>(descriptors_.begin() + 18, descriptors_.end()));
                }
                if (type == USB_DT_STRING) {
                    const std::string serial = "SIM000" + std::to_string(slot_ + 1);
                    const char *const strings[] = {nullptr, "corvell board simulator",
                                                   "boot ROM in serial download mode",
                                                   serial.c_str()};
                    if (index == 0) {
                        return copy_out(data, setup.length, {4, USB_DT_STRING, 0x09, 0x04});
                    }
                    if (index < 4) {
                        return copy_out(data, setup.length, string_descriptor(strings[index]));
                    }
                }
                return -EPIPE;
            case (USB_DIR_IN << 8) | USB_REQ_GET_STATUS:
                return copy_out(data, setup.length, {0, 0});
            case ((USB_DIR_IN | USB_RECIP_INTERFACE) << 8) | USB_REQ_GET_DESCRIPTOR:
                if (!hid_ || setup.index != 0) {
                    return -EPIPE;
                }
                if (type == HID_REPORT_DESCRIPTOR) {
                    return copy_out(data, setup.length, report_descriptor_);
                }
                if (type == HID_DESCRIPTOR) {
                    return copy_out(data, setup.length,
                                    hid_class_descriptor(report_descriptor_.size()));
                }
                return -EPIPE;
            case ((USB_TYPE_CLASS | USB_RECIP_INTERFACE) << 8) | 0x09:  // HID SET_REPORT
                if (!hid_ || setup.index != 0 || (setup.value >> 8) != 2 || setup.length == 0) {
                    return -EPIPE;
                }
                note_file_transfers(device);
                board_.host_report(data, setup.length);
                pump(device);
                check_started(device);
                check_vanished(device);
                return setup.length;
            case ((USB_TYPE_CLASS | USB_RECIP_INTERFACE) << 8) | 0x0A:  // HID SET_IDLE
                return hid_ ? 0 : -EPIPE;
            default:
                return -EPIPE;
        }
    }

    // While the file comes in: how many OUT transfers the host has queued now. This
    // transfer is still counted: it has not been handed back yet.
    void note_file_transfers(UsbfsDevice *device) {
        if (device != nullptr && board_.file_pending()) {
            const int queued = static_cast<int>(device->out_transfers_in_flight());
            std::lock_guard<std::mutex> lock(mutex_);
            file_transfers_in_flight_ = std::max(file_transfers_in_flight_, queued);
        }
    }

    // false when the board did not take the data: a bulk board that stopped taking file
    // data leaves the transfer unfinished, as a real one refuses further packets.
    bool data_out(uint8_t endpoint, const uint8_t *data, size_t length, UsbfsDevice *device) {
        bool taken = true;
        if (hid_) {
            if (endpoint == HID_OUT) {
                note_file_transfers(device);
                board_.host_report(data, length);
            }
        } else if (endpoint == BULK_OUT) {
            note_file_transfers(device);
            taken = !board_.stalled();
            if (taken) {
                board_.host_write(data, length);
                taken = !board_.stalled();
            }
        }
        pump(device);
        check_started(device);
        check_vanished(device);
        return taken;
    }

    // Moves what the board has to say into the device's IN queue.
    void pump(UsbfsDevice *device) {
        if (device == nullptr) {
            return;
        }
        std::vector<uint8_t> chunk;
        if (hid_) {
            while (board_.take_report(chunk)) {
                device->queue_in(HID_IN, chunk.data(), chunk.size());
            }
        } else {
            while (board_.take_output(chunk)) {
                device->queue_in(BULK_IN, chunk.data(), chunk.size());
            }
        }
    }

    // Once the start command is taken and its answer (if any) has gone to the host, the
    // device leaves the bus, and comes back later as the started image.
    void check_started(UsbfsDevice *device) {
        if (device == nullptr || board_.phase() != Phase::started || !device->in_queues_empty() ||
            drop_scheduled_.exchange(true)) {
            return;
        }
        g_timeout_add(static_cast<guint>(options_.drop_delay_ms), &BoardOnBus::on_drop, this);
    }

    // A board that has gone away (Behaviour::vanish) leaves the bus for good once the host
    // has taken what it sent.
    void check_vanished(UsbfsDevice *device) {
        if (device == nullptr || !board_.vanished() || !device->in_queues_empty() ||
            vanish_scheduled_.exchange(true)) {
            return;
        }
        g_timeout_add(static_cast<guint>(options_.drop_delay_ms), &BoardOnBus::on_vanish, this);
    }

    // A halt_in board halts its bulk IN endpoint once the host has taken the started
    // image's banner (the first time its IN queue runs dry in the image's phase).
    void check_halt(UsbfsDevice *device) {
        if (device == nullptr || hid_ || board_.config().behaviour != Behaviour::halt_in ||
            board_.phase() != Phase::image || !device->in_queues_empty() ||
            halt_done_.exchange(true)) {
            return;
        }
        device->halt(BULK_IN);
    }

    static gboolean on_vanish(gpointer self) {
        static_cast<BoardOnBus *>(self)->drop();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_drop(gpointer self) {
        auto *bus = static_cast<BoardOnBus *>(self);
        bus->drop();
        if (bus->board_.config().behaviour != Behaviour::no_replug) {
            g_timeout_add(static_cast<guint>(bus->options_.replug_delay_ms), &BoardOnBus::on_return,
                          bus);
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_return(gpointer self) {
        auto *bus = static_cast<BoardOnBus *>(self);
        bus->board_.replugged();
        bus->plug();
        return G_SOURCE_REMOVE;
    }

    UMockdevTestbed *testbed_;
    int slot_;
    Board board_;
    UsbBoardOptions options_;
    bool hid_;
    std::vector<uint8_t> report_descriptor_;
    std::vector<uint8_t> descriptors_;
    std::atomic<bool> drop_scheduled_{false};
    std::atomic<bool> vanish_scheduled_{false};
    std::atomic<bool> halt_done_{false};
    std::mutex mutex_;                                   // guards the fields below
    std::vector<std::unique_ptr<UsbfsDevice>> devices_;  // every device the board has been
    int plugs_ = 0;
    int unplugs_ = 0;
    int file_transfers_in_flight_ = 0;  // see RecordFile
};

// The child's end, and the loop that waits for it.
struct ChildRun {
    GMainLoop *loop = nullptr;
    GPid pid = 0;
    int status = 125;
    guint timeout_source = 0;  // 0 once it has fired (it removes itself then)
};

void child_exited(GPid pid, gint wait_status, gpointer data) {
    auto *run = static_cast<ChildRun *>(data);
    g_spawn_close_pid(pid);
    run->status = WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
                  : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                             : 125;
    g_main_loop_quit(run->loop);
}

gboolean kill_child(gpointer data) {
    auto *run = static_cast<ChildRun *>(data);
    std::fprintf(stderr, "usb board: the program did not end in time; killing it\n");
    kill(run->pid, SIGKILL);
    run->timeout_source = 0;
    return G_SOURCE_REMOVE;
}

// A signal to the board ends the program the way a signal would end it on its own, so
// that it can put the terminal back as it found it.
gboolean on_signal(gpointer data) {
    kill(static_cast<ChildRun *>(data)->pid, SIGTERM);
    return G_SOURCE_CONTINUE;
}

using Boards = std::vector<std::unique_ptr<BoardOnBus>>;

gboolean on_plug(gpointer data) {
    for (auto &bus : *static_cast<Boards *>(data)) {
        bus->plug();
    }
    return G_SOURCE_REMOVE;
}

// The path of AddressSanitizer's runtime when this program was built with it, else empty.
// That runtime has to come first in the list of loaded libraries, before the preload.
std::string address_sanitizer_runtime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            const char *name = info->dlpi_name;
            if (name != nullptr && (std::strstr(name, "/libasan.so") != nullptr ||
                                    std::strstr(name, "/libclang_rt.asan") != nullptr)) {
                *static_cast<std::string *>(data) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

bool under_preload() {
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

}  // namespace

void reexec_under_preload(char **argv) {
    if (std::getenv(PRELOADED_MARK) != nullptr) {
        unsetenv(PRELOADED_MARK);
        unsetenv("UMOCKDEV_DIR");  // a testbed of an outer run would redirect our paths
        return;
    }
    if (under_preload()) {
        unsetenv("UMOCKDEV_DIR");
        return;
    }
    // The preload stays inert in this process until the testbed sets UMOCKDEV_DIR. A
    // sanitizer runtime goes before it, so that a sanitized build (and the sanitized
    // programs it runs) can start under it.
    const char *old = std::getenv("LD_PRELOAD");
    std::string preload = PRELOAD_LIBRARY;
    const std::string runtime = address_sanitizer_runtime();
    if (!runtime.empty()) {
        preload = runtime + ":" + preload;
    }
    if (old != nullptr && *old != '\0') {
        preload += ":";
        preload += old;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(PRELOADED_MARK, "1", 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "usb board: cannot re-execute under the preload: %s\n",
                 std::strerror(errno));
    _exit(125);
}

int run_usb_board(const BoardConfig &config, const std::vector<std::string> &child,
                  const UsbBoardOptions &options) {
    if (child.empty()) {
        std::fprintf(stderr, "usb board: no program to run\n");
        return 125;
    }
    if (!under_preload()) {
        std::fprintf(stderr, "usb board: not running under %s (call reexec_under_preload)\n",
                     PRELOAD_LIBRARY);
        return 125;
    }
    UMockdevTestbed *testbed = umockdev_testbed_new();  // sets UMOCKDEV_DIR for the child
    {
        // Without this socket, ioctls on real device nodes (terminals, for one) keep
        // working in the child instead of being sent to the testbed and refused.
        gchar *root = umockdev_testbed_get_root_dir(testbed);
        gchar *socket = g_build_filename(root, "ioctl", "_default", nullptr);
        unlink(socket);
        g_free(socket);
        // The emulated bus's paths ("1-1") are this testbed's own: the boards' locks of the
        // programs on it go to a folder of its own, apart from the machine's real boards
        // and from other testbeds.
        gchar *locks = g_build_filename(root, "locks", nullptr);
        // Open to every user as /run/lock is, for programs run as another user.
        if ((mkdir(locks, 01777) == 0 && chmod(locks, 01777) == 0) || errno == EEXIST) {
            setenv("CORVELL_LOCK_DIR", locks, 1);
        }
        g_free(locks);
        g_free(root);
    }

    int status = 125;
    {
        Boards boards;
        const int count = std::clamp(options.boards, 1, MAX_BOARDS);
        for (int slot = 0; slot < count; ++slot) {
            boards.push_back(std::make_unique<BoardOnBus>(testbed, config, options, slot));
            if (options.plug_delay_ms <= 0) {
                boards.back()->plug();
            }
        }
        std::vector<gchar *> argv;
        for (const std::string &arg : child) {
            argv.push_back(const_cast<gchar *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ChildRun run;
        GError *error = nullptr;
        if (!g_spawn_async(
                nullptr, argv.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                         G_SPAWN_CHILD_INHERITS_STDIN),
                nullptr, nullptr, &run.pid, &error)) {
            std::fprintf(stderr, "usb board: cannot start %s: %s\n", child[0].c_str(),
                         error != nullptr ? error->message : "?");
            if (error != nullptr) {
                g_error_free(error);
            }
        } else {
            run.loop = g_main_loop_new(nullptr, FALSE);
            g_child_watch_add(run.pid, child_exited, &run);
            // The board's own timers (a plug, drop-off or return still due) carry the bus as
            // their data and are removed with it below.
            if (options.plug_delay_ms > 0) {
                g_timeout_add(static_cast<guint>(options.plug_delay_ms), on_plug, &boards);
            }
            run.timeout_source =
                options.child_timeout_s > 0
                    ? g_timeout_add_seconds(static_cast<guint>(options.child_timeout_s), kill_child,
                                            &run)
                    : 0;
            const guint term = g_unix_signal_add(SIGTERM, on_signal, &run);
            const guint interrupt = g_unix_signal_add(SIGINT, on_signal, &run);
            const guint hangup = g_unix_signal_add(SIGHUP, on_signal, &run);
            g_main_loop_run(run.loop);
            for (guint source : {run.timeout_source, term, interrupt, hangup}) {
                if (source != 0) {
                    g_source_remove(source);
                }
            }
            while (g_source_remove_by_user_data(&boards)) {
            }
            for (auto &bus : boards) {
                while (g_source_remove_by_user_data(bus.get())) {
                }
            }
            g_main_loop_unref(run.loop);
            status = run.status;
        }
        for (size_t k = 0; k < boards.size(); ++k) {
            const std::string path = boards.size() == 1
                                         ? options.record_path
                                         : options.record_path + "." + std::to_string(k + 1);
            if (!options.record_path.empty() &&
                !sim::write_record_file(path, boards[k]->record())) {
                std::fprintf(stderr, "usb board: cannot write %s\n", path.c_str());
            }
        }
        for (auto &bus : boards) {
            bus->unplug_all();
        }
    }
    g_object_unref(testbed);  // removes the testbed's folder
    return status;
}

}  // namespace sim::usb
