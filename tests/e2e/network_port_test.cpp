// Whole runs of the built corvell against a simulated board served by a real serial
// server (Debian's ser2net, started here on loopback with a configuration of the test's
// own, its connector on corvell-sim's pseudo-terminal), raw and telnet with RFC 2217: the
// transcript and what the board received are those of a run on the local port; a big
// image at the line's real pace goes through, also over a relay that holds everything
// 50 ms each way; only RFC 2217 sets the board's line to the ROM's baud; a refused port
// says why; the server ending during the console is a lost link.
//
// The runs need ser2net (script/bootstrap network installs it); without it they are
// skipped and say so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "e2e_support.h"
#include "run_fixture.h"
#include "serial_server.h"
#include "sim/record.h"
#include "support/named_case.h"

namespace e2e {
namespace {

using testsupport::PrintTo;

constexpr int kRunTimeoutMs = 120000;
const char *const kBannerEnd = "every key comes back";

const std::vector<Node> kKelbNodes = {{0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}};
const std::vector<Node> kKelaNodes = {{0x73FD4000, 0x00000011}, {0x83FD9008, 0x00000022}};

// The output speed the board's side of the line is set to, as stty would show it; 0 when
// it cannot be read.
speed_t line_speed(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    termios tio{};
    const speed_t speed = tcgetattr(fd, &tio) == 0 ? cfgetospeed(&tio) : 0;
    ::close(fd);
    return speed;
}

struct Kind {
    const char *name;
    const std::vector<Node> *nodes;
};
const Kind kKelb = {"kelb", &kKelbNodes};
const Kind kKela = {"kela", &kKelaNodes};

// A record with the times taken out, for comparing runs.
std::string record_without_times(sim::RecordFile run) {
    run.record.console_key_times_us.clear();
    run.record.file_command_us = 0;
    run.record.file_done_us = 0;
    return sim::format_record(run);
}

class NetworkPort : public RunFixture {
  protected:
    void SetUp() override {
        ser2net_path_ = find_ser2net();
        if (ser2net_path_.empty()) {
            GTEST_SKIP() << "ser2net is not installed (script/bootstrap network installs "
                            "Debian's package)";
        }
        tcp_port_ = free_loopback_port();
        ASSERT_NE(tcp_port_, 0);
        // A port name of this test's own: the server locks the device by its name.
        port_name_ = "COM" + std::to_string(tcp_port_);
    }

    void TearDown() override { stop_ser2net(); }

    std::string device() const { return scratch_.file(port_name_); }

    // Starts ser2net serving the board's port on tcp_port_.
    void start_ser2net(Accepter accepter) {
        ser2net_ =
            std::make_unique<SerialServer>(ser2net_path_, dir(), device(), tcp_port_, accepter);
        ASSERT_EQ(ser2net_->failure(), "");
    }

    void stop_ser2net() {
        if (ser2net_ != nullptr) {
            ser2net_->stop();
        }
    }

    std::string url(Accepter accepter, uint16_t port) const {
        return std::string(scheme(accepter)) + "://127.0.0.1:" + std::to_string(port);
    }

    // Writes the kind's sample image of `size` bytes (0: the usual) and its script.
    std::vector<uint8_t> prepare(const Kind &kind, size_t size) {
        const std::string image_name = std::string("boot--info-test-") + kind.name + ".bin";
        std::vector<std::string> args = {"--target", kind.name, "--samples", dir()};
        if (size != 0) {
            args.insert(args.end(), {"--image-size", std::to_string(size)});
        }
        LiveProcess samples(CORVELL_SIM_BINARY, args, dir());
        EXPECT_EQ(samples.wait_exit(60000), 0) << samples.err();
        EXPECT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(*kind.nodes)));
        return read_bytes(scratch_.file(image_name));
    }

    // One run on `port` (a number: the local port) that ends at the banner; its exit
    // status.
    int run_to_banner(const Kind &kind, const std::string &port,
                      const std::vector<std::string> &sim_extra, const std::string &record) {
        std::vector<std::string> sim_args = {"--target", kind.name,    "--port",
                                             port_name_, "--port-dir", dir()};
        sim_args.insert(sim_args.end(), sim_extra.begin(), sim_extra.end());
        start(sim_args, {"-t", kind.name, "-df", "ddr.inc", "-com", port, "-until", kBannerEnd});
        const int status = run_->wait_exit(kRunTimeoutMs);
        std::rename(scratch_.file("record.txt").c_str(), scratch_.file(record).c_str());
        return status;
    }

    sim::RecordFile record(const std::string &name) {
        sim::RecordFile run;
        EXPECT_TRUE(sim::read_record_file(scratch_.file(name), &run)) << name;
        return run;
    }

    std::string ser2net_path_;
    uint16_t tcp_port_ = 0;
    std::string port_name_;
    std::unique_ptr<SerialServer> ser2net_;
};

// The transcript of a local run with its first line (the open, which names the port) put
// as a network run names it.
std::string as_named(const std::string &local, const std::string &port_line) {
    const size_t end = local.find('\n');
    return end == std::string::npos ? local : port_line + local.substr(end);
}

struct SameCase {
    const char *name;
    Kind kind;
    Accepter accepter;
    uint32_t delay_ms;  // a relay between corvell and the server, each way; 0: none
};

class SameAsLocal : public NetworkPort, public ::testing::WithParamInterface<SameCase> {};

// A small image as fast as the pseudo-terminal goes: the network port paces it at the
// ROM's line rate, the local run at the line's estimate too.
TEST_P(SameAsLocal, TranscriptAndBoardRecordAsOnTheLocalPort) {
    const SameCase &c = GetParam();
    const std::vector<uint8_t> image = prepare(c.kind, 0);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(run_to_banner(c.kind, port_name_.substr(3), {}, "local.txt"), 0) << run_->out();
    const std::string local_out = run_->out();
    ASSERT_NE(local_out.find(kBannerEnd), std::string::npos) << local_out;

    ASSERT_NO_FATAL_FAILURE(start_ser2net(c.accepter));
    std::unique_ptr<DelayRelay> relay;
    uint16_t port = tcp_port_;
    if (c.delay_ms != 0) {
        relay = std::make_unique<DelayRelay>(tcp_port_, c.delay_ms);
        ASSERT_NE(relay->port(), 0);
        port = relay->port();
    }
    const std::string name = url(c.accepter, port);
    EXPECT_EQ(run_to_banner(c.kind, name, {}, "net.txt"), 0) << run_->out() << corvell_err();
    EXPECT_EQ(run_->out(), as_named(local_out, "Open " + name + " OK."));
    EXPECT_EQ(corvell_err(), "");
    EXPECT_EQ(record_without_times(record("net.txt")), record_without_times(record("local.txt")));
    const sim::RecordFile net = record("net.txt");
    EXPECT_TRUE(net.record.started);
    EXPECT_EQ(net.record.file.size(), image.size());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, SameAsLocal,
    ::testing::Values(SameCase{"KelbRaw", kKelb, Accepter::raw, 0},
                      SameCase{"KelbRfc2217", kKelb, Accepter::rfc2217, 0},
                      SameCase{"KelaRaw", kKela, Accepter::raw, 0},
                      SameCase{"KelaRfc2217", kKela, Accepter::rfc2217, 0},
                      SameCase{"KelbRfc2217Behind50msEachWay", kKelb, Accepter::rfc2217, 50},
                      SameCase{"KelaRawBehind50msEachWay", kKela, Accepter::raw, 50}),
    testsupport::CaseName());

// 256 KiB at the line's real pace through the server and a 50 ms relay each way: the
// sockets take it far ahead of the line, yet the start command's answer is waited for once
// the board has it all.
TEST_F(NetworkPort, BigImageAtTheLinesPaceBehindADelayPasses) {
    constexpr size_t kSize = 256 * 1024;
    const std::vector<uint8_t> image = prepare(kKelb, kSize);
    ASSERT_EQ(image.size(), kSize);
    ASSERT_NO_FATAL_FAILURE(start_ser2net(Accepter::rfc2217));
    DelayRelay relay(tcp_port_, 50);
    ASSERT_NE(relay.port(), 0);
    EXPECT_EQ(
        run_to_banner(kKelb, url(Accepter::rfc2217, relay.port()), {"--baud", "115200"}, "net.txt"),
        0)
        << run_->out() << corvell_err();
    // All of it up to the console exactly: a start command whose answer was waited for
    // too early says so on a line of its own, and the late banner would still end the run.
    const std::string name = url(Accepter::rfc2217, relay.port());
    const std::string head =
        transcript_with_script_warning(concat({"Open " + name + " OK."}, kDownloaded)) +
        kConsoleLine;
    EXPECT_EQ(run_->out().substr(0, head.size()), head);
    EXPECT_NE(run_->out().find(kBannerEnd), std::string::npos) << run_->out();
    const sim::RecordFile net = record("net.txt");
    EXPECT_EQ(
        first_difference(net.record.file, patched_image(OlderKind::kelb, image, kKelbNodes, false)),
        "");
    EXPECT_TRUE(net.record.started);
}

struct LostCase {
    const char *name;
    Accepter accepter;
    speed_t board_speed;  // what the board's side of the line is set to during the console
};

class ServerEnds : public NetworkPort, public ::testing::WithParamInterface<LostCase> {};

// The server goes while the console runs: the run says the link is lost, once, and ends
// with 3 under -timeout. Before that, the board's line shows whether the client's baud
// reached it: only RFC 2217 carries it; raw leaves the server's setting.
TEST_P(ServerEnds, DuringTheConsoleIsALostLink) {
    const LostCase &c = GetParam();
    ASSERT_FALSE(prepare(kKelb, 0).empty());
    ASSERT_NO_FATAL_FAILURE(start_ser2net(c.accepter));
    const std::string name = url(c.accepter, tcp_port_);
    start({"--target", "kelb", "--port", port_name_, "--port-dir", dir()},
          {"-t", "kelb", "-df", "ddr.inc", "-com", name, "-timeout", "600"});
    ASSERT_TRUE(run_->wait_stdout(
        [](const std::string &out) { return out.find(kBannerEnd) != std::string::npos; },
        kRunTimeoutMs))
        << run_->out() << corvell_err();
    EXPECT_EQ(line_speed(device()), c.board_speed);
    ASSERT_TRUE(run_->send("k"));
    ASSERT_TRUE(run_->wait_stdout(
        // The banner's own last line ends in "k": the echo comes after it.
        [](const std::string &out) {
            return out.find(std::string(kBannerEnd) + "\nk") != std::string::npos;
        },
        kRunTimeoutMs))
        << run_->out();
    stop_ser2net();
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 3) << run_->out() << corvell_err();
    const std::string lost = "k\nLost the link: serial port " + name + " hung up or failed.\n";
    ASSERT_GE(run_->out().size(), lost.size());
    EXPECT_EQ(run_->out().substr(run_->out().size() - lost.size()), lost);
    EXPECT_EQ(lines_of(run_->out(), LineFeed::dropped).front(), "Open " + name + " OK.");
    const sim::RecordFile board = board_run();
    EXPECT_EQ(std::string(board.record.console_keys.begin(), board.record.console_keys.end()), "k");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ServerEnds,
                         ::testing::Values(LostCase{"Raw", Accepter::raw, B9600},
                                           LostCase{"Rfc2217", Accepter::rfc2217, B115200}),
                         testsupport::CaseName());

// Ports that do not serve: nothing listens (refused at once), a listener whose queue of
// connections is full (no connection within the open's limit), one that takes the
// connection and says nothing (no telnet answer). The open fails with its line and one
// reason; no serial server is needed.
enum class Listener { none, full, silent };

struct UnservedCase {
    const char *name;
    const char *scheme;
    Listener listener;
    const char *reason;  // after "<name>: "; PORT stands for the port's number
};

// A listening socket on 127.0.0.1 that accepts nobody; with `fill`, its queue is filled
// first, so that a further connection is never taken.
class Listening {
  public:
    Listening(bool fill) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, fill ? 0 : 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // A queue of length 0 takes one connection; a second one in flight makes sure.
        for (int i = 0; fill && i < 2; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
    }
    ~Listening() {
        for (const int fd : fillers_) {
            ::close(fd);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

class NetworkPortUnserved : public RunFixture,
                            public ::testing::WithParamInterface<UnservedCase> {};

TEST_P(NetworkPortUnserved, OpenFailsWithTheReason) {
    const UnservedCase &c = GetParam();
    std::unique_ptr<Listening> listener;
    uint16_t port = 0;
    if (c.listener == Listener::none) {
        port = free_loopback_port();
    } else {
        listener = std::make_unique<Listening>(c.listener == Listener::full);
        port = listener->port();
    }
    ASSERT_NE(port, 0);
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"), script_text(kKelbNodes)));
    const std::string name = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port);
    const auto begun = std::chrono::steady_clock::now();
    LiveProcess run(CORVELL_BINARY, {"-t", "kelb", "-df", "ddr.inc", "-com", name}, dir());
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255) << run.err();
    // The open gives up after its limit, not later.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    std::string reason = c.reason;
    const size_t at = reason.find("PORT");
    if (at != std::string::npos) {
        reason.replace(at, 4, std::to_string(port));
    }
    // The script's warning, held for its place after the open line, follows the failure.
    EXPECT_EQ(run.out(), "OpenUART:open " + name + " failed.\nOpen " + name + " failed!\n" + name +
                             ": " + reason + "\n" + kScriptTextWarning + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, NetworkPortUnserved,
    ::testing::Values(
        UnservedCase{"RawRefused", "tcp", Listener::none,
                     "connection refused (nothing listens on port PORT of 127.0.0.1)."},
        UnservedCase{"Rfc2217Refused", "rfc2217", Listener::none,
                     "connection refused (nothing listens on port PORT of 127.0.0.1)."},
        UnservedCase{"RawNotTaken", "tcp", Listener::full, "no connection within 5 s."},
        UnservedCase{"Rfc2217Silent", "rfc2217", Listener::silent,
                     "no telnet answer within 5 s (for a raw port, use tcp://)."}),
    testsupport::CaseName());

}  // namespace
}  // namespace e2e
