/*
 * Carries bytes between a local client and a loopback port, each piece held back by a fixed delay.
 * The constructor sets up the listener and the stop pipe and then starts the thread, which accepts
 * one client at a time, connects to the target and hands both sockets to the relay loop. That loop
 * stamps what it reads with a due time and sends it on when the time has come. The destructor
 * writes one byte into the stop pipe; no code reads it out, so it stays readable and ends the
 * relay loop first and the accept loop after it.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A piece may go out in several sends: `sent` counts the bytes already written, and the piece
// stays at the front of the queue until it reaches the full size.
struct Piece {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
};

// One direction of a relayed connection: what was read from `from`, waiting its time to
// be written to `to`.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Piece> queue;
    bool ended = false;  // `from` has closed: once the queue is out, `to` is shut for writing
    bool shut = false;
};

// Gives a connected socket that the caller must close, or -1; a socket whose connect failed is
// closed here.
int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const int one = 1;
        // Without this, small writes could be held until earlier ones are acknowledged, which
        // would add to the fixed delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Relays one connection until both directions have ended or `stop` is readable.
void relay(int client, int server, uint32_t delay_ms, int stop) {
    Direction up{client, server, {}, false, false};
    Direction down{server, client, {}, false, false};
    Direction *dirs[2] = {&up, &down};
    const auto delay = std::chrono::milliseconds(delay_ms);
    for (;;) {
        const Clock::time_point now = Clock::now();
        int timeout = -1;
        for (Direction *d : dirs) {
            // Write what is due.
            while (!d->queue.empty() && d->queue.front().due <= now) {
                Piece &p = d->queue.front();
                const ssize_t n = ::send(d->to, p.bytes.data() + p.sent, p.bytes.size() - p.sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                // A full socket buffer ends the writing for this round; the rest of the piece
                // keeps its place, so order holds.
                if (n <= 0) {
                    break;
                }
                p.sent += static_cast<size_t>(n);
                if (p.sent == p.bytes.size()) {
                    d->queue.pop_front();
                }
            }
            // The end of input is passed on only after the last queued piece, and only for this
            // direction; the other one goes on.
            if (d->ended && d->queue.empty() && !d->shut) {
                ::shutdown(d->to, SHUT_WR);
                d->shut = true;
            }
            if (!d->queue.empty()) {
                // Rounded up, so that poll does not wake before the piece is due: 2.3 ms left
                // gives 3. A piece that is due but could not be written gives 0 or less and is
                // tried again after 1 ms instead of in a busy loop.
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(d->queue.front().due - now)
                        .count();
                const int ms = wait > 0 ? static_cast<int>(wait) : 1;
                timeout = timeout < 0 || ms < timeout ? ms : timeout;
            }
        }
        if (up.shut && down.shut) {
            return;
        }
        // poll skips a negative descriptor; a closed one left in would report itself readable at
        // once, round after round.
        pollfd fds[3] = {{up.ended ? -1 : client, POLLIN, 0},
                         {down.ended ? -1 : server, POLLIN, 0},
                         {stop, POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
            return;
        }
        if (fds[2].revents != 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Direction *d = dirs[i];
            uint8_t buffer[16384];
            const ssize_t n = ::recv(d->from, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                // The delay is the same for every piece, so the queue is also in order of due time
                // and looking at its front is enough.
                d->queue.push_back(
                    {Clock::now() + delay, std::vector<uint8_t>(buffer, buffer + n)});
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                d->ended = true;
            }
        }
    }
}

}  // namespace

DelayRelay::DelayRelay(uint16_t target_port, uint32_t delay_ms)
    : target_port_(target_port), delay_ms_(delay_ms) {
    // The port in `addr` stays 0, so the system picks a free one and getsockname reads it back. If
    // a step fails, `port_` stays 0 and no thread starts.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
    if (thread_.joinable()) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_pipe_[1], &stop, 1);
        // The thread polls these descriptors, so it must have ended before they are closed.
        thread_.join();
    }
    for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void DelayRelay::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = connect_loopback(target_port_);
        if (server >= 0) {
            // One connection at a time: a run opens the port once.
            relay(client, server, delay_ms_, stop_pipe_[0]);
            ::close(server);
        }
        ::close(client);
    }
}

}  // namespace e2e
