// delay_relay LISTEN_PORT TARGET_PORT DELAY_MS: a TCP relay on the loopback address that
// stands in for the network between two machines. Every connection to LISTEN_PORT is
// joined to a new connection to TARGET_PORT, and what either side sends reaches the other
// DELAY_MS later (a one-way latency, both ways; no bandwidth limit, order kept, the end of
// a side's stream passed on after the same delay).
//
// One thread and poll(): what has been read waits in the direction's queue, stamped with
// the time it may leave, and is written once that time has come. On its end (SIGTERM) it
// says on standard error how many connections it joined and what it carried, so that a
// test can tell that the traffic went through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// What one side sent, held until `due`; empty: the side's end of stream.
struct Held {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t written = 0;
};

// One direction of a joined pair: read from `from`, written to `to`.
struct Direction {
    int from = -1, to = -1;
    std::deque<Held> queue;
    bool read_done = false;   // `from` has ended (or failed)
    bool write_done = false;  // the end has been passed on (or `to` failed)
    uint64_t bytes = 0;
};

struct Pair {
    Direction up, down;  // up: client to target
    bool done() const { return up.write_done && down.write_done; }
};

void no_delay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connect_target(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "delay_relay: cannot reach port %d: %s\n", port, std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

void take_in(Direction &d, std::chrono::milliseconds delay) {
    uint8_t buffer[65536];
    const ssize_t n = read(d.from, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n > 0 && d.write_done) {
        return;  // the other side has gone: nowhere to pass it on
    }
    Held held;
    held.due = Clock::now() + delay;
    if (n > 0) {
        held.bytes.assign(buffer, buffer + n);
        d.bytes += static_cast<uint64_t>(n);
    } else {
        d.read_done = true;
    }
    d.queue.push_back(std::move(held));
}

// Writes what is due; true while something is left that `to` could not take yet.
bool pass_on(Direction &d, Clock::time_point now) {
    while (!d.write_done && !d.queue.empty() && d.queue.front().due <= now) {
        Held &held = d.queue.front();
        if (held.bytes.empty()) {
            shutdown(d.to, SHUT_WR);
            d.write_done = true;
            d.queue.clear();
            break;
        }
        const ssize_t n =
            write(d.to, held.bytes.data() + held.written, held.bytes.size() - held.written);
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            d.write_done = true;  // the other side has gone: what is left goes nowhere
            d.queue.clear();
            break;
        }
        held.written += static_cast<size_t>(n);
        if (held.written == held.bytes.size()) {
            d.queue.pop_front();
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_relay LISTEN_PORT TARGET_PORT DELAY_MS\n");
        return 2;
    }
    const int listen_port = std::atoi(argv[1]), target_port = std::atoi(argv[2]);
    const std::chrono::milliseconds delay(std::atoi(argv[3]));
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(listen_port);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        std::fprintf(stderr, "delay_relay: cannot listen on port %d: %s\n", listen_port,
                     std::strerror(errno));
        return 1;
    }

    std::list<Pair> pairs;
    unsigned joined = 0;
    uint64_t up_bytes = 0, down_bytes = 0;
    while (!g_stop) {
        // Watch the listener, each side that may still send, and each side that owes a
        // write it could not finish; wake for the next chunk that falls due.
        std::vector<pollfd> watched{{listener, POLLIN, 0}};
        std::vector<Direction *> readers, writers;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        for (Pair &p : pairs) {
            for (Direction *d : {&p.up, &p.down}) {
                if (pass_on(*d, now)) {
                    watched.push_back({d->to, POLLOUT, 0});
                    writers.push_back(d);
                } else if (!d->queue.empty() && d->queue.front().due < next) {
                    next = d->queue.front().due;
                }
            }
        }
        for (Pair &p : pairs) {
            for (Direction *d : {&p.up, &p.down}) {
                if (!d->read_done) {
                    watched.push_back({d->from, POLLIN, 0});
                    readers.push_back(d);
                }
            }
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        const int timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
        if (poll(watched.data(), watched.size(), timeout) < 0) {
            continue;  // a signal
        }
        // (A side that can take more is written on the next turn, with what is due.)
        for (size_t i = 0; i < readers.size(); ++i) {
            if (watched[1 + writers.size() + i].revents != 0) {
                take_in(*readers[i], delay);
            }
        }
        if (watched[0].revents & POLLIN) {
            const int client = accept(listener, nullptr, nullptr);
            const int target = client >= 0 ? connect_target(target_port) : -1;
            if (target >= 0) {
                no_delay(client);
                no_delay(target);
                pairs.emplace_back();
                pairs.back().up.from = pairs.back().down.to = client;
                pairs.back().up.to = pairs.back().down.from = target;
                ++joined;
            } else if (client >= 0) {
                close(client);
            }
        }
        for (auto p = pairs.begin(); p != pairs.end();) {
            if (p->done()) {
                up_bytes += p->up.bytes;
                down_bytes += p->down.bytes;
                close(p->up.from);
                close(p->up.to);
                p = pairs.erase(p);
            } else {
                ++p;
            }
        }
    }
    for (const Pair &p : pairs) {
        up_bytes += p.up.bytes;
        down_bytes += p.down.bytes;
    }
    std::fprintf(stderr,
                 "delay_relay: %u connections, %llu bytes to port %d and %llu back, each held "
                 "%lld ms\n",
                 joined, static_cast<unsigned long long>(up_bytes), target_port,
                 static_cast<unsigned long long>(down_bytes),
                 static_cast<long long>(delay.count()));
    return 0;
}
