// The serial port facility on POSIX termios. Ports are opened non-blocking and every
// transfer waits with poll(), so that the total and interval limits of a read and the total
// limit of a write are kept to the millisecond; running into a limit ends the transfer
// with success and fewer bytes, as the serial link expects.
#include "platform/serial_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/portable/serial_read_deadline.h"
#include "platform/portable/signal_undo.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/lock_owner.h"
#include "platform/posix/net_serial.h"
#include "platform/posix/poll_with_key.h"
#include "platform/posix/precise_wait.h"

namespace platform {

struct SerialPort {
    explicit SerialPort(FileDescriptor descriptor)
        : owner(std::move(descriptor)), fd(owner.get()) {}
    FileDescriptor owner;  // closed with the port
    const int fd;
    SerialTimeouts timeouts{};
    std::string path;                 // the device path that was opened
    bool gone = false;                // the console's wait found the line hung up or failing
    std::vector<pollfd> console_fds;  // the console's wait set, kept between passes
    std::unique_ptr<net::NetSerialPort> net;  // a port reached over TCP (then no fd)
};

namespace {

// errno of the last failing call of this facility on this thread, for serial_last_error().
thread_local int t_last_error = 0;
// Why the last serial_open on this thread failed, for a person; empty after a success.
thread_local std::string t_open_failure;
// What the last serial_open tried instead of a missing CORVELL_PORT_DIR entry.
thread_local std::string t_open_note;

bool fail(int error) {
    t_last_error = error;
    errno = error;
    return false;
}

using Clock = std::chrono::steady_clock;

// What a network port still has queued goes out within this time at the close.
constexpr uint32_t NET_CLOSE_FLUSH_MS = 1000;

// Ceiling of the time left, so that a poll never wakes a fraction of a millisecond early
// and spins.
int poll_timeout(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// "COMn" names the n-th port of the system, counted from 1: /dev/ttyS(n-1).
bool com_device(const char *name, std::string *device) {
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') {
        return false;
    }
    unsigned long number = 0;
    for (const char *p = name + 3; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(*p - '0');
        if (number > 100000) {
            return false;
        }
    }
    if (number == 0) {
        return false;
    }
    *device = "/dev/ttyS" + std::to_string(number - 1);
    return true;
}

// The entry of CORVELL_PORT_DIR named exactly like the port, when there is one.
bool port_dir_entry(const char *name, std::string *path) {
    const char *dir = std::getenv("CORVELL_PORT_DIR");
    if (dir == nullptr || dir[0] == '\0' || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
        return false;
    }
    *path = std::move(candidate);
    return true;
}

speed_t baud_constant(uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

// Other processes that have the character device `rdev` open, from /proc/<pid>/fd. Only
// the processes this user may look at are found.
std::vector<long> processes_holding(dev_t rdev) {
    std::vector<long> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const long self = static_cast<long>(getpid());
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) {
            continue;
        }
        const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent *fd = readdir(fds)) {
            struct stat st;
            if (fd->d_name[0] != '.' && stat((fd_dir + "/" + fd->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
                found.push_back(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// Pseudo-terminal slaves: their other side (a simulator, a terminal program) always holds
// them open, so others holding them is no warning sign.
bool is_pseudo_terminal(dev_t rdev) {
    const unsigned m = major(rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

std::string busy_reason(const std::string &path, int fd) {
    struct stat st;
    const bool known = fd >= 0 ? fstat(fd, &st) == 0 : stat(path.c_str(), &st) == 0;
    if (known) {
        if (const long owner = lock_owner(st); owner > 0) {
            return path + ": busy: locked by " + process_text(owner) + ".";
        }
        const std::vector<long> holders = processes_holding(st.st_rdev);
        if (!holders.empty()) {
            return path + ": busy: opened exclusively by " + process_text(holders.front()) + ".";
        }
    }
    return path + ": busy: another program holds it.";
}

// What to do about a device this user may not open. Joining its group helps only when the
// group may read and write it, and never for root's group (that would hand out root's files).
std::string permission_advice(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "a udev rule can give the port to the dialout group or to the user at the seat "
               "(uaccess).";
    }
    const struct group *group_entry = getgrgid(st.st_gid);
    const std::string group_name =
        group_entry != nullptr ? group_entry->gr_name : std::to_string(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid != 0) {
        return "your user needs the device's group \"" + group_name + "\" (sudo usermod -aG " +
               group_name + " $USER, then log in again).";
    }
    const struct passwd *owner_entry = getpwuid(st.st_uid);
    const std::string owner_name =
        owner_entry != nullptr ? owner_entry->pw_name : std::to_string(st.st_uid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "it belongs to " + owner_name + ":" + group_name + " with mode " + mode +
           ", so joining its group is not the way: a udev rule can give it to the dialout group "
           "(GROUP=\"dialout\", MODE=\"0660\") or to the user at the seat "
           "(TAG+=\"uaccess\"), in a file under /etc/udev/rules.d/.";
}

std::string open_failure_text(const std::string &path, int error, int fd) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return path + ": no such device.";
        case EIO:
            return path + ": no such device (no serial port hardware answers there).";
        case EACCES:
        case EPERM:
            return path + ": permission denied; " + permission_advice(path);
        case EBUSY:
            return busy_reason(path, fd);
        case ENOTTY:
            return path + ": not a terminal, so not a serial port.";
        default:
            return path + ": " + std::strerror(error) + ".";
    }
}

// Records why the open failed (`fd`: the device when it was opened) and fails with
// `error`; the caller's owner closes the device.
std::nullptr_t open_failed(const std::string &path, int error, int fd = -1) {
    t_open_failure = open_failure_text(path, error, fd);
    fail(error);
    return nullptr;
}

}  // namespace

const char *serial_device_prefix() {
    return "";
}

namespace {

// Opens the serial device at `path` exclusively and locked; nullptr after the failure's
// text is kept.
// Async-signal-safe: run from the handler of a signal that ends the process.
void clear_exclusive(int fd) {
    ioctl(fd, TIOCNXCL);
}

SerialHandle open_device(const std::string &path) {
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return open_failed(path, errno);
    }
    if (!isatty(fd.get())) {
        return open_failed(path, errno == 0 ? ENOTTY : errno, fd.get());
    }
    // Serial terminal programs take this lock on a port they use; taking it too keeps two
    // programs off one port (root and a second open from this process included). TIOCEXCL
    // refuses further opens by other users besides. The lock comes first, so that a port
    // found busy is not left exclusive.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return open_failed(path, errno == EWOULDBLOCK ? EBUSY : errno, fd.get());
    }
    if (ioctl(fd.get(), TIOCEXCL) != 0) {
        return open_failed(path, errno, fd.get());
    }
    // A signal that ends the run gives the flag back too.
    signal_undo::add(clear_exclusive, fd.get());
    auto *port = new SerialPort(std::move(fd));
    port->path = path;
    return port;
}

}  // namespace

SerialHandle serial_open(const char *device_name) {
    t_open_failure.clear();
    t_open_note.clear();
    if (device_name == nullptr) {
        fail(EINVAL);
        return nullptr;
    }
    // "tcp://HOST:PORT" and "rfc2217://HOST:PORT" are ports reached over the network.
    if (net::is_network_name(device_name)) {
        int error = 0;
        auto net_port = posix::open_net_serial(device_name, &t_open_failure, &error);
        if (net_port == nullptr) {
            fail(error);
            return nullptr;
        }
        auto *port = new SerialPort(FileDescriptor());
        port->path = device_name;
        port->net = std::move(net_port);
        return port;
    }
    // A name with a slash is a device path ("/dev/ttyUSB0", "/dev/serial/by-id/...").
    std::string path = device_name;
    const bool port_name = std::strchr(device_name, '/') == nullptr;
    const bool from_dir = port_name && port_dir_entry(device_name, &path);
    if (port_name && !from_dir && !com_device(device_name, &path)) {
        t_open_failure = std::string(device_name) + ": names no serial port (COM1, COM2, ...).";
        fail(ENOENT);
        return nullptr;
    }
    // A folder of port entries without this one: the system's port of that number is
    // tried, and said, since the entry was most likely meant; a failure names both.
    const char *dir = std::getenv("CORVELL_PORT_DIR");
    const bool fell_back = port_name && !from_dir && dir != nullptr && dir[0] != '\0';
    const std::string missing =
        fell_back ? std::string("CORVELL_PORT_DIR's folder ") + dir + " has no entry " + device_name
                  : std::string();
    if (fell_back) {
        t_open_note = missing + "; trying " + path + ".";
    }
    SerialHandle port = open_device(path);
    if (port == nullptr && fell_back) {
        t_open_failure += " " + missing + ".";
    }
    return port;
}

std::string serial_open_failure() {
    return t_open_failure;
}

std::string serial_open_note() {
    return t_open_note;
}

std::string serial_sharing_warning(SerialHandle port) {
    struct stat st;
    if (port == nullptr || port->net != nullptr || fstat(port->fd, &st) != 0 ||
        !S_ISCHR(st.st_mode) || is_pseudo_terminal(st.st_rdev)) {
        return "";
    }
    const std::vector<long> holders = processes_holding(st.st_rdev);
    if (holders.empty()) {
        return "";
    }
    std::string names;
    for (const long pid : holders) {
        names += (names.empty() ? "" : ", ") + process_text(pid);
    }
    return port->path + " is open in " + names +
           " too; it may take bytes meant for the board (end it, or stop it using the port).";
}

bool serial_line_gone(SerialHandle port) {
    if (port == nullptr) {
        return false;
    }
    if (port->gone) {
        return true;  // a hung-up line stays hung up
    }
    if (port->net != nullptr) {
        return port->net->line_gone();
    }
    pollfd pfd{port->fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool serial_wait_gone(SerialHandle port, uint32_t timeout_ms) {
    if (port == nullptr) {
        return false;
    }
    if (port->net != nullptr) {
        return port->net->wait_gone(timeout_ms);
    }
    // No events asked for: only a hang-up or an error ends the poll before its time. The
    // wait ends at its deadline, not a poll's slack after it (the fixed waits after the
    // start command are watched through here).
    pollfd pfd{port->fd, 0, 0};
    if (timeout_ms > INT32_MAX) {
        return ::poll(&pfd, 1, -1) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    const int64_t deadline = posix::monotonic_ns() + int64_t{timeout_ms} * posix::NS_PER_MS;
    return posix::poll_until_ns(pfd, deadline) &&
           (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void serial_close(SerialHandle port) {
    if (port == nullptr) {
        return;
    }
    if (port->net != nullptr) {
        port->net->finish(NET_CLOSE_FLUSH_MS);
        delete port;
        return;
    }
    // The exclusive flag belongs to the terminal, not to this descriptor: give it back so
    // that the next program can open the port.
    signal_undo::remove(clear_exclusive, port->fd);
    clear_exclusive(port->fd);
    delete port;
}

bool serial_set_queue_sizes(SerialHandle port, uint32_t, uint32_t) {
    // The terminal driver's queues have fixed sizes; a recommendation has nothing to change.
    return port != nullptr || fail(EBADF);
}

bool serial_set_timeouts(SerialHandle port, const SerialTimeouts &timeouts) {
    if (port == nullptr) {
        return fail(EBADF);
    }
    port->timeouts = timeouts;
    return true;
}

bool serial_set_line(SerialHandle port, uint32_t baud, uint8_t data_bits, SerialParity parity,
                     uint8_t stop_bits) {
    if (port == nullptr) {
        return fail(EBADF);
    }
    if (port->net != nullptr) {
        return port->net->set_line(baud, data_bits, parity, stop_bits) || fail(port->net->error());
    }
    const speed_t speed = baud_constant(baud);
    tcflag_t size = 0;
    switch (data_bits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return fail(EINVAL);
    }
    if (speed == B0 || (stop_bits != 1 && stop_bits != 2)) {
        return fail(EINVAL);
    }
    termios tio;
    if (tcgetattr(port->fd, &tio) != 0) {
        return fail(errno);
    }
    // Raw binary: every byte passes unchanged both ways, no software flow control, no
    // signal or editing characters. CRTSCTS stays as the port had it.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= size | CREAD | CLOCAL;
    if (parity != SerialParity::none) {
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        if (parity == SerialParity::odd) {
            tio.c_cflag |= PARODD;
        }
    }
    if (stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    // One byte satisfies a read; with O_NONBLOCK an empty queue gives EAGAIN and poll()
    // does the waiting.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(port->fd, TCSANOW, &tio) != 0) {
        return fail(errno);
    }
    return true;
}

bool serial_purge(SerialHandle port, uint32_t flags) {
    if (port == nullptr) {
        return fail(EBADF);
    }
    // The abort flags end transfers pending in the background; with blocking transfers on
    // one thread there are none, so only the clear flags do anything.
    if (port->net != nullptr) {
        return port->net->purge(flags) || fail(port->net->error());
    }
    const bool rx = (flags & SERIAL_PURGE_RXCLEAR) != 0;
    const bool tx = (flags & SERIAL_PURGE_TXCLEAR) != 0;
    if (!rx && !tx) {
        return true;
    }
    const int queue = rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH);
    if (tcflush(port->fd, queue) != 0) {
        return fail(errno);
    }
    return true;
}

bool serial_clear_errors(SerialHandle port, uint32_t *error_flags, uint32_t *in_queue) {
    if (error_flags != nullptr) {
        *error_flags = 0;
    }
    if (port == nullptr) {
        return fail(EBADF);
    }
    if (port->net != nullptr) {
        uint32_t count = 0;
        port->net->input_waiting(&count);
        if (in_queue != nullptr) {
            *in_queue = count;
        }
        return true;
    }
    int waiting = 0;
    if (ioctl(port->fd, FIONREAD, &waiting) != 0) {
        return fail(errno);
    }
    if (in_queue != nullptr) {
        *in_queue = waiting < 0 ? 0 : static_cast<uint32_t>(waiting);
    }
    return true;
}

bool serial_output_waiting(SerialHandle port, uint32_t *out_queue) {
    *out_queue = 0;
    if (port == nullptr) {
        return fail(EBADF);
    }
    if (port->net != nullptr) {
        *out_queue = port->net->output_waiting();
        return true;
    }
    int waiting = 0;
    if (ioctl(port->fd, TIOCOUTQ, &waiting) != 0) {
        return fail(errno);
    }
    *out_queue = waiting < 0 ? 0 : static_cast<uint32_t>(waiting);
    return true;
}

bool serial_write(SerialHandle port, const uint8_t *data, uint32_t length, uint32_t *written) {
    uint32_t done = 0;
    if (written != nullptr) {
        *written = 0;
    }
    if (port == nullptr) {
        return fail(EBADF);
    }
    if (port->net != nullptr) {
        return port->net->write(port->timeouts, data, length, written) || fail(port->net->error());
    }
    const SerialTimeouts &t = port->timeouts;
    const uint64_t limit_ms =
        static_cast<uint64_t>(t.write_total_per_byte) * length + t.write_total_constant;
    const bool limited = limit_ms != 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (done < length) {
        const ssize_t n = ::write(port->fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            if (written != nullptr) {
                *written = done;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(errno);
        }
        if (limited && Clock::now() >= deadline) {
            break;
        }
        pollfd pfd{port->fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, limited ? poll_timeout(deadline) : -1);
        if (r < 0 && errno != EINTR) {
            return fail(errno);
        }
        // On POLLERR or POLLHUP the next write reports the error.
    }
    return true;
}

bool serial_read(SerialHandle port, uint8_t *data, uint32_t length, uint32_t *received) {
    uint32_t done = 0;
    if (received != nullptr) {
        *received = 0;
    }
    if (port == nullptr) {
        return fail(EBADF);
    }
    if (port->net != nullptr) {
        return port->net->read(port->timeouts, data, length, received) || fail(port->net->error());
    }
    const SerialTimeouts &t = port->timeouts;
    const uint64_t total_ms =
        static_cast<uint64_t>(t.read_total_per_byte) * length + t.read_total_constant;
    const bool total_limited = total_ms != 0;
    const Clock::time_point total_deadline = Clock::now() + std::chrono::milliseconds(total_ms);
    Clock::time_point last_byte{};
    while (done < length) {
        const ssize_t n = ::read(port->fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            last_byte = Clock::now();
            if (received != nullptr) {
                *received = done;
            }
            continue;
        }
        if (n == 0) {
            // No byte: either the line was hung up (end of file) or the terminal was left
            // with a zero minimum count by someone else and simply has nothing yet.
            pollfd pfd{port->fd, POLLIN, 0};
            if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) {
                return fail(EIO);
            }
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(errno);
        }
        // Nothing waits: sleep until a byte comes or the nearer limit runs out.
        Clock::time_point deadline;
        const bool limited = serial_timeouts::next_byte_deadline(
            total_limited, total_deadline, done, t.read_interval, last_byte, &deadline);
        if (limited && Clock::now() >= deadline) {
            break;
        }
        pollfd pfd{port->fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, limited ? poll_timeout(deadline) : -1);
        if (r < 0 && errno != EINTR) {
            return fail(errno);
        }
    }
    return true;
}

int serial_last_error() {
    return t_last_error;
}

SerialWake serial_wait_input_or_key(SerialHandle port, WaitHandle key, uint32_t timeout_ms) {
    if (port != nullptr && port->net != nullptr) {
        return port->net->wait_input_or_key(key, timeout_ms);
    }
    if (port == nullptr || port->fd < 0) {
        return SerialWake::input;  // nothing to wait on: the port's next call reports it
    }
    std::vector<pollfd> fds = {{port->fd, POLLIN, 0}};
    const posix::PollWake wake = posix::poll_with_key(fds, key, timeout_ms);
    if (wake.key) {
        return SerialWake::key;
    }
    return wake.link ? SerialWake::input : SerialWake::timed_out;
}

SerialConsoleRead serial_console_read(SerialHandle port, WaitHandle key, uint32_t timeout_ms,
                                      uint8_t *buffer, uint32_t capacity) {
    SerialConsoleRead result;
    if (port != nullptr && port->net != nullptr) {
        result = port->net->console_read(key, timeout_ms, buffer, capacity);
        if (result.gone && !port->gone) {
            fail(port->net->error());
            port->gone = true;
        }
        return result;
    }
    if (port == nullptr || port->fd < 0) {
        result.gone = true;
        return result;
    }
    port->console_fds.assign(1, {port->fd, POLLIN, 0});
    const posix::PollWake wake = posix::poll_with_key(port->console_fds, key, timeout_ms);
    result.key = wake.key;
    if (!wake.link) {
        return result;
    }
    const short events = port->console_fds[0].revents;
    if ((events & POLLIN) != 0 && capacity > 0) {
        const ssize_t n = ::read(port->fd, buffer, capacity);
        if (n > 0) {
            result.received = static_cast<uint32_t>(n);
            return result;  // a hang-up after these bytes is found by the next wait
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail(errno);
            port->gone = true;
        }
    }
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        if (!port->gone) {
            fail(EIO);
        }
        port->gone = true;
    }
    result.gone = port->gone;
    return result;
}

}  // namespace platform
