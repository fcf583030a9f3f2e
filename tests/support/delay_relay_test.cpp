// The kernel level's delaying relay (the network between a board's machine and the user's
// in its USB/IP cases): nothing reaches the other side before the delay each way, the bytes
// arrive whole and in order, a side's end is passed on, and its closing note counts what
// it carried (the level's check that a case's traffic went through it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on a free loopback port.
int listen_any(uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::vector<uint8_t> &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads `count` bytes (fewer when the stream ends first), giving up after 30 s.
std::vector<uint8_t> receive(int fd, size_t count) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (bytes.size() < count && Clock::now() < limit) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// The relay between a test's client and an echo server on the target port: the server
// sends back what it gets and closes once its peer has ended.
class Relay {
  public:
    explicit Relay(int delay_ms) {
        target_ = listen_any(&target_port_);
        // A free port for the relay: taken, noted, given back for it to listen on.
        const int probe = listen_any(&port_);
        close(probe);
        if (target_ < 0 || probe < 0) {
            return;
        }
        echo_ = std::thread([this] {
            const int peer = accept(target_, nullptr, nullptr);
            uint8_t buffer[65536];
            ssize_t n;
            while (peer >= 0 && (n = read(peer, buffer, sizeof buffer)) > 0) {
                send_all(peer, std::vector<uint8_t>(buffer, buffer + n));
            }
            if (peer >= 0) {
                close(peer);
            }
        });
        int in = -1;
        pid_ = testsupport::spawn_with_pipes(
            DELAY_RELAY_BINARY,
            {std::to_string(port_), std::to_string(target_port_), std::to_string(delay_ms)}, "", {},
            &in, &out_, &err_);
        if (in >= 0) {
            close(in);
        }
    }
    ~Relay() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (target_ >= 0) {
            shutdown(target_, SHUT_RDWR);
            close(target_);
        }
        if (echo_.joinable()) {
            echo_.join();
        }
        for (int fd : {out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // A connection through the relay, once it listens.
    int connect_client() const {
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            const int fd = connect_to(port_);
            if (fd >= 0) {
                return fd;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return -1;
    }
    // Ends the relay as the level does and returns its closing note.
    std::string stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::string note;
        char buffer[4096];
        ssize_t n;
        while ((n = read(err_, buffer, sizeof buffer)) > 0) {
            note.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << note;
        return note;
    }
    uint16_t target_port() const { return target_port_; }

  private:
    int target_ = -1, out_ = -1, err_ = -1, pid_ = -1;
    uint16_t target_port_ = 0, port_ = 0;
    std::thread echo_;
};

class DelayRelay : public ::testing::TestWithParam<int> {};

TEST_P(DelayRelay, HoldsEachWayKeepsOrderAndPassesTheEnd) {
    const int delay_ms = GetParam();
    Relay relay(delay_ms);
    const int client = relay.connect_client();
    ASSERT_GE(client, 0) << "the relay never listened";

    // A short exchange takes at least the delay there and back.
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(send_all(client, {0x5a}));
    EXPECT_EQ(receive(client, 1), std::vector<uint8_t>{0x5a});
    const auto round_trip = Clock::now() - sent;
    EXPECT_GE(round_trip, std::chrono::milliseconds(2 * delay_ms));

    // Many writes in a row (more than one read's worth each way) come back whole and in
    // order, while the relay holds them.
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 251);
    }
    std::thread writer([&] {
        for (size_t off = 0; off < bytes.size(); off += 4096) {
            send_all(client, std::vector<uint8_t>(bytes.begin() + static_cast<long>(off),
                                                  bytes.begin() + static_cast<long>(off + 4096)));
        }
    });
    const std::vector<uint8_t> back = receive(client, bytes.size());
    writer.join();
    EXPECT_TRUE(back == bytes) << back.size() << " of " << bytes.size() << " bytes came back"
                               << (back.size() == bytes.size() ? ", not in order" : "");

    // The client's end reaches the server, whose own end comes back, after the delays.
    const Clock::time_point ended = Clock::now();
    shutdown(client, SHUT_WR);
    EXPECT_TRUE(receive(client, 1).empty());
    EXPECT_GE(Clock::now() - ended, std::chrono::milliseconds(2 * delay_ms));
    close(client);

    const std::string note = relay.stop();
    const std::string carried = std::to_string(1 + bytes.size());
    EXPECT_NE(note.find("1 connections, " + carried + " bytes to port " +
                        std::to_string(relay.target_port()) + " and " + carried + " back"),
              std::string::npos)
        << note;
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayRelay, ::testing::Values(0, 50, 200),
                         [](const ::testing::TestParamInfo<int> &delay) {
                             return "ms" + std::to_string(delay.param);
                         });

}  // namespace
