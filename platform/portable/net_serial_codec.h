// The OS-free parts of a serial port reached over the network: the port's name
// ("tcp://HOST:PORT", "rfc2217://HOST:PORT"), the telnet codec with RFC 2217's com port
// control, and the estimate of what the far line cannot have carried yet. The socket
// transports (posix/net_serial.cpp, windows/net_serial.cpp) are built on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

enum class NetKind { raw, rfc2217 };

struct NetPortName {
    NetKind kind = NetKind::raw;
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::string port;  // decimal, 1..65535
};

// True when `name` starts with one of the network schemes (whether or not the rest is
// well formed): such a name is never a device path.
bool is_network_name(const char *name);

// Splits "tcp://HOST:PORT" or "rfc2217://HOST:PORT" (HOST a name, an IPv4 address or
// "[IPv6]"). False when the name is not of that form.
bool parse_net_port_name(const char *name, NetPortName *out);

// Telnet's bytes and the options this client takes part in.
enum : uint8_t {
    TELNET_SE = 240,
    TELNET_NOP = 241,
    TELNET_SB = 250,
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,
    OPTION_BINARY = 0,
    OPTION_SGA = 3,
    OPTION_COM_PORT = 44,
};

// RFC 2217's commands from the client; the server answers each with the code plus 100.
enum : uint8_t {
    COM_SET_BAUDRATE = 1,
    COM_SET_DATASIZE = 2,
    COM_SET_PARITY = 3,
    COM_SET_STOPSIZE = 4,
    COM_SET_CONTROL = 5,
    COM_NOTIFY_LINESTATE = 6,
    COM_NOTIFY_MODEMSTATE = 7,
    COM_FLOWCONTROL_SUSPEND = 8,
    COM_FLOWCONTROL_RESUME = 9,
    COM_SET_LINESTATE_MASK = 10,
    COM_SET_MODEMSTATE_MASK = 11,
    COM_PURGE_DATA = 12,
    COM_SERVER_OFFSET = 100,
};

// RFC 2217's parity values and the purge's choices.
enum : uint8_t { COM_PARITY_NONE = 1, COM_PARITY_ODD = 2, COM_PARITY_EVEN = 3 };
enum : uint8_t { COM_PURGE_RECEIVE = 1, COM_PURGE_TRANSMIT = 2, COM_PURGE_BOTH = 3 };

// The longest subnegotiation kept; a longer one from the server is dropped whole.
constexpr size_t TELNET_SUBNEGOTIATION_MAX = 64;

// The client's side of a telnet session that carries a serial line: the option
// negotiation (BINARY both ways, SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION from this
// side; every other option refused), IAC doubled in the data sent and undoubled in the
// data received across any split of the stream, and the server's RFC 2217 answers and
// line and modem state notifications taken out of the data.
class TelnetClient {
  public:
    // What to send right after connecting: this side's offers and requests.
    std::vector<uint8_t> opening();

    // Appends `data` to `out` with every IAC doubled.
    static void escape(const uint8_t *data, size_t length, std::vector<uint8_t> *out);

    // Takes `length` received bytes: the serial line's data is appended to `data`, the
    // answers that negotiation needs to `reply` (to be sent as they are).
    void receive(const uint8_t *bytes, size_t length, std::vector<uint8_t> *data,
                 std::vector<uint8_t> *reply);

    // RFC 2217 commands, ready to send.
    static std::vector<uint8_t> set_baudrate(uint32_t baud);
    static std::vector<uint8_t> set_datasize(uint8_t bits);
    static std::vector<uint8_t> set_parity(uint8_t parity);
    static std::vector<uint8_t> set_stopsize(uint8_t stop_bits);
    static std::vector<uint8_t> purge_data(uint8_t which);

    // Whether the server has agreed to (true) or refused (false) COM-PORT-OPTION; until it
    // answered, `com_port_answered()` is false.
    bool com_port_answered() const { return com_port_ == State::yes || com_port_ == State::no; }
    bool com_port_agreed() const { return com_port_ == State::yes; }
    bool binary_both_ways() const {
        return local_binary_ == State::yes && remote_binary_ == State::yes;
    }

    // The server's last answers and notifications (0 until it sent one).
    uint32_t server_baud() const { return server_baud_; }
    uint8_t line_state() const { return line_state_; }
    uint8_t modem_state() const { return modem_state_; }
    uint32_t subnegotiations() const { return subnegotiations_; }
    uint32_t dropped_subnegotiations() const { return dropped_; }

  private:
    enum class State : uint8_t { no, want_yes, yes };
    enum class Parse : uint8_t { data, iac, option, sb_first, sb_data, sb_iac };

    void on_option(uint8_t verb, uint8_t option, std::vector<uint8_t> *reply);
    void on_subnegotiation();
    State *local_state(uint8_t option);
    State *remote_state(uint8_t option);

    State local_binary_ = State::no;
    State remote_binary_ = State::no;
    State local_sga_ = State::no;
    State remote_sga_ = State::no;
    State com_port_ = State::no;
    bool refused_local_[256] = {};
    bool refused_remote_[256] = {};

    Parse parse_ = Parse::data;
    uint8_t verb_ = 0;
    uint8_t sb_option_ = 0;
    bool sb_overflow_ = false;
    std::vector<uint8_t> sb_;

    uint32_t server_baud_ = 0;
    uint8_t line_state_ = 0;
    uint8_t modem_state_ = 0;
    uint32_t subnegotiations_ = 0;
    uint32_t dropped_ = 0;
};

// What the far serial line cannot have carried yet of the bytes handed to the network:
// each byte takes the line's time (10 bit times at 8N1), and the line drains at its rate
// whenever something waits. The socket hides the real queue; this is its lower bound when
// the far line runs at the rate set.
class LineBacklog {
  public:
    // Bytes per second of the far line: baud over the bits of one character.
    void set_rate(uint32_t baud, uint32_t bits_per_char);
    // `count` line bytes handed on at `now_us` (a monotonic clock in microseconds).
    void sent(uint32_t count, uint64_t now_us);
    // Bytes still waiting at `now_us`.
    uint32_t waiting(uint64_t now_us);
    void clear() { waiting_scaled_ = 0; }

  private:
    uint64_t bytes_per_s_ = 11520;
    uint64_t waiting_scaled_ = 0;  // bytes times 1 000 000
    uint64_t last_us_ = 0;
};

}  // namespace platform::net
