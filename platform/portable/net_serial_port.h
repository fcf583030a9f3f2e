// A serial port reached over a TCP connection, as the serial facility offers it: raw bytes
// (a raw accepter) or telnet with RFC 2217's com port control. Everything but the socket
// itself is here, once for every system; each system supplies a NetSocket (posix/ and
// windows/net_serial.cpp) and hooks the port into its serial facility.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/portable/net_serial_codec.h"
#include "platform/serial_port.h"
#include "platform/wait.h"

namespace platform::net {

// One connected, non-blocking stream socket.
class NetSocket {
  public:
    virtual ~NetSocket() = default;
    // Sends what the socket takes at once: the count sent, 0 when it takes nothing now, -1
    // on an error.
    virtual long send_some(const uint8_t *data, size_t length) = 0;
    // Receives what waits: the count, 0 at the end of the stream, -1 when nothing waits,
    // -2 on an error.
    virtual long receive_some(uint8_t *data, size_t capacity) = 0;
    struct Wake {
        bool readable = false;  // bytes, the end of the stream or an error wait
        bool writable = false;
        bool key = false;
    };
    // Waits up to `timeout_ms` (WAIT_FOREVER: no limit) for the socket to be readable (when
    // `read`), writable (when `write`), or `key` (NO_WAIT_HANDLE: none) to be ready.
    virtual Wake wait(bool read, bool write, WaitHandle key, uint32_t timeout_ms) = 0;
    // The system's code of the last failed call.
    virtual int last_error() const = 0;
    // The code that stands for a line that has gone (the far side closed).
    virtual int hangup_error() const = 0;
    // The code for an operation that does not fit (a bad setting).
    virtual int invalid_error() const = 0;
};

// Why a network port did not open, beyond the socket's own connect.
enum class StartResult { ok, refused_option, no_answer, closed, failed };

// The connection and the RFC 2217 negotiation together get this long at an open.
constexpr uint32_t NET_OPEN_LIMIT_MS = 5000;

// Why an open failed, for the reason's line.
enum class NetOpenFailure {
    bad_name,        // not tcp://HOST:PORT or rfc2217://HOST:PORT
    unknown_host,    // the name has no address
    lookup_failed,   // the lookup itself failed (`detail`: the resolver's words)
    refused,         // nothing listens there
    timed_out,       // no connection within NET_OPEN_LIMIT_MS
    refused_option,  // the server refused RFC 2217
    no_answer,       // no telnet answer within the limit
    closed,          // the server closed the connection at once
    other,           // `detail`: the system's words
};

// The reason's line, naming the port as the user wrote it (`shown`), the same on every
// system.
std::string net_open_failure_text(const std::string &shown, const NetPortName &name,
                                  NetOpenFailure why, const std::string &detail);

// What a StartResult other than ok means for the reason.
NetOpenFailure start_failure(StartResult result);

class NetSerialPort {
  public:
    NetSerialPort(std::unique_ptr<NetSocket> socket, NetKind kind);

    // RFC 2217: offers the options and waits up to `limit_ms` for the server's answer to
    // COM-PORT-OPTION. Raw: nothing to do.
    StartResult start(uint32_t limit_ms);

    // The serial facility's calls; false with error() set on failure.
    bool write(const SerialTimeouts &t, const uint8_t *data, uint32_t length, uint32_t *written);
    bool read(const SerialTimeouts &t, uint8_t *data, uint32_t length, uint32_t *received);
    bool set_line(uint32_t baud, uint8_t data_bits, SerialParity parity, uint8_t stop_bits);
    bool purge(uint32_t flags);
    bool input_waiting(uint32_t *count);
    // The bytes the far line cannot have carried yet at its rate (the socket hides the
    // real queue).
    uint32_t output_waiting();
    bool line_gone();
    bool wait_gone(uint32_t timeout_ms);
    SerialWake wait_input_or_key(WaitHandle key, uint32_t timeout_ms);
    SerialConsoleRead console_read(WaitHandle key, uint32_t timeout_ms, uint8_t *buffer,
                                   uint32_t capacity);
    // Sends what is still queued, for up to `limit_ms`, before the port closes.
    void finish(uint32_t limit_ms);

    int error() const { return error_; }
    const TelnetClient &telnet() const { return telnet_; }

  private:
    bool fail(int code);
    // Takes in what the socket has now; false on an error or the end (gone_ then set).
    void pull();
    // Sends what it can of the queue without waiting; false on an error.
    bool flush();
    void queue_control(const std::vector<uint8_t> &bytes);
    uint32_t take(uint8_t *out, uint32_t capacity);
    static uint64_t now_us();
    // Waits on the socket (readable; writable while something is queued) and `key` up to
    // `timeout_ms`; sends or takes in what it can after the wake.
    NetSocket::Wake wait_once(bool read, WaitHandle key, uint32_t timeout_ms);

    std::unique_ptr<NetSocket> socket_;
    const NetKind kind_;
    TelnetClient telnet_;
    LineBacklog backlog_;
    std::vector<uint8_t> pending_;  // the line's received bytes not yet read
    size_t pending_start_ = 0;
    std::vector<uint8_t> out_;  // bytes for the socket, already encoded
    size_t out_start_ = 0;
    bool gone_ = false;
    int gone_error_ = 0;
    int error_ = 0;
};

}  // namespace platform::net
