#include "sim/gadget/gadget_transport.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/gadget/configfs_gadget.h"
#include "sim/usb_identity.h"

namespace sim::gadget {

namespace {

constexpr uint8_t BULK_OUT = 0x01;
constexpr uint8_t BULK_IN = 0x82;
// The signal that wakes a thread blocked in a read or write of a gadget file.
constexpr int WAKE_SIGNAL = SIGUSR1;
// Bulk OUT is read a high-speed packet at a time: FunctionFS ends a read only when its
// buffer is full or a short packet came, so a larger read could wait for data the host
// never sends.
constexpr size_t BULK_READ = 512;

void on_wake(int) {}

// Set by request_idle_report, taken by the IN loop.
std::atomic<bool> g_idle_report_wanted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void install_wake_handler() {
    struct sigaction action = {};
    action.sa_handler = on_wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    sigaction(WAKE_SIGNAL, &action, nullptr);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string read_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A thread that can be woken out of a blocking read or write and ended.
class Worker {
  public:
    template <typename F>
    void start(F body) {
        done_.store(false);
        thread_ = std::thread([this, body] {
            body();
            done_.store(true);
        });
    }
    // Asks the body (which watches `stopping`) to end, waking it until it has.
    void join(std::atomic<bool> &stopping) {
        if (!thread_.joinable()) {
            return;
        }
        stopping.store(true);
        while (!done_.load()) {
            pthread_kill(thread_.native_handle(), WAKE_SIGNAL);
            sleep_ms(20);
        }
        thread_.join();
    }

  private:
    std::thread thread_;
    std::atomic<bool> done_{true};
};

// Where the controllers put the bulk endpoints when asked in descriptor order: fillers
// before OUT and before IN so that the real ones land at 0x01 and 0x82.
void default_fillers(const std::string &udc, int *out, int *in) {
    if (udc.rfind("dummy_udc", 0) == 0) {
        // dummy_hcd hands out bulk OUT as ep2, ep7, ep12, ep1 and bulk IN as ep1, ep6,
        // ep11, ep2.
        *out = 3;
        *in = 3;
    } else {
        // Controllers that list their endpoints as ep1in, ep1out, ep2in, ... : OUT takes
        // ep1out, one filler takes ep1in, IN takes ep2in.
        *out = 0;
        *in = 1;
    }
}

void put_le16(std::vector<uint8_t> &out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void put_le32(std::vector<uint8_t> &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// FunctionFS descriptors (full and high speed) of interface 0, vendor class, with
// `out_fillers` bulk OUT, the real bulk OUT, `in_fillers` bulk IN and the real bulk IN.
std::vector<uint8_t> ffs_descriptors(int out_fillers, int in_fillers) {
    const int endpoints = out_fillers + in_fillers + 2;
    std::vector<uint8_t> body;
    for (unsigned packet : {64u, 512u}) {
        body.insert(body.end(), {9, USB_DT_INTERFACE, 0, 0, static_cast<uint8_t>(endpoints),
                                 USB_CLASS_VENDOR_SPEC, 0, 0, 1});
        for (int i = 0; i < endpoints; ++i) {
            const bool in = i > out_fillers;
            // The controller picks the numbers; FunctionFS only needs the declared
            // addresses to differ.
            const uint8_t address = static_cast<uint8_t>((in ? USB_DIR_IN : USB_DIR_OUT) | (i + 1));
            body.insert(body.end(), {7, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK});
            put_le16(body, packet);
            body.push_back(0);
        }
    }
    std::vector<uint8_t> d;
    put_le32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(d, static_cast<uint32_t>(12 + 8 + body.size()));
    put_le32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    put_le32(d, static_cast<uint32_t>(endpoints + 1));  // full-speed descriptor count
    put_le32(d, static_cast<uint32_t>(endpoints + 1));  // high-speed
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// FunctionFS descriptors (full and high speed) of a HID interface with its class
// descriptor and one interrupt IN endpoint: output reports come as SET_REPORT requests on
// endpoint 0.
std::vector<uint8_t> ffs_hid_descriptors(size_t report_descriptor_length, unsigned packet) {
    const std::vector<uint8_t> hid = hid_class_descriptor(report_descriptor_length);
    std::vector<uint8_t> body;
    // Polled as f_hid's endpoints are: every 10 ms at full speed, every 4 microframes at
    // high speed.
    for (const uint8_t interval : {uint8_t{10}, uint8_t{4}}) {
        body.insert(body.end(), {9, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_HID, 0, 0, 1});
        body.insert(body.end(), hid.begin(), hid.end());
        body.insert(body.end(), {7, USB_DT_ENDPOINT, USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT});
        put_le16(body, packet);
        body.push_back(interval);
    }
    std::vector<uint8_t> d;
    put_le32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(d, static_cast<uint32_t>(12 + 8 + body.size()));
    put_le32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    put_le32(d, 3);  // full-speed descriptor count
    put_le32(d, 3);  // high-speed
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

std::vector<uint8_t> ffs_strings(const std::string &interface_name) {
    std::vector<uint8_t> d;
    put_le32(d, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(d, static_cast<uint32_t>(16 + 2 + interface_name.size() + 1));
    put_le32(d, 1);  // strings
    put_le32(d, 1);  // languages
    put_le16(d, 0x0409);
    d.insert(d.end(), interface_name.begin(), interface_name.end());
    d.push_back(0);
    return d;
}

bool write_all(int fd, const uint8_t *data, size_t length) {
    return write(fd, data, length) == static_cast<ssize_t>(length);
}

}  // namespace

struct GadgetTransport::State {
    Board *board;
    GadgetOptions options;
    bool hid;
    ConfigfsGadget gadget;
    std::string name;

    // FunctionFS (bulk).
    std::string ffs_mount;
    bool mounted = false;
    int ep0 = -1;
    int ep_out = -1;
    int ep_in = -1;
    std::atomic<bool> addresses_checked{false};

    // f_hid.
    int hidg = -1;
    size_t report_length = 0;
    // HID without an interrupt OUT endpoint, on FunctionFS: f_hid keeps one SET_REPORT at
    // a time and lets the next overwrite it before it is read, while FunctionFS ends the
    // request's data stage only when the board reads it, as a real ROM takes each report.
    bool hid_ffs = false;
    std::vector<uint8_t> report_descriptor;

    // Guards the binding: the drop-off and return run on in_worker, the end on the
    // caller's thread.
    std::mutex bus_mutex;
    std::atomic<bool> stopping{false};
    std::atomic<bool> out_stopping{false};
    Worker ep0_worker;
    Worker out_worker;  // host to board, for one stay on the bus
    Worker in_worker;   // board to host, and the drop-off and return after the start
    std::atomic<int> plugs{0};
    // FunctionFS's word that the host has configured the device (not with f_hid alone).
    std::atomic<bool> enabled{false};
    std::atomic<int> unplugs{0};
    bool started = false;

    bool setup_bulk(std::string *error);
    bool setup_hid(std::string *error);
    bool mount_ffs(const std::string &function, const std::vector<uint8_t> &descriptors,
                   const std::string &interface_name, std::string *error);
    bool setup_hid_ffs(std::string *error);
    void hid_setup_request(const usb_ctrlrequest &setup);
    bool plug(std::string *error);
    void unplug();
    bool open_hidg(std::string *error);
    void ep0_loop();
    void out_loop();
    void in_loop();
    void check_addresses();
    void teardown();
};

GadgetTransport::GadgetTransport(Board *board, const GadgetOptions &options)
    : state_(std::make_unique<State>()) {
    state_->board = board;
    state_->options = options;
    state_->hid = board->config().link == Link::hid;
    state_->hid_ffs = state_->hid && !options.hid_out_endpoint;
    state_->name = "corvell-sim." + std::to_string(getpid());
}

GadgetTransport::~GadgetTransport() {
    stop();
}

std::string GadgetTransport::udc() const {
    return state_->gadget.udc();
}
bool GadgetTransport::wait_configured(int timeout_ms) const {
    // FunctionFS says so itself; f_hid does not, and the controller's state is the word
    // then (it can still read "configured" from an earlier gadget for a moment).
    const bool ffs = !state_->hid || state_->hid_ffs;
    const std::string state = "/sys/class/udc/" + state_->gadget.udc() + "/state";
    for (int waited = 0;; waited += 20) {
        if (ffs ? state_->enabled.load() : read_line(state) == "configured") {
            return true;
        }
        if (waited >= timeout_ms) {
            return false;
        }
        sleep_ms(20);
    }
}

int GadgetTransport::plugs() const {
    return state_->plugs.load();
}
int GadgetTransport::unplugs() const {
    return state_->unplugs.load();
}

bool GadgetTransport::start(std::string *error) {
    State &s = *state_;
    if (s.started) {
        return true;
    }
    if (geteuid() != 0) {
        *error =
            "a USB gadget needs root (configfs and FunctionFS): run corvell-sim --gadget "
            "as root";
        return false;
    }
    install_wake_handler();
    const bool ok = s.hid_ffs ? s.setup_hid_ffs(error)
                    : s.hid   ? s.setup_hid(error)
                              : s.setup_bulk(error);
    if (!ok || !s.plug(error)) {
        s.stopping.store(true);
        s.ep0_worker.join(s.stopping);
        s.teardown();
        return false;
    }
    s.started = true;
    s.in_worker.start([&s] { s.in_loop(); });
    return true;
}

void GadgetTransport::stop() {
    State &s = *state_;
    if (!s.started) {
        return;
    }
    s.started = false;
    s.stopping.store(true);
    // Off the bus first: transfers in flight end, so the threads come out of them.
    {
        std::lock_guard<std::mutex> lock(s.bus_mutex);
        s.gadget.unbind();
    }
    s.in_worker.join(s.stopping);
    s.out_worker.join(s.out_stopping);
    s.ep0_worker.join(s.stopping);
    s.teardown();
}

// Mounts the FunctionFS instance `function` and gives it its descriptors and strings.
bool GadgetTransport::State::mount_ffs(const std::string &function,
                                       const std::vector<uint8_t> &descriptors,
                                       const std::string &interface_name, std::string *error) {
    std::string pattern = "/tmp/corvell-sim-ffs-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = std::string("cannot make a folder for FunctionFS: ") + std::strerror(errno);
        return false;
    }
    ffs_mount = pattern;
    if (mount(function.c_str(), ffs_mount.c_str(), "functionfs", 0, nullptr) != 0) {
        *error = "cannot mount FunctionFS: " + std::string(std::strerror(errno)) +
                 (errno == ENODEV ? " (the kernel lacks it: load usb_f_fs)" : "");
        return false;
    }
    mounted = true;
    ep0 = open((ffs_mount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0) {
        *error = "cannot open FunctionFS ep0: " + std::string(std::strerror(errno));
        return false;
    }
    const std::vector<uint8_t> strings = ffs_strings(interface_name);
    if (!write_all(ep0, descriptors.data(), descriptors.size()) ||
        !write_all(ep0, strings.data(), strings.size())) {
        *error = "FunctionFS refused the descriptors: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool GadgetTransport::State::setup_bulk(std::string *error) {
    const BoardConfig &config = board->config();
    const std::string instance = name;
    GadgetIdentity identity{usb_vendor_of(config), usb_product_of(config),
                            "corvell board simulator", "boot ROM in serial download mode",
                            "SIM0001"};
    if (!gadget.create(name, identity, "ffs." + instance, {}, options.udc, error)) {
        return false;
    }
    int out_fillers = options.out_fillers;
    int in_fillers = options.in_fillers;
    int known_out = 0, known_in = 0;
    default_fillers(gadget.udc(), &known_out, &known_in);
    if (out_fillers < 0) {
        out_fillers = known_out;
    }
    if (in_fillers < 0) {
        in_fillers = known_in;
    }

    if (!mount_ffs(instance, ffs_descriptors(out_fillers, in_fillers), "boot ROM bulk interface",
                   error)) {
        return false;
    }
    // The endpoint files are numbered from 1 in descriptor order.
    const int out_file = out_fillers + 1;
    const int in_file = out_fillers + in_fillers + 2;
    ep_out = open((ffs_mount + "/ep" + std::to_string(out_file)).c_str(), O_RDWR | O_CLOEXEC);
    ep_in = open((ffs_mount + "/ep" + std::to_string(in_file)).c_str(), O_RDWR | O_CLOEXEC);
    if (ep_out < 0 || ep_in < 0) {
        *error = "cannot open the FunctionFS endpoints: " + std::string(std::strerror(errno));
        return false;
    }
    ep0_worker.start([this] { ep0_loop(); });
    return true;
}

bool GadgetTransport::State::setup_hid(std::string *error) {
    const BoardConfig &config = board->config();
    const unsigned in = config.input_report_length > 1 ? config.input_report_length - 1u : 1u;
    const unsigned out = config.output_report_length > 1 ? config.output_report_length - 1u : 1u;
    const std::vector<uint8_t> descriptor = hid_report_descriptor(in, out);
    // f_hid has one report length for both directions, which is also its endpoints'
    // packet size: the longer report with its identifier byte, and one byte more, so
    // that every report ends in a short packet. A report that fills the packet exactly
    // is followed by a zero-length packet, which the host reads as an empty report.
    report_length = std::max(in, out) + 2u;
    const std::vector<FunctionAttribute> attributes = {
        {"protocol", "0"},
        {"subclass", "0"},
        {"report_length", std::to_string(report_length)},
        {"report_desc", std::string(descriptor.begin(), descriptor.end())},
        {"no_out_endpoint", options.hid_out_endpoint ? "0" : "1"},
    };
    GadgetIdentity identity{usb_vendor_of(config), usb_product_of(config),
                            "corvell board simulator", "boot ROM in serial download mode",
                            "SIM0001"};
    return gadget.create(name, identity, "hid." + name, attributes, options.udc, error);
}

bool GadgetTransport::State::setup_hid_ffs(std::string *error) {
    const BoardConfig &config = board->config();
    const unsigned in = config.input_report_length > 1 ? config.input_report_length - 1u : 1u;
    const unsigned out = config.output_report_length > 1 ? config.output_report_length - 1u : 1u;
    report_descriptor = hid_report_descriptor(in, out);
    // As with f_hid: the longest report with its identifier and one byte more, so that
    // every input report ends in a short packet.
    report_length = std::max(in, out) + 2u;
    GadgetIdentity identity{usb_vendor_of(config), usb_product_of(config),
                            "corvell board simulator", "boot ROM in serial download mode",
                            "SIM0001"};
    if (!gadget.create(name, identity, "ffs." + name, {}, options.udc, error) ||
        !mount_ffs(
            name,
            ffs_hid_descriptors(report_descriptor.size(), static_cast<unsigned>(report_length)),
            "boot ROM HID interface", error)) {
        return false;
    }
    ep_in = open((ffs_mount + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
    if (ep_in < 0) {
        *error = "cannot open the FunctionFS endpoint: " + std::string(std::strerror(errno));
        return false;
    }
    ep0_worker.start([this] { ep0_loop(); });
    return true;
}

// A request to the FunctionFS HID interface: the descriptors, SET_IDLE, and SET_REPORT,
// whose data is read (and so taken from the host) only here. Anything else is stalled.
void GadgetTransport::State::hid_setup_request(const usb_ctrlrequest &setup) {
    const unsigned length = le16toh(setup.wLength);
    const unsigned value = le16toh(setup.wValue);
    const unsigned request = (unsigned{setup.bRequestType} << 8) | setup.bRequest;
    constexpr unsigned GET_INTERFACE_DESCRIPTOR =
        ((USB_DIR_IN | USB_RECIP_INTERFACE) << 8) | USB_REQ_GET_DESCRIPTOR;
    constexpr unsigned CLASS_OUT = (USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE) << 8;
    constexpr uint8_t SET_REPORT = 0x09;
    constexpr uint8_t SET_IDLE = 0x0A;
    std::vector<uint8_t> answer;
    if (request == GET_INTERFACE_DESCRIPTOR && (value >> 8) == 0x22) {
        answer = report_descriptor;
    } else if (request == GET_INTERFACE_DESCRIPTOR && (value >> 8) == 0x21) {
        answer = hid_class_descriptor(report_descriptor.size());
    } else if (request == (CLASS_OUT | SET_IDLE) && length == 0) {
        [[maybe_unused]] ssize_t r = read(ep0, nullptr, 0);  // the status stage
        return;
    } else if (request == (CLASS_OUT | SET_REPORT) && (value >> 8) == 2 && length > 0) {
        std::vector<uint8_t> report(length);
        const ssize_t n = read(ep0, report.data(), report.size());
        if (n > 0) {
            board->host_report(report.data(), static_cast<size_t>(n));
        }
        return;
    } else {
        // A stall: a transfer in the other direction than the request's data stage.
        if (setup.bRequestType & USB_DIR_IN) {
            [[maybe_unused]] ssize_t r = read(ep0, nullptr, 0);
        } else {
            [[maybe_unused]] ssize_t r = write(ep0, nullptr, 0);
        }
        return;
    }
    answer.resize(std::min<size_t>(answer.size(), length));
    [[maybe_unused]] ssize_t r = write(ep0, answer.data(), answer.size());
}

// The character device of the f_hid function, which the kernel makes when it binds.
bool GadgetTransport::State::open_hidg(std::string *error) {
    const std::string dev = read_line(gadget.function_dir() + "/dev");
    std::string node;
    for (int i = 0; i < 100 && hidg < 0; ++i) {
        std::ifstream uevent("/sys/dev/char/" + dev + "/uevent");
        std::string line;
        while (std::getline(uevent, line)) {
            if (line.rfind("DEVNAME=", 0) == 0) {
                node = "/dev/" + line.substr(8);
            }
        }
        if (!node.empty()) {
            hidg = open(node.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (hidg < 0) {
            sleep_ms(20);
        }
    }
    if (hidg < 0) {
        *error = "cannot open the HID gadget's device " + (node.empty() ? dev : node) + ": " +
                 std::strerror(errno);
        return false;
    }
    return true;
}

bool GadgetTransport::State::plug(std::string *error) {
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        if (stopping.load()) {
            *error = "the board is ending";
            return false;
        }
        if (!gadget.bind(error)) {
            return false;
        }
    }
    if (hid && !hid_ffs && !open_hidg(error)) {
        std::lock_guard<std::mutex> lock(bus_mutex);
        gadget.unbind();
        return false;
    }
    ++plugs;
    out_stopping.store(false);
    out_worker.start([this] { out_loop(); });
    return true;
}

void GadgetTransport::State::unplug() {
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        gadget.unbind();
    }
    out_worker.join(out_stopping);
    if (hidg >= 0) {
        close(hidg);
        hidg = -1;
    }
    ++unplugs;
}

// Control requests that reach the function are stalled: the boot ROM's bulk interface has
// none. Events are read so that the function keeps working.
void GadgetTransport::State::ep0_loop() {
    while (!stopping.load()) {
        pollfd pfd{ep0, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        usb_functionfs_event events[4];
        const ssize_t n = read(ep0, events, sizeof events);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                sleep_ms(10);
            }
            continue;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            if (events[i].type == FUNCTIONFS_ENABLE) {
                enabled.store(true);
            }
            if (events[i].type == FUNCTIONFS_ENABLE && !hid) {
                check_addresses();
            } else if (events[i].type == FUNCTIONFS_SETUP && hid) {
                hid_setup_request(events[i].u.setup);
            } else if (events[i].type == FUNCTIONFS_SETUP) {
                // A stall: a transfer in the wrong direction of the data stage.
                if (events[i].u.setup.bRequestType & USB_DIR_IN) {
                    [[maybe_unused]] ssize_t r = write(ep0, nullptr, 0);
                } else {
                    [[maybe_unused]] ssize_t r = read(ep0, nullptr, 0);
                }
            }
        }
    }
}

// The host finds the ROM's interface only at OUT 0x01 and IN 0x82; a controller with
// another layout is named here once, with the option that changes it.
void GadgetTransport::State::check_addresses() {
    if (addresses_checked.exchange(true)) {
        return;
    }
    usb_endpoint_descriptor out{}, in{};
    if (ioctl(ep_out, FUNCTIONFS_ENDPOINT_DESC, &out) != 0 ||
        ioctl(ep_in, FUNCTIONFS_ENDPOINT_DESC, &in) != 0) {
        return;
    }
    if (out.bEndpointAddress != BULK_OUT || in.bEndpointAddress != BULK_IN) {
        std::fprintf(stderr,
                     "corvell-sim: the controller %s put the bulk endpoints at OUT 0x%02x and "
                     "IN 0x%02x, not 0x01 and 0x82 where the host looks for them; try other "
                     "counts with --gadget-fillers OUT,IN\n",
                     gadget.udc().c_str(), out.bEndpointAddress, in.bEndpointAddress);
    }
}

void GadgetTransport::State::out_loop() {
    if (hid_ffs) {
        return;  // output reports come on endpoint 0
    }
    std::vector<uint8_t> buffer(hid ? report_length + 64 : BULK_READ);
    const int fd = hid ? hidg : ep_out;
    while (!out_stopping.load()) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (hid) {
                board->host_report(buffer.data(), static_cast<size_t>(n));
            } else {
                board->host_write(buffer.data(), static_cast<size_t>(n));
            }
        } else if (n < 0 && errno != EINTR) {
            // Not configured by the host yet, or just deconfigured.
            sleep_ms(10);
        }
    }
}

void GadgetTransport::State::in_loop() {
    bool dropped = false;
    std::vector<uint8_t> chunk;
    while (!stopping.load()) {
        if (!dropped && board->phase() == Phase::started) {
            // The start is taken: once the host has had every answer (an f_hid write
            // returns before the host reads; POLLOUT says it has read), leave the bus.
            if (hid && !hid_ffs && hidg >= 0) {
                pollfd pfd{hidg, POLLOUT, 0};
                for (int i = 0; i < 50 && poll(&pfd, 1, 100) == 0 && !stopping.load(); ++i) {
                }
            }
            if (!board->wait_output(options.drop_delay_ms)) {
                dropped = true;
                unplug();
                if (board->config().behaviour == Behaviour::no_replug) {
                    continue;
                }
                for (int waited = 0; waited < options.replug_delay_ms && !stopping.load();
                     waited += 50) {
                    sleep_ms(50);
                }
                if (stopping.load()) {
                    break;
                }
                board->replugged();
                std::string error;
                if (!plug(&error)) {
                    std::fprintf(stderr, "corvell-sim: the started image cannot come back: %s\n",
                                 error.c_str());
                }
                continue;
            }
        }
        if (hid && g_idle_report_wanted.exchange(false)) {
            board->send_idle_report();
        }
        if (!board->wait_output(100)) {
            continue;
        }
        // Each answer goes as a transfer of its own, as the ROM sends it: bulk in 4-byte
        // words, HID one input report at a time.
        const bool have = hid ? board->take_report(chunk) : board->take_output(chunk, 4);
        if (!have) {
            continue;
        }
        const int fd = hid && !hid_ffs ? hidg : ep_in;
        while (!stopping.load()) {
            if (write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
                break;
            }
            // Interrupted, or the host has not configured the device (yet).
            sleep_ms(10);
        }
    }
}

void GadgetTransport::request_idle_report() {
    g_idle_report_wanted.store(true);
}

void GadgetTransport::State::teardown() {
    gadget.unbind();
    for (int *fd : {&ep_out, &ep_in, &ep0, &hidg}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (mounted) {
        umount(ffs_mount.c_str());
        mounted = false;
    }
    if (!ffs_mount.empty()) {
        rmdir(ffs_mount.c_str());
        ffs_mount.clear();
    }
    gadget.remove();
}

}  // namespace sim::gadget
