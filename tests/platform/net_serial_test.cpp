// The network serial port's OS-free parts: the names -com takes for it, the telnet codec
// (negotiation, IAC doubled and undoubled across any split of the stream, RFC 2217's
// subnegotiations, a server's overlong one), the estimate of the far line's backlog, and
// the port itself over an in-memory socket.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "platform/portable/net_serial_codec.h"
#include "platform/portable/net_serial_port.h"

namespace platform::net {
namespace {

using Bytes = std::vector<uint8_t>;

struct NameCase {
    const char *name;
    bool ok;
    NetKind kind;
    const char *host;
    const char *port;
};

TEST(NetPortName, SchemesHostsAndPorts) {
    const NameCase cases[] = {
        {"tcp://127.0.0.1:47001", true, NetKind::raw, "127.0.0.1", "47001"},
        {"rfc2217://lab1:2001", true, NetKind::rfc2217, "lab1", "2001"},
        {"rfc2217://board-3.lab.example:65535", true, NetKind::rfc2217, "board-3.lab.example",
         "65535"},
        {"tcp://[::1]:7000", true, NetKind::raw, "::1", "7000"},
        {"tcp://[fe80::1%eth0]:7000", true, NetKind::raw, "fe80::1%eth0", "7000"},
        {"tcp://127.0.0.1", false, NetKind::raw, "", ""},
        {"tcp://127.0.0.1:", false, NetKind::raw, "", ""},
        {"tcp://:2001", false, NetKind::raw, "", ""},
        {"tcp://host:0", false, NetKind::raw, "", ""},
        {"tcp://host:65536", false, NetKind::raw, "", ""},
        {"tcp://host:20x1", false, NetKind::raw, "", ""},
        {"tcp://::1:7000", false, NetKind::raw, "", ""},
        {"tcp://[::1]7000", false, NetKind::raw, "", ""},
        {"tcp://ho st:7000", false, NetKind::raw, "", ""},
        {"telnet://host:23", false, NetKind::raw, "", ""},
        {"/dev/ttyUSB0", false, NetKind::raw, "", ""},
    };
    for (const NameCase &c : cases) {
        NetPortName got;
        EXPECT_EQ(parse_net_port_name(c.name, &got), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got.kind, c.kind) << c.name;
            EXPECT_EQ(got.host, c.host) << c.name;
            EXPECT_EQ(got.port, c.port) << c.name;
        }
    }
    EXPECT_TRUE(is_network_name("tcp://x"));
    EXPECT_TRUE(is_network_name("rfc2217://"));
    EXPECT_FALSE(is_network_name("/dev/tcp://x"));
    EXPECT_FALSE(is_network_name("7"));
}

// What a telnet(rfc2217) accepter of a serial server sends at once on a connection.
const Bytes kServerGreeting = {255, 251, 3,   255, 253, 3,   255, 251, 1,   255, 254,
                               1,   255, 253, 0,   255, 251, 0,   255, 253, 44,  255,
                               250, 44,  107, 0,   255, 240, 255, 253, 3};

TEST(TelnetClient, NegotiatesBinaryGoAheadAndComPortAndRefusesTheRest) {
    TelnetClient client;
    const Bytes opening = client.opening();
    EXPECT_EQ(opening, (Bytes{255, 251, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));
    EXPECT_FALSE(client.com_port_answered());

    Bytes data, reply;
    client.receive(kServerGreeting.data(), kServerGreeting.size(), &data, &reply);
    EXPECT_TRUE(data.empty());
    // Only the echo the server offers is refused; what this side asked for needs no answer.
    EXPECT_EQ(reply, (Bytes{255, 254, 1}));
    EXPECT_TRUE(client.com_port_answered());
    EXPECT_TRUE(client.com_port_agreed());
    EXPECT_TRUE(client.binary_both_ways());
    EXPECT_EQ(client.subnegotiations(), 1u);

    // An option this side does not know is refused once, however often it is asked for;
    // an agreed option the server ends is ended here too, and answered once.
    reply.clear();
    const Bytes more = {255, 253, 24, 255, 253, 24, 255, 251, 31, 255, 254, 0, 255, 254, 0};
    client.receive(more.data(), more.size(), &data, &reply);
    EXPECT_EQ(reply, (Bytes{255, 252, 24, 255, 254, 31, 255, 252, 0}));
    EXPECT_FALSE(client.binary_both_ways());
    EXPECT_TRUE(data.empty());
}

TEST(TelnetClient, ServerRefusingComPortIsTold) {
    TelnetClient client;
    client.opening();
    Bytes data, reply;
    const Bytes refusal = {255, 254, 44};
    client.receive(refusal.data(), refusal.size(), &data, &reply);
    EXPECT_TRUE(client.com_port_answered());
    EXPECT_FALSE(client.com_port_agreed());
    EXPECT_TRUE(reply.empty());
}

TEST(TelnetClient, EscapeDoublesEveryIac) {
    const Bytes data = {1, 255, 255, 0, 255};
    Bytes out = {9};
    TelnetClient::escape(data.data(), data.size(), &out);
    EXPECT_EQ(out, (Bytes{9, 1, 255, 255, 255, 255, 0, 255, 255}));
}

// A stream of data with doubled IACs, a baud answer whose value holds a doubled IAC, the
// line and modem notifications and a NOP, taken whole and split at every place.
TEST(TelnetClient, UndoublesAndTakesOutControlAcrossEverySplit) {
    const Bytes stream = {'a', 255, 255, 'b',  255, 250, 44,  101, 0,   1,   194, 255, 255,
                          255, 240, 'c', 255,  241, 255, 250, 44,  106, 96,  255, 240, 255,
                          250, 44,  107, 0x30, 255, 240, 255, 255, 255, 255, 'd'};
    const Bytes want = {'a', 255, 'b', 'c', 255, 255, 'd'};
    for (size_t split = 0; split <= stream.size(); ++split) {
        TelnetClient client;
        Bytes data, reply;
        client.receive(stream.data(), split, &data, &reply);
        client.receive(stream.data() + split, stream.size() - split, &data, &reply);
        EXPECT_EQ(data, want) << "split at " << split;
        EXPECT_TRUE(reply.empty());
        EXPECT_EQ(client.server_baud(), 0x0001C2FFu) << "split at " << split;
        EXPECT_EQ(client.line_state(), 96);
        EXPECT_EQ(client.modem_state(), 0x30);
    }
    TelnetClient one_by_one;
    Bytes data, reply;
    for (const uint8_t b : stream) {
        one_by_one.receive(&b, 1, &data, &reply);
    }
    EXPECT_EQ(data, want);
    EXPECT_EQ(one_by_one.subnegotiations(), 3u);
}

TEST(TelnetClient, OverlongOrCutSubnegotiationIsDroppedAndTheDataKept) {
    TelnetClient client;
    Bytes stream = {'x', 255, 250, 44, 101};
    stream.insert(stream.end(), 5000, 7);  // far past any buffer
    stream.insert(stream.end(), {255, 240, 'y'});
    // One cut short by a command: the command still counts.
    stream.insert(stream.end(), {255, 250, 44, 106, 1, 255, 253, 24, 'z'});
    Bytes data, reply;
    client.receive(stream.data(), stream.size(), &data, &reply);
    EXPECT_EQ(data, (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(client.server_baud(), 0u);
    EXPECT_EQ(client.line_state(), 0);
    EXPECT_EQ(client.dropped_subnegotiations(), 2u);
    EXPECT_EQ(reply, (Bytes{255, 252, 24}));
}

TEST(TelnetClient, ComPortCommandsHaveTheirValuesEscaped) {
    EXPECT_EQ(TelnetClient::set_baudrate(115200), (Bytes{255, 250, 44, 1, 0, 1, 194, 0, 255, 240}));
    EXPECT_EQ(TelnetClient::set_baudrate(0x00FF0000u),
              (Bytes{255, 250, 44, 1, 0, 255, 255, 0, 0, 255, 240}));
    EXPECT_EQ(TelnetClient::set_datasize(8), (Bytes{255, 250, 44, 2, 8, 255, 240}));
    EXPECT_EQ(TelnetClient::set_parity(COM_PARITY_NONE), (Bytes{255, 250, 44, 3, 1, 255, 240}));
    EXPECT_EQ(TelnetClient::set_stopsize(1), (Bytes{255, 250, 44, 4, 1, 255, 240}));
    EXPECT_EQ(TelnetClient::purge_data(COM_PURGE_BOTH), (Bytes{255, 250, 44, 12, 3, 255, 240}));
}

TEST(LineBacklog, DrainsAtTheLinesRateAndKeepsNoCreditWhileIdle) {
    LineBacklog backlog;
    backlog.set_rate(115200, 10);  // 11520 bytes a second
    const uint64_t t0 = 1000000;
    backlog.sent(1152, t0);
    EXPECT_EQ(backlog.waiting(t0), 1152u);
    EXPECT_EQ(backlog.waiting(t0 + 50000), 576u);
    EXPECT_EQ(backlog.waiting(t0 + 100000), 0u);
    // A second idle: the next bytes still take their own time.
    backlog.sent(1152, t0 + 1100000);
    EXPECT_EQ(backlog.waiting(t0 + 1150000), 576u);
    backlog.set_rate(9600, 10);
    EXPECT_EQ(backlog.waiting(t0 + 1210000), 519u);  // 57.6 bytes of the 576 gone
    backlog.sent(960, t0 + 2000000);
    EXPECT_EQ(backlog.waiting(t0 + 2500000), 480u);
}

// An in-memory socket: what the port sends is kept, what the test queues is received.
class FakeSocket : public NetSocket {
  public:
    struct Shared {
        Bytes sent;
        std::deque<Bytes> incoming;
        bool closed = false;
        bool blocked = false;  // the far side reads nothing
    };
    explicit FakeSocket(Shared *shared) : s_(shared) {}
    long send_some(const uint8_t *data, size_t length) override {
        if (s_->blocked) {
            return 0;
        }
        s_->sent.insert(s_->sent.end(), data, data + length);
        return static_cast<long>(length);
    }
    long receive_some(uint8_t *data, size_t capacity) override {
        if (s_->incoming.empty()) {
            return s_->closed ? 0 : -1;
        }
        Bytes &front = s_->incoming.front();
        const size_t n = std::min(capacity, front.size());
        std::copy(front.begin(), front.begin() + static_cast<long>(n), data);
        front.erase(front.begin(), front.begin() + static_cast<long>(n));
        if (front.empty()) {
            s_->incoming.pop_front();
        }
        return static_cast<long>(n);
    }
    Wake wait(bool read, bool write, WaitHandle, uint32_t timeout_ms) override {
        Wake wake;
        wake.writable = write && !s_->blocked;
        wake.readable = read && (!s_->incoming.empty() || s_->closed);
        if (!wake.readable && !wake.writable) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<uint32_t>(timeout_ms, 5)));
        }
        return wake;
    }
    int last_error() const override { return 5; }
    int hangup_error() const override { return 32; }
    int invalid_error() const override { return 22; }

  private:
    Shared *s_;
};

constexpr SerialTimeouts kTimeouts = {100, 0, 300, 1, 2000};

TEST(NetSerialPort, Rfc2217PortCarriesDataBothWaysAndSetsTheLineWithoutWaiting) {
    FakeSocket::Shared shared;
    NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::rfc2217);
    shared.incoming.push_back(kServerGreeting);
    ASSERT_EQ(port.start(1000), StartResult::ok);

    // The server never answers the settings: they go out and the call returns.
    shared.sent.clear();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.set_line(115200, 8, SerialParity::none, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1000));
    Bytes want = TelnetClient::set_baudrate(115200);
    for (const Bytes &b : {TelnetClient::set_datasize(8), TelnetClient::set_parity(1),
                           TelnetClient::set_stopsize(1)}) {
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(shared.sent, want);

    shared.sent.clear();
    const Bytes data = {0x10, 0xFF, 0x20};
    uint32_t written = 0;
    ASSERT_TRUE(port.write(kTimeouts, data.data(), 3, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(shared.sent, (Bytes{0x10, 0xFF, 0xFF, 0x20}));
    // The line carries 11520 bytes a second: three bytes are still on their way.
    uint32_t ahead = port.output_waiting();
    EXPECT_GE(ahead, 1u);
    EXPECT_LE(ahead, 3u);

    // An answer split inside its doubled IAC, with a notification between.
    shared.incoming.push_back({0xAA, 0xFF});
    shared.incoming.push_back({0xFF, 255, 250, 44, 106, 0x60, 255, 240, 0xBB});
    uint8_t got[3] = {};
    uint32_t received = 0;
    ASSERT_TRUE(port.read(kTimeouts, got, 3, &received));
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{0xAA, 0xFF, 0xBB}));
    EXPECT_EQ(port.telnet().line_state(), 0x60);

    // Control alone is no input for the console's wait.
    shared.incoming.push_back({255, 250, 44, 107, 0x10, 255, 240});
    EXPECT_EQ(port.wait_input_or_key(NO_WAIT_HANDLE, 30), SerialWake::timed_out);
}

TEST(NetSerialPort, FarSideClosingIsALostLineAfterTheLastBytes) {
    FakeSocket::Shared shared;
    NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::raw);
    ASSERT_EQ(port.start(100), StartResult::ok);
    EXPECT_FALSE(port.line_gone());
    EXPECT_FALSE(port.wait_gone(20));
    shared.incoming.push_back({'o', 'k'});
    shared.closed = true;
    uint8_t buffer[16];
    const SerialConsoleRead first = port.console_read(NO_WAIT_HANDLE, 100, buffer, sizeof buffer);
    EXPECT_EQ(first.received, 2u);
    EXPECT_FALSE(first.gone);
    const SerialConsoleRead second = port.console_read(NO_WAIT_HANDLE, 100, buffer, sizeof buffer);
    EXPECT_EQ(second.received, 0u);
    EXPECT_TRUE(second.gone);
    EXPECT_TRUE(port.line_gone());
    EXPECT_TRUE(port.wait_gone(0));
    uint32_t received = 0;
    EXPECT_FALSE(port.read(kTimeouts, buffer, 1, &received));
    EXPECT_EQ(port.error(), 32);
    uint32_t written = 0;
    EXPECT_FALSE(port.write(kTimeouts, buffer, 1, &written));
}

TEST(NetSerialPort, OpenTellsARefusalOrASilentServer) {
    {
        FakeSocket::Shared shared;
        NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::rfc2217);
        shared.incoming.push_back({255, 254, 44});
        EXPECT_EQ(port.start(1000), StartResult::refused_option);
    }
    {
        FakeSocket::Shared shared;
        NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::rfc2217);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(port.start(100), StartResult::no_answer);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(100));
    }
    {
        FakeSocket::Shared shared;
        shared.closed = true;
        NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::rfc2217);
        EXPECT_EQ(port.start(1000), StartResult::closed);
    }
}

TEST(NetSerialPort, PurgeDropsWhatWaitsAndAsksTheServerToo) {
    FakeSocket::Shared shared;
    NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::rfc2217);
    shared.incoming.push_back(kServerGreeting);
    ASSERT_EQ(port.start(1000), StartResult::ok);
    shared.incoming.push_back({'n', 'o', 'i', 's', 'e'});
    shared.sent.clear();
    ASSERT_TRUE(port.purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR));
    EXPECT_EQ(shared.sent, TelnetClient::purge_data(COM_PURGE_BOTH));
    uint32_t waiting = 99;
    ASSERT_TRUE(port.input_waiting(&waiting));
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(port.output_waiting(), 0u);
}

// A server that keeps asking for answers and reads none of them: the answers it would
// pile up are not kept; the port counts as gone instead.
TEST(NetSerialPort, ServerThatNeverReadsItsAnswersIsCutOff) {
    FakeSocket::Shared shared;
    NetSerialPort port(std::make_unique<FakeSocket>(&shared), NetKind::rfc2217);
    shared.incoming.push_back(kServerGreeting);
    ASSERT_EQ(port.start(1000), StartResult::ok);
    shared.blocked = true;
    Bytes toggles;
    for (int i = 0; i < 50000; ++i) {
        toggles.insert(toggles.end(), {255, 254, 0, 255, 253, 0});  // DONT, then DO BINARY
    }
    shared.incoming.push_back(toggles);
    EXPECT_TRUE(port.line_gone());
}

}  // namespace
}  // namespace platform::net
