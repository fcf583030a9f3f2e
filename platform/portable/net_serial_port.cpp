/*
 * Carries a serial port's reads, writes, settings and purges over a NetSocket, either as plain
 * bytes or through the telnet codec. Incoming data goes through pull() into pending_, from which
 * take() serves the reads; outgoing data and telnet control bytes share the queue out_, which
 * flush() hands to the socket. Blocking calls loop over these steps and sleep only in wait_once(),
 * which serves both directions so that neither stalls the other. A lost connection is recorded in
 * gone_ and gone_error_ and reported by later calls. For an RFC 2217 port, start() has to open the
 * negotiation before the port is used.
 */
#include "platform/portable/net_serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/portable/serial_read_deadline.h"

namespace platform::net {

namespace {

// Bytes taken into the send queue ahead of the socket, as a driver's output queue would
// hold them; a write waits when the queue is this full.
constexpr size_t SEND_QUEUE_MAX = 4096;
// Received bytes held for the reads; beyond this the socket is left to hold them.
constexpr size_t PENDING_MAX = 1u << 20;
constexpr size_t RECEIVE_PIECE = 4096;
// The most of the server's answers and this side's data queued at once.
constexpr size_t CONTROL_QUEUE_MAX = 65536;
// Settings and purges sent at open go out within this time.
constexpr uint32_t CONTROL_SEND_LIMIT_MS = 2000;

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left gives 1 and 0 is returned only once the deadline is reached. Callers
// rely on that 0 as their sign to stop.
uint32_t ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

// `detail` is used only for lookup_failed and other. The time-limit texts quote NET_OPEN_LIMIT_MS,
// so they fit only when the caller waited with that limit.
std::string net_open_failure_text(const std::string &shown, const NetPortName &name,
                                  NetOpenFailure why, const std::string &detail) {
    const std::string limit = std::to_string(NET_OPEN_LIMIT_MS / 1000) + " s";
    switch (why) {
        case NetOpenFailure::bad_name:
            return shown + ": names no network port (tcp://HOST:PORT or rfc2217://HOST:PORT).";
        case NetOpenFailure::unknown_host:
            return shown + ": unknown host " + name.host + ".";
        case NetOpenFailure::lookup_failed:
            return shown + ": cannot look up " + name.host + ": " + detail + ".";
        case NetOpenFailure::refused:
            return shown + ": connection refused (nothing listens on port " + name.port + " of " +
                   name.host + ").";
        case NetOpenFailure::timed_out:
            return shown + ": no connection within " + limit + ".";
        case NetOpenFailure::refused_option:
            return shown +
                   ": the server refused RFC 2217's com port control (for a raw port, use "
                   "tcp://).";
        case NetOpenFailure::no_answer:
            return shown + ": no telnet answer within " + limit + " (for a raw port, use tcp://).";
        case NetOpenFailure::closed:
            return shown + ": the server closed the connection.";
        case NetOpenFailure::other:
            break;
    }
    return shown + ": " + detail + ".";
}

// Both `failed` and `ok` fall to `other`, whose text relies on the detail the caller supplies.
NetOpenFailure start_failure(StartResult result) {
    switch (result) {
        case StartResult::refused_option:
            return NetOpenFailure::refused_option;
        case StartResult::no_answer:
            return NetOpenFailure::no_answer;
        case StartResult::closed:
            return NetOpenFailure::closed;
        default:
            return NetOpenFailure::other;
    }
}

// Takes ownership of the socket. Until set_line() is called, the backlog assumes 115200 baud at 10
// bits a character, 11520 bytes per second.
NetSerialPort::NetSerialPort(std::unique_ptr<NetSocket> socket, NetKind kind)
    : socket_(std::move(socket)), kind_(kind) {
    backlog_.set_rate(115200, 10);
}

// Uses the steady clock because LineBacklog needs times that do not run backwards.
uint64_t NetSerialPort::now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

// Stores the error and returns false, so a caller can fail in a single return statement.
bool NetSerialPort::fail(int code) {
    error_ = code;
    return false;
}

// Reads until the socket has nothing more, the connection ends or pending_ is full. The limit is
// tested before each piece, so pending_ can reach 1048575 + 4096 unread bytes. Bytes already held
// stay readable after gone_ is set.
void NetSerialPort::pull() {
    uint8_t buffer[RECEIVE_PIECE];
    while (!gone_ && pending_.size() - pending_start_ < PENDING_MAX) {
        const long n = socket_->receive_some(buffer, sizeof buffer);
        // -1 means that nothing waits at present, 0 that the other side hung up, and lower values
        // are socket errors.
        if (n == -1) {
            return;  // nothing more waits
        }
        if (n <= 0) {
            gone_ = true;
            gone_error_ = n == 0 ? socket_->hangup_error() : socket_->last_error();
            return;
        }
        if (pending_start_ > 0 && pending_start_ == pending_.size()) {
            pending_.clear();
            pending_start_ = 0;
        }
        if (kind_ == NetKind::raw) {
            pending_.insert(pending_.end(), buffer, buffer + n);
        } else {
            std::vector<uint8_t> reply;
            telnet_.receive(buffer, static_cast<size_t>(n), &pending_, &reply);
            // Replies have to go out even if the caller only reads, or the server's negotiation
            // would hang. queue_control() may set gone_ here, which ends the loop.
            if (!reply.empty()) {
                queue_control(reply);
            }
        }
    }
}

// Sends what the socket will take now and returns true even if bytes remain; false means the
// connection failed. After 60 of 100 bytes are sent, out_start_ is 60 and the next call continues
// from there. The storage is reset only when the queue is empty.
bool NetSerialPort::flush() {
    while (out_start_ < out_.size()) {
        const long n = socket_->send_some(out_.data() + out_start_, out_.size() - out_start_);
        if (n < 0) {
            gone_ = true;
            gone_error_ = socket_->last_error();
            return fail(gone_error_);
        }
        if (n == 0) {
            break;
        }
        out_start_ += static_cast<size_t>(n);
    }
    if (out_start_ == out_.size()) {
        out_.clear();
        out_start_ = 0;
    }
    return true;
}

void NetSerialPort::queue_control(const std::vector<uint8_t> &bytes) {
    // A server that keeps asking for answers without reading them is broken: the queue
    // it would build is not kept.
    if (out_.size() - out_start_ + bytes.size() > CONTROL_QUEUE_MAX) {
        gone_ = true;
        gone_error_ = socket_->hangup_error();
        return;
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    // The result is not needed, because a failed flush leaves its mark in gone_, which the
    // callers' loops test.
    flush();
}

// Copies what is already held and never waits. Taken bytes are skipped by moving pending_start_;
// the buffer is reset once all of it has been read, which saves shifting the rest on each read.
uint32_t NetSerialPort::take(uint8_t *out, uint32_t capacity) {
    const size_t available = pending_.size() - pending_start_;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(available, capacity));
    if (n > 0) {
        std::memcpy(out, pending_.data() + pending_start_, n);
        pending_start_ += n;
    }
    if (pending_start_ == pending_.size()) {
        pending_.clear();
        pending_start_ = 0;
    }
    return n;
}

NetSocket::Wake NetSerialPort::wait_once(bool read, WaitHandle key, uint32_t timeout_ms) {
    // Asks for writability only while something is queued, so that a socket with mere room to send
    // does not end an idle wait.
    const bool write = out_start_ < out_.size();
    const NetSocket::Wake wake = socket_->wait(read, write, key, timeout_ms);
    if (wake.writable) {
        flush();
    }
    if (wake.readable) {
        pull();
    }
    return wake;
}

// A raw port has nothing to negotiate. For RFC 2217, only the server's answer on COM-PORT-OPTION
// decides the result; the other options may still be open. With a limit of 0 it looks once at what
// has arrived.
StartResult NetSerialPort::start(uint32_t limit_ms) {
    if (kind_ == NetKind::raw) {
        return StartResult::ok;
    }
    queue_control(telnet_.opening());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        pull();
        // Tested before gone_, so a server that refuses the option and then hangs up is reported
        // as a refusal, not as a closed connection.
        if (telnet_.com_port_answered()) {
            return telnet_.com_port_agreed() ? StartResult::ok : StartResult::refused_option;
        }
        if (gone_) {
            error_ = gone_error_;
            return error_ == socket_->hangup_error() ? StartResult::closed : StartResult::failed;
        }
        const uint32_t left = ms_left(deadline);
        if (left == 0) {
            return StartResult::no_answer;
        }
        wait_once(true, NO_WAIT_HANDLE, left);
    }
}

// Success means the bytes were queued, not that they were sent or carried by the line. Running out
// of time also returns true, with *written below `length`. After a failure *written still holds
// the count queued so far.
bool NetSerialPort::write(const SerialTimeouts &t, const uint8_t *data, uint32_t length,
                          uint32_t *written) {
    uint32_t done = 0;
    if (written != nullptr) {
        *written = 0;
    }
    // With 1 ms per byte, a constant of 50 and 1000 bytes the limit is 1050 ms. If both settings
    // are 0, the write waits without limit.
    const uint64_t limit_ms =
        static_cast<uint64_t>(t.write_total_per_byte) * length + t.write_total_constant;
    const bool limited = limit_ms != 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (done < length) {
        if (gone_) {
            return fail(gone_error_);
        }
        const size_t queued = out_.size() - out_start_;
        if (queued < SEND_QUEUE_MAX) {
            // Each byte takes at most two in the queue.
            const size_t room = (SEND_QUEUE_MAX - queued + 1) / 2;
            // The room is rounded up so that it is at least 1 and the loop moves on. An empty
            // queue gives 4097 / 2 = 2048; with 4095 queued it is 1, which may double to 2 and
            // leave the queue at 4097.
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, length - done));
            if (kind_ == NetKind::raw) {
                out_.insert(out_.end(), data + done, data + done + n);
            } else {
                TelnetClient::escape(data + done, n, &out_);
            }
            // Counts the bytes before escaping, because a doubled IAC is undone before the line
            // and takes no line time.
            backlog_.sent(n, now_us());
            done += n;
            if (written != nullptr) {
                *written = done;
            }
            if (!flush()) {
                return false;
            }
            continue;
        }
        if (!flush()) {
            return false;
        }
        if (out_.size() - out_start_ < SEND_QUEUE_MAX) {
            continue;
        }
        const uint32_t left = limited ? ms_left(deadline) : WAIT_FOREVER;
        if (limited && left == 0) {
            break;
        }
        // Answers from the server are taken in meanwhile, so that neither side's buffers
        // fill with the other waiting.
        wait_once(true, NO_WAIT_HANDLE, left);
    }
    // A last attempt whose failure does not change this call's result: the bytes count as queued,
    // and the next write finds gone_ set.
    flush();
    return true;
}

// Returns true with fewer bytes, even none, when time runs out. Each pass takes what is held
// before testing gone_, so data that came before the end of the connection is delivered first.
bool NetSerialPort::read(const SerialTimeouts &t, uint8_t *data, uint32_t length,
                         uint32_t *received) {
    uint32_t done = 0;
    if (received != nullptr) {
        *received = 0;
    }
    const uint64_t total_ms =
        static_cast<uint64_t>(t.read_total_per_byte) * length + t.read_total_constant;
    const bool total_limited = total_ms != 0;
    const Clock::time_point total_deadline = Clock::now() + std::chrono::milliseconds(total_ms);
    Clock::time_point last_byte{};
    while (done < length) {
        pull();
        const uint32_t n = take(data + done, length - done);
        if (n > 0) {
            done += n;
            last_byte = Clock::now();
            if (received != nullptr) {
                *received = done;
            }
            continue;
        }
        if (gone_) {
            return fail(gone_error_);
        }
        Clock::time_point deadline;
        // last_byte holds no real time while `done` is 0; both are passed so that the interval can
        // be judged from the latest byte taken.
        const bool limited = serial_timeouts::next_byte_deadline(
            total_limited, total_deadline, done, t.read_interval, last_byte, &deadline);
        const uint32_t left = limited ? ms_left(deadline) : WAIT_FOREVER;
        if (limited && left == 0) {
            break;
        }
        wait_once(true, NO_WAIT_HANDLE, left);
    }
    return true;
}

bool NetSerialPort::set_line(uint32_t baud, uint8_t data_bits, SerialParity parity,
                             uint8_t stop_bits) {
    // Refused settings change nothing: the check comes before the backlog rate and the queue are
    // touched.
    if (baud == 0 || data_bits < 5 || data_bits > 8 || (stop_bits != 1 && stop_bits != 2)) {
        return fail(socket_->invalid_error());
    }
    // One start bit, the data bits, an optional parity bit and the stop bits: 8N1 gives 10, and
    // 8E1 gives 11, so 115200 baud becomes 10472 bytes per second. On a raw port this estimate is
    // all that changes, as nothing is sent to the far side.
    backlog_.set_rate(baud, 1u + data_bits + (parity == SerialParity::none ? 0u : 1u) + stop_bits);
    if (kind_ == NetKind::rfc2217) {
        const uint8_t parity_code = parity == SerialParity::none  ? COM_PARITY_NONE
                                    : parity == SerialParity::odd ? COM_PARITY_ODD
                                                                  : COM_PARITY_EVEN;
        // The server's answers are taken out of the data as they come, and not awaited: a
        // server may leave some of them unanswered.
        for (const std::vector<uint8_t> &command :
             {TelnetClient::set_baudrate(baud), TelnetClient::set_datasize(data_bits),
              TelnetClient::set_parity(parity_code), TelnetClient::set_stopsize(stop_bits)}) {
            out_.insert(out_.end(), command.begin(), command.end());
        }
        // The commands are queued together and sent in one go. Those still unsent at the limit
        // stay in out_ for a later flush, and only a lost connection makes the call fail.
        finish(CONTROL_SEND_LIMIT_MS);
        if (gone_) {
            return fail(gone_error_);
        }
    }
    return true;
}

// Without either clear flag this succeeds and does nothing. The purge command is queued behind
// bytes already in out_, so the server receives those first.
bool NetSerialPort::purge(uint32_t flags) {
    const bool rx = (flags & SERIAL_PURGE_RXCLEAR) != 0;
    const bool tx = (flags & SERIAL_PURGE_TXCLEAR) != 0;
    if (!rx && !tx) {
        return true;
    }
    if (kind_ == NetKind::rfc2217) {
        const uint8_t which =
            rx && tx ? COM_PURGE_BOTH : (rx ? COM_PURGE_RECEIVE : COM_PURGE_TRANSMIT);
        const std::vector<uint8_t> command = TelnetClient::purge_data(which);
        out_.insert(out_.end(), command.begin(), command.end());
        finish(CONTROL_SEND_LIMIT_MS);
    }
    if (rx) {
        // Waiting bytes are drawn in through pull() before being thrown away, so the codec still
        // sees the telnet commands among them and keeps its place in the stream.
        pull();
        pending_.clear();
        pending_start_ = 0;
    }
    if (tx) {
        backlog_.clear();
    }
    return !gone_ || fail(gone_error_);
}

// The count fits 32 bits because pull() bounds pending_. A lost connection is not reported here;
// line_gone() and the reads tell of it.
bool NetSerialPort::input_waiting(uint32_t *count) {
    pull();
    *count = static_cast<uint32_t>(pending_.size() - pending_start_);
    return true;
}

// An estimate from the line rate and the bytes given to write(), not the length of out_; those
// bytes were counted when they were queued.
uint32_t NetSerialPort::output_waiting() {
    return backlog_.waiting(now_us());
}

// Pulls first, since the end shows only when the socket is read. While pending_ is full nothing is
// read, so an end behind that data is noticed only after reads make room.
bool NetSerialPort::line_gone() {
    pull();
    return gone_;
}

// Data arriving during the wait is kept for later reads. A timeout of 0 makes a single check.
bool NetSerialPort::wait_gone(uint32_t timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pull();
        if (gone_) {
            return true;
        }
        const uint32_t left = timeout_ms == WAIT_FOREVER ? WAIT_FOREVER : ms_left(deadline);
        if (left == 0) {
            return false;
        }
        // With the reads' share held in full, only the send queue is looked after.
        const bool room = pending_.size() - pending_start_ < PENDING_MAX;
        // Waiting for input with pending_ full would wake at once on data that pull() will not
        // take, and the loop would spin.
        wait_once(room, NO_WAIT_HANDLE, left);
    }
}

// A lost connection is reported as input, so that the caller goes on to read and finds the end
// there.
SerialWake NetSerialPort::wait_input_or_key(WaitHandle key, uint32_t timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pull();
        if (pending_start_ < pending_.size() || gone_) {
            return SerialWake::input;
        }
        const uint32_t left = timeout_ms == WAIT_FOREVER ? WAIT_FOREVER : ms_left(deadline);
        // A timeout of 0 still passes through one wait with no time left, so the key is polled;
        // the check after the wait then ends the call.
        if (left == 0 && timeout_ms != 0) {
            return SerialWake::timed_out;
        }
        const NetSocket::Wake wake = wait_once(true, key, left);
        // The key wins when both come in the same wake. The bytes are already in pending_ and are
        // found by the next call.
        if (wake.key) {
            return SerialWake::key;
        }
        if (pending_start_ < pending_.size() || gone_) {
            return SerialWake::input;
        }
        if (left == 0) {
            return SerialWake::timed_out;
        }
    }
}

SerialConsoleRead NetSerialPort::console_read(WaitHandle key, uint32_t timeout_ms, uint8_t *buffer,
                                              uint32_t capacity) {
    SerialConsoleRead result;
    const SerialWake wake = wait_input_or_key(key, timeout_ms);
    result.key = wake == SerialWake::key;
    if (wake == SerialWake::input) {
        result.received = take(buffer, capacity);
        if (result.received > 0) {
            return result;  // the end after these bytes is told by the next pass
        }
    }
    if (gone_ && pending_start_ == pending_.size()) {
        // Keeps an error recorded earlier and fills in the connection's own only when there is
        // none.
        if (error_ == 0) {
            error_ = gone_error_;
        }
        result.gone = true;
    }
    return result;
}

// Sends the queue until it is empty, the time is up or the connection is lost. It returns no
// result, so callers look at gone_. Input is taken in during the wait, so a server that is itself
// blocked on sending can go on reading.
void NetSerialPort::finish(uint32_t limit_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!gone_ && flush() && out_start_ < out_.size()) {
        const uint32_t left = ms_left(deadline);
        if (left == 0) {
            return;
        }
        wait_once(true, NO_WAIT_HANDLE, left);
    }
}

}  // namespace platform::net
