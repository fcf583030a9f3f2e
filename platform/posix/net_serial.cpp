/*
 * Opens a serial port that is reached over TCP. The name is parsed and looked up, the addresses
 * found are tried in turn until one connects, and the connected descriptor moves into a socket
 * object that the port then uses for its start exchange. One deadline runs through all of these
 * steps, so time spent early is missing later. Each failure leaves through one helper that fills
 * in both the message and an errno value.
 */
#include "platform/posix/net_serial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/posix/file_descriptor.h"
#include "platform/posix/poll_with_key.h"

namespace platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the connected descriptor and gives the port transfers that do not block. Interrupted calls
// are repeated here; other failures are kept in error_ for last_error, because errno may have
// changed by the time it is asked for.
class PosixSocket : public net::NetSocket {
  public:
    explicit PosixSocket(FileDescriptor fd) : fd_(std::move(fd)) {}

    long send_some(const uint8_t *data, size_t length) override {
        for (;;) {
            // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising
            // SIGPIPE.
            const ssize_t n = ::send(fd_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                return static_cast<long>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Zero means the send buffer is full for now; a caller can wait for writable and
                // try again. A short count is possible too, so the rest of the data stays with the
                // caller.
                return 0;
            }
            error_ = errno;
            return -1;
        }
    }

    long receive_some(uint8_t *data, size_t capacity) override {
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), data, capacity, MSG_DONTWAIT);
            if (n >= 0) {
                return static_cast<long>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Here -1 only says that nothing has arrived yet. Zero is already taken by recv
                // for a peer that closed its side, so a real failure has to be -2.
                return -1;
            }
            error_ = errno;
            return -2;
        }
    }

    Wake wait(bool read, bool write, WaitHandle key, uint32_t timeout_ms) override {
        const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
        std::vector<pollfd> fds = {{fd_.get(), events, 0}};
        const PollWake woke = poll_with_key(fds, key, timeout_ms);
        Wake wake;
        wake.key = woke.key;
        if (woke.link) {
            const short got = fds[0].revents;
            // Hangup and error count as readable, even when only writing was asked for, so that
            // the next receive can find out what happened.
            wake.readable = (got & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
            wake.writable = (got & POLLOUT) != 0;
        }
        return wake;
    }

    int last_error() const override { return error_; }
    int hangup_error() const override { return EIO; }
    int invalid_error() const override { return EINVAL; }

  private:
    FileDescriptor fd_;
    int error_ = 0;
};

// Rounded up, so that a remaining 0.4 ms gives 1 and a poll does not end just before the deadline;
// 0 means that the deadline has come.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects to one address within the deadline: the descriptor, or an invalid one with
// *error set (ETIMEDOUT when the time ran out).
FileDescriptor connect_one(const addrinfo *ai, Clock::time_point deadline, int *error) {
    FileDescriptor fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
        *error = errno;
        return FileDescriptor();
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        // A connect interrupted by a signal goes on in the background just like one in progress,
        // so both are waited for below.
        if (errno != EINPROGRESS && errno != EINTR) {
            *error = errno;
            return FileDescriptor();
        }
        for (;;) {
            pollfd pfd{fd.get(), POLLOUT, 0};
            // The time left is worked out again on each pass, so signals cannot stretch the wait.
            const int r = ::poll(&pfd, 1, ms_left(deadline));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0) {
                *error = ETIMEDOUT;
                return FileDescriptor();
            }
            break;
        }
        // Poll also wakes for a connect that failed; SO_ERROR tells the two apart, with 0 for a
        // connection that stands.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
            so_error = errno;
        }
        if (so_error != 0) {
            *error = so_error;
            return FileDescriptor();
        }
    }
    // Commands are a few bytes each, answered at once: no waiting to fill a segment.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keepalive probes let the system notice a vanished peer while the line is idle.
    setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

}  // namespace

std::unique_ptr<net::NetSerialPort> open_net_serial(const char *name, std::string *failure,
                                                    int *error) {
    const std::string shown = name;
    net::NetPortName parsed;
    // Returns a null pointer, so that each failing path can report and return in one statement. It
    // reads parsed by reference and thus sees what the parser has filled in.
    const auto failed = [&](net::NetOpenFailure why, int code, const std::string &detail) {
        *failure = net::net_open_failure_text(shown, parsed, why, detail);
        *error = code;
        return nullptr;
    };
    if (!net::parse_net_port_name(name, &parsed)) {
        return failed(net::NetOpenFailure::bad_name, EINVAL, "");
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(net::NET_OPEN_LIMIT_MS);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; a service name fails the lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int looked_up = getaddrinfo(parsed.host.c_str(), parsed.port.c_str(), &hints, &found);
    if (looked_up != 0) {
        bool unknown = looked_up == EAI_NONAME;
#ifdef EAI_NODATA
        unknown = unknown || looked_up == EAI_NODATA;
#endif
        // getaddrinfo has its own error codes, not errno values, so a fitting errno is chosen
        // here.
        return unknown ? failed(net::NetOpenFailure::unknown_host, ENOENT, "")
                       : failed(net::NetOpenFailure::lookup_failed, EHOSTUNREACH,
                                gai_strerror(looked_up));
    }
    FileDescriptor fd;
    // Holds the error of the latest failed address: if the first is unreachable and the second
    // refuses, the caller is told of a refusal.
    int last = ECONNREFUSED;
    for (const addrinfo *ai = found; ai != nullptr && !fd.valid(); ai = ai->ai_next) {
        fd = connect_one(ai, deadline, &last);
        // The addresses share the deadline, so once it has passed there is no time left for the
        // next one.
        if (last == ETIMEDOUT) {
            break;
        }
    }
    freeaddrinfo(found);
    if (!fd.valid()) {
        return failed(last == ECONNREFUSED ? net::NetOpenFailure::refused
                      : last == ETIMEDOUT  ? net::NetOpenFailure::timed_out
                                           : net::NetOpenFailure::other,
                      last, std::strerror(last));
    }
    auto port = std::make_unique<net::NetSerialPort>(std::make_unique<PosixSocket>(std::move(fd)),
                                                     parsed.kind);
    // If connecting used up the whole limit, start is still given 1 ms, not 0.
    const int left = ms_left(deadline);
    const net::StartResult started = port->start(left > 0 ? static_cast<uint32_t>(left) : 1);
    if (started == net::StartResult::ok) {
        return port;
    }
    // The port's own error is read here, while the port still exists; it is destroyed on return.
    const int code = started == net::StartResult::refused_option ? EPROTO
                     : started == net::StartResult::no_answer    ? ETIMEDOUT
                     : started == net::StartResult::closed       ? EIO
                                                                 : port->error();
    return failed(net::start_failure(started), code, std::strerror(code));
}

}  // namespace platform::posix
