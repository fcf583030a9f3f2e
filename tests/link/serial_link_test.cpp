// The serial link and the termios port under it, on a pseudo-terminal: opening by name,
// exclusive use, line settings, time limits, purge on open, closing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "link/device.h"
#include "pty_board.h"

namespace {

using namespace testserial;

// Another program holding the port: a child process that opens the slave and takes the
// same lock as the serial port does, until the holder is destroyed.
class LockHolder {
  public:
    explicit LockHolder(const std::string &path) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            prctl(PR_SET_NAME, "lockholder");
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
            const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
            char c;
            n = read(release[0], &c, 1);  // until the parent lets go
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char ok = 0;
        locked_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    void release() {
        if (release_fd_ >= 0) {
            close(release_fd_);
            release_fd_ = -1;
            waitpid(pid_, nullptr, 0);
        }
    }
    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

std::string open_uart(const char *name, int *result) {
    testing::internal::CaptureStdout();
    *result = OpenUART(name);
    return testing::internal::GetCapturedStdout();
}

class OpenRefused : public SerialRoute {};

TEST_F(OpenRefused, PortThatDoesNotExist) {
    testsupport::ScratchDir empty;
    setenv("CORVELL_PORT_DIR", empty.path().c_str(), 1);
    // No entry in the folder and no such system port either; the reason names the device
    // path that was tried, or says that the name names no port at all.
    const struct {
        const char *name;
        const char *reason;
    } cases[] = {
        {"COM9999",
         "/dev/ttyS9998: no such device. CORVELL_PORT_DIR's folder <dir> has no entry "
         "COM9999."},
        {"COM0", "COM0: names no serial port (COM1, COM2, ...)."},
        {"LPT1", "LPT1: names no serial port (COM1, COM2, ...)."},
        {"COMX", "COMX: names no serial port (COM1, COM2, ...)."},
    };
    for (const auto &c : cases) {
        int result = -1;
        EXPECT_EQ(open_uart(c.name, &result),
                  std::string("OpenUART:open ") + c.name + " failed.\n");
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(g_uart_handle, nullptr) << c.name;
        std::string reason = c.reason;
        if (reason.find("<dir>") != std::string::npos) {
            reason.replace(reason.find("<dir>"), 5, empty.path());
        }
        EXPECT_EQ(UARTOpenFailure(), reason);
    }
}

TEST_F(OpenRefused, EntryThatIsNoTerminal) {
    testsupport::ScratchDir dir;
    dir.write("COM5", "not a terminal");
    setenv("CORVELL_PORT_DIR", dir.path().c_str(), 1);
    int result = -1;
    EXPECT_EQ(open_uart("COM5", &result), "OpenUART:open COM5 failed.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_uart_handle, nullptr);
    EXPECT_EQ(std::string(UARTOpenFailure()),
              dir.file("COM5") + ": not a terminal, so not a serial port.");
}

TEST_F(OpenRefused, PortHeldByAnotherProgram) {
    PtyBoard port(serial_board(TARGET_KELB));
    LockHolder holder(port.transport.slave_path());
    ASSERT_TRUE(holder.locked());
    int result = -1;
    EXPECT_EQ(open_uart(PORT_NAME, &result), "OpenUART:open COM7 failed.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_uart_handle, nullptr);
    // The lock's owner is found by the device and named.
    EXPECT_EQ(std::string(UARTOpenFailure()), port.dir.file(PORT_NAME) +
                                                  ": busy: locked by lockholder (pid " +
                                                  std::to_string(holder.pid()) + ").");

    // Once the other program has let go, the same port opens; the reason is gone.
    holder.release();
    EXPECT_EQ(open_uart(PORT_NAME, &result), "");
    EXPECT_EQ(result, 1);
    EXPECT_NE(g_uart_handle, nullptr);
    EXPECT_STREQ(UARTOpenFailure(), "");
}

// A pseudo-terminal's other side always holds it open: no warning for it, even with
// another process holding it as well.
TEST_F(OpenRefused, NoSharingWarningForAPseudoTerminal) {
    PtyBoard port(serial_board(TARGET_KELB));
    const int other = open(port.transport.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    platform::SerialHandle handle = platform::serial_open(PORT_NAME);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform::serial_sharing_warning(handle), "");
    platform::serial_close(handle);
    close(other);
}

TEST_F(OpenRefused, SecondOpenInTheSameProcess) {
    PtyBoard port(serial_board(TARGET_KELB));
    platform::SerialHandle first = platform::serial_open(PORT_NAME);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(platform::serial_open(PORT_NAME), nullptr);
    EXPECT_EQ(platform::serial_last_error(), EBUSY);
    platform::serial_close(first);
    // Closing gives the exclusive hold back.
    platform::SerialHandle again = platform::serial_open(PORT_NAME);
    EXPECT_NE(again, nullptr);
    platform::serial_close(again);
}

// The device name is the port name with the (empty) prefix in a 128-character buffer: a
// name of 127 characters fits, one of 128 does not, even when the port exists.
TEST_F(OpenRefused, NameTooLongForTheDeviceBuffer) {
    testsupport::ScratchDir dir;
    setenv("CORVELL_PORT_DIR", dir.path().c_str(), 1);
    sim::PtyTransport fits(nullptr, dir.path(), "COM" + std::string(124, '1'));
    sim::PtyTransport too_long(nullptr, dir.path(), "COM" + std::string(125, '1'));
    ASSERT_TRUE(fits.start());
    ASSERT_TRUE(too_long.start());

    const std::string fitting_name = "COM" + std::string(124, '1');
    int result = -1;
    EXPECT_EQ(open_uart(fitting_name.c_str(), &result), "");
    EXPECT_EQ(result, 1);
    CloseUART();

    const std::string long_name = "COM" + std::string(125, '1');
    EXPECT_EQ(open_uart(long_name.c_str(), &result), "OpenUART:open " + long_name + " failed.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_uart_handle, nullptr);
}

// The open leaves a binary line whatever the port had before; hardware flow control
// stays as it was.
class LineSettings : public SerialRoute, public testing::WithParamInterface<bool> {};

TEST_P(LineSettings, RawBinaryAt115200AndFlowControlKept) {
    const bool crtscts = GetParam();
    PtyBoard port(serial_board(TARGET_KELB), /*cooked=*/true);
    termios before;
    ASSERT_TRUE(port.transport.line_settings(&before));
    if (crtscts) {
        before.c_cflag |= CRTSCTS;
    } else {
        before.c_cflag &= ~CRTSCTS;
    }
    ASSERT_TRUE(port.transport.set_line_settings(before));

    int result = 0;
    ASSERT_EQ(open_uart(PORT_NAME, &result), "");
    ASSERT_EQ(result, 1);
    termios after;
    ASSERT_TRUE(port.transport.line_settings(&after));

    struct Flag {
        const char *name;
        tcflag_t field;
        tcflag_t mask;
        tcflag_t expected;
    } flags[] = {
        {"ICRNL", after.c_iflag, ICRNL, 0},
        {"INLCR", after.c_iflag, INLCR, 0},
        {"IGNCR", after.c_iflag, IGNCR, 0},
        {"ISTRIP", after.c_iflag, ISTRIP, 0},
        {"IXON", after.c_iflag, IXON, 0},
        {"IXOFF", after.c_iflag, IXOFF, 0},
        {"BRKINT", after.c_iflag, BRKINT, 0},
        {"PARMRK", after.c_iflag, PARMRK, 0},
        {"OPOST", after.c_oflag, OPOST, 0},
        {"ECHO", after.c_lflag, ECHO, 0},
        {"ECHONL", after.c_lflag, ECHONL, 0},
        {"ICANON", after.c_lflag, ICANON, 0},
        {"ISIG", after.c_lflag, ISIG, 0},
        {"IEXTEN", after.c_lflag, IEXTEN, 0},
        {"CSIZE", after.c_cflag, CSIZE, CS8},
        {"PARENB", after.c_cflag, PARENB, 0},
        {"CSTOPB", after.c_cflag, CSTOPB, 0},
        {"CREAD", after.c_cflag, CREAD, CREAD},
        {"CLOCAL", after.c_cflag, CLOCAL, CLOCAL},
        {"CRTSCTS", after.c_cflag, CRTSCTS, crtscts ? static_cast<tcflag_t>(CRTSCTS) : 0},
    };
    for (const Flag &f : flags) {
        EXPECT_EQ(f.field & f.mask, f.expected) << f.name;
    }
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
}

INSTANTIATE_TEST_SUITE_P(HardwareFlowControl, LineSettings, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? "on" : "off";
                         });

class OpenPort : public SerialRoute {
  protected:
    void open_port(PtyBoard &port) {
        ASSERT_TRUE(port.started);
        int result = 0;
        ASSERT_EQ(open_uart(PORT_NAME, &result), "");
        ASSERT_EQ(result, 1);
    }
    uint32_t waiting() {
        uint32_t flags = 0;
        uint32_t in_queue = 0;
        EXPECT_TRUE(platform::serial_clear_errors(g_uart_handle, &flags, &in_queue));
        return in_queue;
    }
};

TEST_F(OpenPort, BytesSentBeforeTheOpenArePurged) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    port.transport.inject({'o', 'l', 'd', 0x00, 0x0A});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open_port(port);
    EXPECT_EQ(waiting(), 0u);

    // What comes after the open is kept and counted.
    port.transport.inject({'n', 'e', 'w'});
    EXPECT_TRUE(eventually([&] { return waiting() == 3; }));
    uint8_t buffer[3] = {};
    EXPECT_EQ(ReadUART(3, buffer), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

TEST_F(OpenPort, ReadFromASilentBoardEndsAfterItsTotalLimit) {
    PtyBoard port(serial_board(TARGET_KELB, sim::Behaviour::silent));
    open_port(port);
    uint8_t buffer[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    const auto start = Clock::now();
    uint32_t received = 99;
    EXPECT_NE(ReadUART(4, buffer, &received), 0);
    const long took = elapsed_ms(start);
    EXPECT_EQ(received, 0u);
    // 500 ms per byte asked for and 5000 ms.
    EXPECT_GE(took, 6950);
    EXPECT_LE(took, 7600);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(4, 0xAB));
}

TEST_F(OpenPort, ReadEndsOneSecondAfterTheLastByte) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    std::atomic<long> sent_at{0};
    const auto start = Clock::now();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sent_at = elapsed_ms(start);
        port.transport.inject({0x0D});
    });
    uint8_t buffer[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    uint32_t received = 99;
    EXPECT_NE(ReadUART(4, buffer, &received), 0);
    const long returned_at = elapsed_ms(start);
    sender.join();
    EXPECT_EQ(received, 1u);
    EXPECT_GE(returned_at - sent_at, 950);
    EXPECT_LE(returned_at - sent_at, 1400);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4),
              (std::vector<uint8_t>{0x0D, 0xAB, 0xAB, 0xAB}));
}

TEST_F(OpenPort, ReadReturnsOnceAllBytesCame) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    const auto start = Clock::now();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        port.transport.inject({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        port.transport.inject({3, 4, 5});  // one more than asked for: stays queued
    });
    uint8_t buffer[4] = {};
    uint32_t received = 0;
    EXPECT_NE(ReadUART(4, buffer, &received), 0);
    const long took = elapsed_ms(start);
    sender.join();
    EXPECT_EQ(received, 4u);
    EXPECT_GE(took, 550);
    EXPECT_LE(took, 900);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(eventually([&] { return waiting() == 1; }));
}

TEST_F(OpenPort, OneByteWriteReturnsAtOnce) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    const uint8_t key = 0x13;
    uint32_t written = 0;
    const auto start = Clock::now();
    EXPECT_EQ(WriteUART(&key, 1, &written), 1);
    EXPECT_LT(elapsed_ms(start), 200);
    EXPECT_EQ(written, 1u);
    ASSERT_TRUE(port.transport.wait_host_bytes(1, 2000));
    EXPECT_EQ(port.transport.host_bytes(), std::vector<uint8_t>{0x13});
}

// The limits themselves, with short values set straight on the port.
TEST_F(OpenPort, LimitsAsSet) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    struct Case {
        const char *name;
        platform::SerialTimeouts limits;
        uint32_t length;
        long inject_after_ms;  // one byte at this time, or -1 for none
        long min_ms;
        long max_ms;
    } cases[] = {
        {"total: per byte and constant", {0, 100, 200, 0, 0}, 3, -1, 480, 700},
        {"interval from the byte on", {150, 0, 5000, 0, 0}, 4, 200, 330, 470},
        {"total ends before the interval", {1000, 0, 400, 0, 0}, 4, 200, 380, 600},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(platform::serial_set_timeouts(g_uart_handle, c.limits));
        const auto start = Clock::now();
        std::thread sender([&] {
            if (c.inject_after_ms >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.inject_after_ms));
                port.transport.inject({0x11});
            }
        });
        uint8_t buffer[8] = {};
        uint32_t received = 99;
        EXPECT_TRUE(platform::serial_read(g_uart_handle, buffer, c.length, &received)) << c.name;
        const long took = elapsed_ms(start);
        sender.join();
        EXPECT_GE(took, c.min_ms) << c.name;
        EXPECT_LE(took, c.max_ms) << c.name;
        EXPECT_EQ(received, c.inject_after_ms >= 0 ? 1u : 0u) << c.name;
    }
}

TEST_F(OpenPort, WriteToABoardThatTakesNothingEndsAtItsLimitWithFewerBytes) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    port.transport.set_reading(false);
    ASSERT_TRUE(platform::serial_set_timeouts(g_uart_handle, {0, 0, 0, 0, 400}));
    std::vector<uint8_t> data(256 * 1024, 0x55);
    uint32_t written = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(platform::serial_write(g_uart_handle, data.data(),
                                       static_cast<uint32_t>(data.size()), &written));
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 380);
    EXPECT_LE(took, 700);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
}

// The image goes out through the dispatch in pieces; a piece that takes no byte within the
// port's time limit ends the whole write as a failure, saying how far it got, and no byte
// after the gap is sent.
TEST_F(OpenPort, LongWriteInPiecesFailsAtThePieceThatStoppedMoving) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    port.transport.set_reading(false);
    ASSERT_TRUE(platform::serial_set_timeouts(g_uart_handle, {0, 0, 0, 0, 300}));
    std::vector<uint8_t> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 1021);
    }
    uint32_t written = 0;
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteDevice(data.data(), static_cast<uint32_t>(data.size()), &written), 0);
    const std::string said = testing::internal::GetCapturedStdout();
    // Two pieces' limits at most: one that still moved part of itself, one that moved none.
    EXPECT_LT(elapsed_ms(start), 10000);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_EQ(said.rfind("Write COM failed.\nThe serial port took " + std::to_string(written) +
                             " of 262144 bytes, then none for ",
                         0),
              0u)
        << said;
    port.transport.set_reading(true);
    ASSERT_TRUE(port.transport.wait_host_bytes(written, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(port.transport.host_bytes(),
              std::vector<uint8_t>(data.begin(), data.begin() + written));
}

TEST_F(OpenPort, TransfersFailOnceTheLineHungUp) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    EXPECT_FALSE(platform::serial_line_gone(g_uart_handle));
    port.transport.stop();
    EXPECT_TRUE(platform::serial_line_gone(g_uart_handle));
    const uint8_t key = 'k';
    uint32_t written = 7;
    EXPECT_EQ(WriteUART(&key, 1, &written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(UARTFailureCode(), EIO);
    uint8_t buffer[4] = {};
    const auto start = Clock::now();
    EXPECT_EQ(ReadUART(4, buffer), 0);
    EXPECT_LT(elapsed_ms(start), 500);
}

// The wait after the start watches the line: bytes the board sends do not end it (they
// stay for the console), a hang-up ends it at once.
TEST_F(OpenPort, WaitForTheLineToGoEndsOnAHangUpOnly) {
    PtyBoard port(serial_board(TARGET_KELB), false, /*with_board=*/false);
    open_port(port);
    port.transport.inject({'b', 'a', 'n', 'n', 'e', 'r'});
    auto start = Clock::now();
    EXPECT_EQ(WaitUARTLineGone(400), 0);
    EXPECT_GE(elapsed_ms(start), 350) << "the board's bytes ended the wait";
    EXPECT_TRUE(eventually([&] { return waiting() == 6; })) << "the bytes were taken";

    std::thread hang_up([&port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port.transport.stop();
    });
    start = Clock::now();
    EXPECT_EQ(WaitUARTLineGone(10000), 1);
    EXPECT_LT(elapsed_ms(start), 5000);
    hang_up.join();
}

TEST_F(OpenPort, CloseTwiceClosesOnce) {
    PtyBoard port(serial_board(TARGET_KELB));
    open_port(port);
    CloseUART();
    EXPECT_EQ(g_uart_handle, nullptr);
    // A descriptor opened now may reuse the port's number; a second close must not touch it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CloseUART();
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
    // The port is free again.
    platform::SerialHandle again = platform::serial_open(PORT_NAME);
    EXPECT_NE(again, nullptr);
    platform::serial_close(again);
}

TEST_F(OpenPort, CloseDeviceOnTheSerialRouteClearsTheHandle) {
    PtyBoard port(serial_board(TARGET_KELA));
    testsupport::use_link(LinkKind::serial, TARGET_KELA);
    open_port(port);
    CloseDevice();
    EXPECT_EQ(g_uart_handle, nullptr);
    platform::SerialHandle again = platform::serial_open(PORT_NAME);
    EXPECT_NE(again, nullptr);
    platform::serial_close(again);
}

}  // namespace
