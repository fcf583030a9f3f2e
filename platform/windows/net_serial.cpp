/*
 * Opens a TCP connection to a named network port and runs the portable serial port over it, with
 * Winsock as the transport. An open goes through parsing the name, host lookup, a connect attempt
 * per address and the port's own start, with one deadline measured from before the lookup. The
 * connected socket is non-blocking: sends and receives return at once, and a separate wait sleeps
 * until the socket, a caller's handle or a timeout ends it. Failures on the way come back as a
 * system code together with a text for a person.
 */
#include "platform/windows/net_serial.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <mutex>

namespace platform::windows {

namespace {

using Clock = std::chrono::steady_clock;

// The system's text for a Winsock code, without its line end.
std::string socket_text(int error) {
    char buffer[512] = {};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, buffer, sizeof buffer, nullptr);
    // When the system has no text for the code, length is 0 and the result becomes, for example,
    // "error 10061".
    std::string text(buffer, length);
    // System messages end in a full stop and a line break; both go, so that the text can stand
    // inside a longer sentence.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(error) : text;
}

// Winsock is started once for the process and stays for its life.
bool winsock_started() {
    static std::once_flag once;
    static bool started = false;
    // The outcome is kept as well: after a failed start each later call returns false without
    // trying again.
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// Whole milliseconds until the deadline, 0 once it has come. Rounding up matters: with 0.3 ms left
// this gives 1, so 0 is returned only when the time is really over.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Owns both the socket and the event and closes them when destroyed. The socket must already be
// non-blocking, as connect_one leaves it, since send_some and receive_some rely on WSAEWOULDBLOCK
// to return without waiting.
class WinsockSocket : public net::NetSocket {
  public:
    WinsockSocket(SOCKET socket, HANDLE event) : socket_(socket), event_(event) {}
    ~WinsockSocket() override {
        closesocket(socket_);
        CloseHandle(event_);
    }

    long send_some(const uint8_t *data, size_t length) override {
        // The cap keeps the size_t length within Winsock's int. A send may take less than was
        // offered, so the caller has to go on from the count returned.
        const int chunk = length > 65536 ? 65536 : static_cast<int>(length);
        const int n = ::send(socket_, reinterpret_cast<const char *>(data), chunk, 0);
        if (n != SOCKET_ERROR) {
            return n;
        }
        const int error = WSAGetLastError();
        // A full send buffer is no error: 0 means nothing was taken now, while -1 means a failure
        // whose code is in error_.
        if (error == WSAEWOULDBLOCK) {
            return 0;
        }
        error_ = error;
        return -1;
    }

    long receive_some(uint8_t *data, size_t capacity) override {
        const int chunk = capacity > 65536 ? 65536 : static_cast<int>(capacity);
        const int n = ::recv(socket_, reinterpret_cast<char *>(data), chunk, 0);
        if (n != SOCKET_ERROR) {
            // 0 here is the peer's orderly close, so "nothing has come yet" needs a value of its
            // own: -1 below, with -2 for a real error.
            return n;
        }
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            return -1;
        }
        error_ = error;
        return -2;
    }

    Wake wait(bool read, bool write, WaitHandle key, uint32_t timeout_ms) override {
        Wake wake;
        // A socket that is ready already ends the call without looking at the key. With a key and
        // a timeout of 0 the code goes on, because the key's handle still has to be polled.
        if (look(read, write, 0, &wake) || (key == NO_WAIT_HANDLE && timeout_ms == 0)) {
            return wake;
        }
        // The socket's events and the key's handle together; WSAEventSelect records a
        // condition that holds already, so nothing that came since the look is missed.
        WSAEventSelect(socket_, event_, FD_READ | FD_CLOSE | (write ? FD_WRITE : 0));
        const HANDLE handles[2] = {event_, reinterpret_cast<HANDLE>(key)};
        const DWORD count = key == NO_WAIT_HANDLE ? 1 : 2;
        const DWORD result = WaitForMultipleObjects(
            count, handles, FALSE, timeout_ms == WAIT_FOREVER ? INFINITE : timeout_ms);
        WSANETWORKEVENTS events{};
        WSAEnumNetworkEvents(socket_, event_, &events);  // resets the event
        // If both handles are signalled, the lower index is reported, so the key is noted only
        // when the socket's event was not set.
        if (result == WAIT_OBJECT_0 + 1) {
            wake.key = true;
        }
        // The event only ends the sleep; what is reported comes from a fresh look. After a timeout
        // with nothing ready, wake stays as it was made.
        look(read, write, 0, &wake);
        return wake;
    }

    int last_error() const override { return error_; }
    int hangup_error() const override { return ERROR_BROKEN_PIPE; }
    int invalid_error() const override { return ERROR_INVALID_PARAMETER; }

  private:
    // Whether the socket is ready now, by select: readable (data, the end or an error) or
    // writable as asked.
    bool look(bool read, bool write, int timeout_ms, Wake *wake) {
        fd_set readers, writers, errors;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        FD_ZERO(&errors);
        if (read) {
            FD_SET(socket_, &readers);
        }
        if (write) {
            FD_SET(socket_, &writers);
        }
        // Watched whatever was asked: Winsock's select fails when all its sets are empty, which a
        // wait for the key alone would otherwise cause.
        FD_SET(socket_, &errors);
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        if (select(0, &readers, &writers, &errors, &limit) <= 0) {
            return false;
        }
        // An exception counts as readable, even if reading was not asked for, so that the caller's
        // next receive can fetch the error.
        wake->readable = FD_ISSET(socket_, &readers) || FD_ISSET(socket_, &errors);
        wake->writable = FD_ISSET(socket_, &writers);
        return wake->readable || wake->writable;
    }

    SOCKET socket_;
    HANDLE event_;
    int error_ = 0;
};

// Connects to one address within the deadline: the socket, or INVALID_SOCKET with *error
// set (WSAETIMEDOUT when the time ran out).
SOCKET connect_one(const addrinfo *ai, Clock::time_point deadline, int *error) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    u_long non_blocking = 1;
    // Must come before connect, which would otherwise block for the system's own time and not heed
    // the deadline.
    ioctlsocket(s, static_cast<long>(FIONBIO), &non_blocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
        const int started = WSAGetLastError();
        if (started != WSAEWOULDBLOCK) {
            *error = started;
            closesocket(s);
            return INVALID_SOCKET;
        }
        // A refused connection shows in the exception set.
        fd_set writers, errors;
        FD_ZERO(&writers);
        FD_ZERO(&errors);
        FD_SET(s, &writers);
        FD_SET(s, &errors);
        const int left = ms_left(deadline);
        // Split into seconds and microseconds: 2500 ms left becomes 2 and 500000. With 0 left,
        // select only polls.
        timeval limit{left / 1000, (left % 1000) * 1000};
        const int ready = select(0, nullptr, &writers, &errors, &limit);
        if (ready == 0) {
            *error = WSAETIMEDOUT;
            closesocket(s);
            return INVALID_SOCKET;
        }
        // Being ready does not yet mean connected; SO_ERROR holds how the attempt ended, 0 for
        // success.
        int so_error = 0;
        int len = sizeof so_error;
        if (ready < 0 ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_error), &len) != 0) {
            so_error = WSAGetLastError();
        }
        if (so_error != 0 || !FD_ISSET(s, &writers)) {
            *error = so_error != 0 ? so_error : WSAECONNREFUSED;
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    // Commands are a few bytes each, answered at once: no waiting to fill a segment.
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    // Keep-alive probes let a peer that vanished without closing show up as an error on an idle
    // connection.
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&one), sizeof one);
    return s;
}

}  // namespace

std::unique_ptr<net::NetSerialPort> open_net_serial(const char *name, std::string *failure,
                                                    unsigned long *error) {
    const std::string shown = name;
    net::NetPortName parsed;
    // Every failure after this point leaves through here, so *failure and *error are set together;
    // the nullptr returned converts to the empty unique_ptr.
    const auto failed = [&](net::NetOpenFailure why, unsigned long code,
                            const std::string &detail) {
        *failure = net::net_open_failure_text(shown, parsed, why, detail);
        *error = code;
        return nullptr;
    };
    if (!net::parse_net_port_name(name, &parsed)) {
        return failed(net::NetOpenFailure::bad_name, ERROR_INVALID_NAME, "");
    }
    if (!winsock_started()) {
        return failed(net::NetOpenFailure::other, WSASYSNOTREADY, socket_text(WSASYSNOTREADY));
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(net::NET_OPEN_LIMIT_MS);
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses may come back. AI_NUMERICSERV below requires the port to be a
    // number, so no service name is looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int looked_up = getaddrinfo(parsed.host.c_str(), parsed.port.c_str(), &hints, &found);
    if (looked_up != 0) {
        const bool unknown = looked_up == WSAHOST_NOT_FOUND || looked_up == WSANO_DATA;
        return unknown ? failed(net::NetOpenFailure::unknown_host,
                                static_cast<unsigned long>(looked_up), "")
                       : failed(net::NetOpenFailure::lookup_failed,
                                static_cast<unsigned long>(looked_up), socket_text(looked_up));
    }
    SOCKET s = INVALID_SOCKET;
    int last = WSAECONNREFUSED;
    // Addresses are tried in the order given until one connects. A timeout ends the loop, because
    // the deadline is shared by them all; another error, such as a refusal, moves on to the next
    // address.
    for (const addrinfo *ai = found; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
        s = connect_one(ai, deadline, &last);
        if (last == WSAETIMEDOUT) {
            break;
        }
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        return failed(last == WSAECONNREFUSED ? net::NetOpenFailure::refused
                      : last == WSAETIMEDOUT  ? net::NetOpenFailure::timed_out
                                              : net::NetOpenFailure::other,
                      static_cast<unsigned long>(last), socket_text(last));
    }
    // Manual reset: the event stays set until WSAEnumNetworkEvents in wait clears it. Until the
    // WinsockSocket below takes over, the socket has to be closed by hand on failure.
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD code = GetLastError();
        closesocket(s);
        return failed(net::NetOpenFailure::other, code, socket_text(static_cast<int>(code)));
    }
    auto port = std::make_unique<net::NetSerialPort>(std::make_unique<WinsockSocket>(s, event),
                                                     parsed.kind);
    const int left = ms_left(deadline);
    // At least 1 ms is passed, even when connecting used up the time. If start fails, destroying
    // port closes the socket and the event.
    const net::StartResult started = port->start(left > 0 ? static_cast<uint32_t>(left) : 1);
    if (started == net::StartResult::ok) {
        return port;
    }
    // Outcomes with a fixed meaning get a fixed code; for the others the port's own error is
    // passed on.
    const unsigned long code = started == net::StartResult::refused_option ? ERROR_NOT_SUPPORTED
                               : started == net::StartResult::no_answer    ? WSAETIMEDOUT
                               : started == net::StartResult::closed
                                   ? ERROR_BROKEN_PIPE
                                   : static_cast<unsigned long>(port->error());
    return failed(net::start_failure(started), code, socket_text(static_cast<int>(code)));
}

}  // namespace platform::windows
