/*
 * Carries a simulated serial line over a pseudo-terminal: start() opens both sides, publishes the
 * slave through a symbolic link and launches a thread, whose run() loop moves bytes between the
 * master and two buffers. Board output and injected bytes gather in to_host_ and leave as the pace
 * allows; bytes from the host are recorded in from_host_ and then passed to the board. mutex_
 * guards both buffers, the hang-up count and the reading flag. Other threads change these and then
 * write to the wake pipe, so that the loop looks at them again.
 */
#include "sim/pty_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Resetting the descriptor to -1 makes a second call do nothing, so run() and stop() can both
// close the master without hitting a number the system has since reused.
void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void set_flags(int fd, int flags) {
    const int old = fcntl(fd, F_GETFL);
    if (old >= 0) {
        fcntl(fd, F_SETFL, old | flags);
    }
}

}  // namespace

PtyTransport::PtyTransport(Board *board, std::string dir, std::string name)
    : board_(board), dir_(std::move(dir)), name_(std::move(name)) {
    link_path_ = dir_ + "/" + name_;
}

PtyTransport::~PtyTransport() {
    stop();
}

void PtyTransport::set_baud(uint32_t baud) {
    baud_ = baud;
}

bool PtyTransport::start(std::string *error, bool cooked) {
    // The reason is taken from errno before the closes, which could overwrite it. Descriptors not
    // opened yet are still -1 and are skipped, so this serves every step, and start() can be tried
    // again afterwards.
    auto failed = [&](const char *what) {
        if (error != nullptr) {
            *error = std::string(what) + ": " + std::strerror(errno);
        }
        close_fd(master_fd_);
        close_fd(slave_fd_);
        close_fd(wake_fds_[0]);
        close_fd(wake_fds_[1]);
        return false;
    };
    // While the thread runs, another start() succeeds without touching the line, and its `cooked`
    // has no effect.
    if (running_) {
        return true;
    }
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd_ < 0) {
        return failed("posix_openpt");
    }
    // Both calls have to succeed before the slave side can be opened.
    if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) {
        return failed("unlockpt");
    }
    char name[128];
    if (ptsname_r(master_fd_, name, sizeof name) != 0) {
        return failed("ptsname_r");
    }
    slave_path_ = name;
    // One thread serves both directions, the pacing and the wake pipe, so a read or write on the
    // master must not block it.
    set_flags(master_fd_, O_NONBLOCK);
    // A child program that inherited the master would keep the line up after the close that is
    // meant to hang it up.
    fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
    // Held for the transport's life, so that the line settings persist between the host's
    // opens and the master never sees a hang-up when the host closes.
    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0) {
        return failed("open slave");
    }
    termios tio;
    if (tcgetattr(slave_fd_, &tio) != 0) {
        return failed("tcgetattr");
    }
    if (cooked) {
        // Everything a serial host has to switch off for a binary line, switched on.
        tio.c_iflag = BRKINT | ICRNL | INLCR | ISTRIP | IXON | IXOFF | IMAXBEL;
        tio.c_oflag = OPOST | ONLCR | OCRNL;
        tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
        tio.c_cflag = CS7 | PARENB | CSTOPB | CREAD;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
    } else {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        // A blocking read on the slave returns as soon as one byte is there, and waits for it
        // without a time limit.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
    }
    if (tcsetattr(slave_fd_, TCSANOW, &tio) != 0) {
        return failed("tcsetattr");
    }
    // Both ends are non-blocking: wake() must not stall its caller on a full pipe, and the loop's
    // drain has to end when the pipe is empty.
    if (pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
        return failed("pipe2");
    }
    ::unlink(link_path_.c_str());
    // symlink() fails on an existing name, hence the unlink before it. The link comes after the
    // line settings, so a host that follows it finds them in place.
    if (::symlink(slave_path_.c_str(), link_path_.c_str()) != 0) {
        return failed("symlink");
    }
    {
        // Each run begins afresh, so inject(), hang_up_after() and set_reading() have no lasting
        // effect when called before start().
        std::lock_guard<std::mutex> lock(mutex_);
        to_host_.clear();
        from_host_.clear();
        hang_up_after_ = SIZE_MAX;
        reading_ = true;
    }
    hung_up_ = false;
    running_ = true;
    if (board_ != nullptr) {
        board_->set_output_listener([this] { wake(); });
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void PtyTransport::stop() {
    // The flag is cleared before the wake, so that the loop, once out of poll(), sees it and ends.
    if (running_.exchange(false)) {
        wake();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // The listener holds `this` and writes to the wake pipe, so it is removed before the pipe is
    // closed.
    if (board_ != nullptr) {
        board_->set_output_listener({});
    }
    // After a hang-up the master is already closed but the slave is still held, so either one
    // marks a link that has to go.
    if (master_fd_ >= 0 || slave_fd_ >= 0) {
        ::unlink(link_path_.c_str());
    }
    close_fd(master_fd_);
    close_fd(slave_fd_);
    close_fd(wake_fds_[0]);
    close_fd(wake_fds_[1]);
}

void PtyTransport::wake() {
    if (wake_fds_[1] >= 0) {
        const uint8_t one = 1;
        // The byte's value is never looked at. If the pipe is full, the failed write does no harm,
        // because the bytes already in it wake the loop.
        [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &one, 1);
    }
}

void PtyTransport::inject(const uint8_t *data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        to_host_.insert(to_host_.end(), data, data + length);
    }
    wake();
}

std::vector<uint8_t> PtyTransport::host_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_host_;
}

// Bytes that came before the call count too, since the condition is tested before any waiting.
// False means that the time ran out first.
bool PtyTransport::wait_host_bytes(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return host_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return from_host_.size() >= count; });
}

void PtyTransport::hang_up_after(size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hang_up_after_ = count;
    }
    wake();
}

void PtyTransport::set_reading(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = on;
    }
    wake();
}

bool PtyTransport::line_settings(termios *settings) const {
    return slave_fd_ >= 0 && tcgetattr(slave_fd_, settings) == 0;
}

bool PtyTransport::set_line_settings(const termios &settings) {
    return slave_fd_ >= 0 && tcsetattr(slave_fd_, TCSANOW, &settings) == 0;
}

void PtyTransport::run() {
    using Clock = std::chrono::steady_clock;
    uint8_t buffer[4096];
    std::vector<uint8_t> board_out;
    Clock::time_point last_write = Clock::now();
    int quiet_checks = 0;  // hang-up: passes that found the host's input queue empty
    LinePace from_host_pace(baud_);
    LinePace to_host_pace(baud_);

    while (running_) {
        if (board_ != nullptr && board_->vanished()) {
            // The board has gone: nothing more is read, and the line hangs up once the
            // host has taken what the board sent.
            std::lock_guard<std::mutex> lock(mutex_);
            // The limit is only ever lowered here, so an earlier point set by hang_up_after()
            // stands.
            if (hang_up_after_ > from_host_.size()) {
                hang_up_after_ = from_host_.size();
            }
        }
        if (board_ != nullptr) {
            // Done before `pending` is read, so output taken in this pass still holds back the
            // hang-up below.
            while (board_->take_output(board_out)) {
                std::lock_guard<std::mutex> lock(mutex_);
                to_host_.insert(to_host_.end(), board_out.begin(), board_out.end());
            }
        }
        bool pending = false;
        bool reading = true;
        size_t may_read = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending = !to_host_.empty();
            reading = reading_;
            // With a limit of 100 and 64 bytes read, 36 may follow. The comparison keeps the
            // unsigned difference from wrapping when the limit is below what has been read: 80
            // against 100 gives 0.
            may_read = from_host_.size() < hang_up_after_ ? hang_up_after_ - from_host_.size() : 0;
        }
        // What the line's pace lets through now; a direction held back by it wakes the
        // loop when its next byte may go.
        const Clock::time_point now = Clock::now();
        const size_t read_room = std::min(may_read, from_host_pace.allowance(now));
        const size_t write_room = to_host_pace.allowance(now);
        Clock::time_point paced_wake = Clock::time_point::max();
        if (may_read > 0 && reading && read_room == 0) {
            paced_wake = std::min(paced_wake, from_host_pace.next_at());
        }
        if (board_ != nullptr && reading) {
            // A board that holds the line reads nothing until its hold ends.
            const Clock::time_point held = board_->held_until();
            if (held > now) {
                reading = false;
                paced_wake = std::min(paced_wake, held);
            }
        }
        if (pending && write_room == 0) {
            paced_wake = std::min(paced_wake, to_host_pace.next_at());
        }

        int timeout_ms = 200;
        if (master_fd_ >= 0 && may_read == 0 && !pending) {
            // Hang up once the host has taken everything it was sent; the queue is looked
            // at twice, a little apart, so that bytes still on their way count too.
            int waiting = 0;
            const bool quiet = ioctl(slave_fd_, FIONREAD, &waiting) == 0 && waiting == 0 &&
                               Clock::now() - last_write > std::chrono::milliseconds(20);
            // Unread bytes, or a write within the last 20 ms, start the count again.
            quiet_checks = quiet ? quiet_checks + 1 : 0;
            if (quiet_checks >= 2) {
                hung_up_ = true;  // first, so that a host that sees the hang-up sees this too
                close_fd(master_fd_);
            }
            timeout_ms = 10;
        }
        if (paced_wake != Clock::time_point::max()) {
            // Rounded up, so that the loop does not wake just before the byte may go. A wait of
            // 0.3 ms becomes 1, and one of 500 ms is cut to the timeout chosen above.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(paced_wake - now);
            timeout_ms = std::clamp(static_cast<int>(wait.count()), 1, timeout_ms);
        }

        pollfd fds[2] = {{wake_fds_[0], POLLIN, 0}, {master_fd_, 0, 0}};
        nfds_t count = 1;
        if (master_fd_ >= 0) {
            // POLLOUT is asked for only when bytes wait and the pace has room; otherwise a
            // writable master would end each poll() at once and the loop would spin.
            fds[1].events = static_cast<short>((read_room > 0 && reading ? POLLIN : 0) |
                                               (pending && write_room > 0 ? POLLOUT : 0));
            count = 2;
        }
        const int r = ::poll(fds, count, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            // Many wakes merge into one pass. The shared state is read again after this drain, so
            // a later change leaves a fresh byte and is not missed.
            while (::read(wake_fds_[0], buffer, sizeof buffer) > 0) {
            }
        }
        if (count < 2) {
            continue;
        }
        const short revents = fds[1].revents;
        if ((revents & POLLIN) != 0 && read_room > 0 && reading) {
            const size_t want = read_room < sizeof buffer ? read_room : sizeof buffer;
            const ssize_t n = ::read(master_fd_, buffer, want);
            if (n > 0) {
                from_host_pace.moved(static_cast<size_t>(n), Clock::now());
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    from_host_.insert(from_host_.end(), buffer, buffer + n);
                }
                host_cv_.notify_all();
                if (board_ != nullptr) {
                    // Called without the lock, so that a slow board does not hold up inject() or
                    // host_bytes().
                    board_->host_write(buffer, static_cast<size_t>(n));
                }
            }
        }
        if ((revents & POLLOUT) != 0 && pending && write_room > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t length = std::min(to_host_.size(), write_room);
            // The write may take fewer bytes than offered; only those are erased, and the rest
            // keep their order for a later pass.
            const ssize_t n = ::write(master_fd_, to_host_.data(), length);
            if (n > 0) {
                to_host_.erase(to_host_.begin(), to_host_.begin() + n);
                last_write = Clock::now();
                to_host_pace.moved(static_cast<size_t>(n), last_write);
            }
        }
        if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLIN) == 0) {
            // Not expected while the transport holds the slave; do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace sim
