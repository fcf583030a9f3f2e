/*
 * Turns network port names into a scheme, host and port, runs the client side of a telnet stream
 * that carries a serial line, and estimates how much sent data the far line still has to carry.
 * Received bytes go through receive(), a state machine that keeps its place between calls; it
 * passes line data on, hands option requests to on_option() and finished subnegotiations to
 * on_subnegotiation(). opening() must run before the server's answers are parsed, because
 * on_option() stays silent only for options already marked as asked for. The command builders are
 * stateless and return whole framed messages. LineBacklog stands apart from the codec and works on
 * times its caller passes in.
 */
#include "platform/portable/net_serial_codec.h"

#include <cstring>

namespace platform::net {

namespace {

const char *const kRawScheme = "tcp://";
const char *const kRfc2217Scheme = "rfc2217://";

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The length check comes first and keeps the sum at 99999 or less, so it cannot overflow. Leading
// zeros pass: "00080" counts as 80.
bool valid_port(const std::string &port) {
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// A host name or IPv4 address: letters, digits, dots, hyphens and underscores.
bool valid_host_name(const std::string &host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An IPv6 address between brackets: hex digits, colons, dots (an IPv4 tail) and a zone
// after '%'.
bool valid_ipv6(const std::string &host) {
    // The colon is required, so a plain name in brackets such as "[localhost]" is refused.
    if (host.empty() || host.size() > 64 || host.find(':') == std::string::npos) {
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '%' ||
                        (c >= 'g' && c <= 'z');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Only the value is escaped, since a 255 inside it would otherwise be read as the start of a
// telnet command; the framing bytes must stay single. Setting 8 data bits gives 255 250 44 2 8 255
// 240.
void put_command(uint8_t command, const uint8_t *value, size_t length, std::vector<uint8_t> *out) {
    out->insert(out->end(), {TELNET_IAC, TELNET_SB, OPTION_COM_PORT, command});
    TelnetClient::escape(value, length, out);
    out->insert(out->end(), {TELNET_IAC, TELNET_SE});
}

std::vector<uint8_t> command(uint8_t code, const uint8_t *value, size_t length) {
    std::vector<uint8_t> out;
    put_command(code, value, length, &out);
    return out;
}

}  // namespace

bool is_network_name(const char *name) {
    return name != nullptr && (starts_with(name, kRawScheme) || starts_with(name, kRfc2217Scheme));
}

// Fills a local result and copies it to `out` only at the end, so a refused name leaves the
// caller's value as it was. The port is kept as the text given, not as a number.
bool parse_net_port_name(const char *name, NetPortName *out) {
    if (name == nullptr) {
        return false;
    }
    NetPortName result;
    const char *rest = nullptr;
    if (starts_with(name, kRawScheme)) {
        result.kind = NetKind::raw;
        rest = name + std::strlen(kRawScheme);
    } else if (starts_with(name, kRfc2217Scheme)) {
        result.kind = NetKind::rfc2217;
        rest = name + std::strlen(kRfc2217Scheme);
    } else {
        return false;
    }
    const std::string text = rest;
    std::string::size_type colon;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:4000" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the colon at index 5 starts the port. The colon must follow the
        // bracket directly.
        const std::string::size_type close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        result.host = text.substr(1, close - 1);
        if (!valid_ipv6(result.host)) {
            return false;
        }
        colon = close + 1;
    } else {
        // The last colon splits host from port. An IPv6 address without brackets still has colons
        // in its host part, and valid_host_name() then refuses it.
        colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        result.host = text.substr(0, colon);
        if (!valid_host_name(result.host)) {
            return false;
        }
    }
    result.port = text.substr(colon + 1);
    if (!valid_port(result.port)) {
        return false;
    }
    *out = result;
    return true;
}

// Marks the five options as asked for before the bytes go out. The server's agreement then moves
// them from want_yes to yes without a reply. com_port_ also has to leave its initial `no`, which
// com_port_answered() would otherwise take for a refusal.
std::vector<uint8_t> TelnetClient::opening() {
    com_port_ = State::want_yes;
    local_binary_ = State::want_yes;
    remote_binary_ = State::want_yes;
    local_sga_ = State::want_yes;
    remote_sga_ = State::want_yes;
    return {TELNET_IAC,    TELNET_WILL, OPTION_COM_PORT, TELNET_IAC,    TELNET_WILL,
            OPTION_BINARY, TELNET_IAC,  TELNET_DO,       OPTION_BINARY, TELNET_IAC,
            TELNET_WILL,   OPTION_SGA,  TELNET_IAC,      TELNET_DO,     OPTION_SGA};
}

void TelnetClient::escape(const uint8_t *data, size_t length, std::vector<uint8_t> *out) {
    for (size_t i = 0; i < length; ++i) {
        out->push_back(data[i]);
        if (data[i] == TELNET_IAC) {
            out->push_back(TELNET_IAC);
        }
    }
}

// Options this side performs, which the server steers with DO and DONT. Null means the option is
// not supported here.
TelnetClient::State *TelnetClient::local_state(uint8_t option) {
    switch (option) {
        case OPTION_BINARY:
            return &local_binary_;
        case OPTION_SGA:
            return &local_sga_;
        case OPTION_COM_PORT:
            return &com_port_;
        default:
            return nullptr;
    }
}

// Options the server performs, announced with WILL and WONT. COM-PORT-OPTION is absent because
// only this side offers it, so a server's own WILL for it is refused.
TelnetClient::State *TelnetClient::remote_state(uint8_t option) {
    switch (option) {
        case OPTION_BINARY:
            return &remote_binary_;
        case OPTION_SGA:
            return &remote_sga_;
        default:
            return nullptr;
    }
}

// A simplified form of RFC 1143's rules: an answer only where the state changes, so that
// two sides never answer each other's answers in a loop; an option this side does not
// support is refused once.
void TelnetClient::on_option(uint8_t verb, uint8_t option, std::vector<uint8_t> *reply) {
    // DO and DONT speak about this side, WILL and WONT about the server. That choice selects both
    // the state and the pair of verbs for the answer.
    const bool local = verb == TELNET_DO || verb == TELNET_DONT;
    const bool enable = verb == TELNET_DO || verb == TELNET_WILL;
    State *state = local ? local_state(option) : remote_state(option);
    const uint8_t yes_answer = local ? TELNET_WILL : TELNET_DO;
    const uint8_t no_answer = local ? TELNET_WONT : TELNET_DONT;
    if (state == nullptr) {
        // The two tables are separate, so refusing DO for an option does not silence the refusal
        // of a later WILL for the same one. A DONT or WONT for an unsupported option needs no
        // answer, as it is already off.
        bool &refused = local ? refused_local_[option] : refused_remote_[option];
        if (enable && !refused) {
            refused = true;
            reply->insert(reply->end(), {TELNET_IAC, no_answer, option});
        }
        return;
    }
    if (enable) {
        // A request is answered only from `no`. From want_yes it is the server's answer to
        // opening(), and from yes it is a repeat; both pass silently.
        if (*state == State::no) {
            reply->insert(reply->end(), {TELNET_IAC, yes_answer, option});
        }
        *state = State::yes;
    } else {
        // From want_yes this is a refusal of our offer, so it is recorded without a reply. Only
        // switching off an option that was on is confirmed.
        if (*state == State::yes) {
            reply->insert(reply->end(), {TELNET_IAC, no_answer, option});
        }
        *state = State::no;
    }
}

// Runs when IAC SE ends a subnegotiation. Overlong ones count in both subnegotiations_ and
// dropped_, while those cut short by another command count in dropped_ alone. A value of
// unexpected length leaves the last known one in place.
void TelnetClient::on_subnegotiation() {
    ++subnegotiations_;
    if (sb_overflow_) {
        ++dropped_;
        return;
    }
    if (sb_option_ != OPTION_COM_PORT || sb_.empty()) {
        return;
    }
    const uint8_t code = sb_[0];
    const size_t length = sb_.size() - 1;
    const uint8_t *value = sb_.data() + 1;
    switch (code) {
        case COM_SERVER_OFFSET + COM_SET_BAUDRATE:
            if (length == 4) {
                // The rate arrives with its highest byte first: 0, 1, 194, 0 gives 65536 + 49664 =
                // 115200.
                server_baud_ = static_cast<uint32_t>(value[0]) << 24 |
                               static_cast<uint32_t>(value[1]) << 16 |
                               static_cast<uint32_t>(value[2]) << 8 | value[3];
            }
            break;
        case COM_SERVER_OFFSET + COM_NOTIFY_LINESTATE:
            if (length == 1) {
                line_state_ = value[0];
            }
            break;
        case COM_SERVER_OFFSET + COM_NOTIFY_MODEMSTATE:
            if (length == 1) {
                modem_state_ = value[0];
            }
            break;
        default:
            break;  // other answers are taken out of the data and need nothing more
    }
}

// Each byte moves parse_ one step, and all partial state lives in members, so a command may be
// split anywhere between two calls. Both output vectors are appended to, never cleared.
void TelnetClient::receive(const uint8_t *bytes, size_t length, std::vector<uint8_t> *data,
                           std::vector<uint8_t> *reply) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        switch (parse_) {
            case Parse::data:
                if (b == TELNET_IAC) {
                    parse_ = Parse::iac;
                } else {
                    data->push_back(b);
                }
                break;
            case Parse::iac:
                if (b == TELNET_IAC) {
                    data->push_back(b);
                    parse_ = Parse::data;
                } else if (b == TELNET_WILL || b == TELNET_WONT || b == TELNET_DO ||
                           b == TELNET_DONT) {
                    verb_ = b;
                    parse_ = Parse::option;
                } else if (b == TELNET_SB) {
                    parse_ = Parse::sb_first;
                } else {
                    parse_ = Parse::data;  // NOP, GA and the other one-byte commands
                }
                break;
            case Parse::option:
                on_option(verb_, b, reply);
                parse_ = Parse::data;
                break;
            case Parse::sb_first:
                sb_option_ = b;
                sb_.clear();
                sb_overflow_ = false;
                parse_ = b == TELNET_IAC ? Parse::sb_iac : Parse::sb_data;
                break;
            case Parse::sb_data:
                if (b == TELNET_IAC) {
                    parse_ = Parse::sb_iac;
                } else if (sb_.size() < TELNET_SUBNEGOTIATION_MAX) {
                    sb_.push_back(b);
                } else {
                    sb_overflow_ = true;
                }
                break;
            case Parse::sb_iac:
                if (b == TELNET_IAC) {
                    if (sb_.size() < TELNET_SUBNEGOTIATION_MAX) {
                        sb_.push_back(b);
                    } else {
                        sb_overflow_ = true;
                    }
                    parse_ = Parse::sb_data;
                } else if (b == TELNET_SE) {
                    on_subnegotiation();
                    parse_ = Parse::data;
                } else {
                    // A command inside a subnegotiation: the subnegotiation was cut short
                    // and is dropped; the command counts as one of its own.
                    ++dropped_;
                    // Stepping back makes the loop read this same byte again as the one after IAC.
                    // With i at 0 the unsigned index wraps and the loop's increment brings it back
                    // to 0.
                    parse_ = Parse::iac;
                    --i;
                }
                break;
        }
    }
}

// Sends the rate as four bytes, highest first: 115200 becomes 0, 1, 194, 0. A 255 among them is
// doubled by put_command().
std::vector<uint8_t> TelnetClient::set_baudrate(uint32_t baud) {
    const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    return command(COM_SET_BAUDRATE, value, sizeof value);
}

std::vector<uint8_t> TelnetClient::set_datasize(uint8_t bits) {
    return command(COM_SET_DATASIZE, &bits, 1);
}

std::vector<uint8_t> TelnetClient::set_parity(uint8_t parity) {
    return command(COM_SET_PARITY, &parity, 1);
}

std::vector<uint8_t> TelnetClient::set_stopsize(uint8_t stop_bits) {
    return command(COM_SET_STOPSIZE, &stop_bits, 1);
}

std::vector<uint8_t> TelnetClient::purge_data(uint8_t which) {
    return command(COM_PURGE_DATA, &which, 1);
}

// A zero argument keeps the former rate. The floor of 1 keeps a very slow line draining: 5 baud at
// 10 bits would divide to 0 and the backlog would never shrink.
void LineBacklog::set_rate(uint32_t baud, uint32_t bits_per_char) {
    if (baud != 0 && bits_per_char != 0) {
        bytes_per_s_ = baud / bits_per_char;
        if (bytes_per_s_ == 0) {
            bytes_per_s_ = 1;
        }
    }
}

void LineBacklog::sent(uint32_t count, uint64_t now_us) {
    // Drains up to now before adding. Otherwise the idle time before this call would be counted
    // against the new bytes and wipe them out too early.
    waiting(now_us);
    waiting_scaled_ += static_cast<uint64_t>(count) * 1000000u;
}

uint32_t LineBacklog::waiting(uint64_t now_us) {
    if (now_us > last_us_) {
        // Microseconds times bytes per second gives bytes times 1 000 000, the unit of
        // waiting_scaled_, so no fraction is lost between calls. At 11520 bytes per second, 1152
        // bytes after 50000 us have drained by 576, leaving 576. A time not later than last_us_
        // drains nothing.
        const uint64_t drained = (now_us - last_us_) * bytes_per_s_;
        waiting_scaled_ = drained >= waiting_scaled_ ? 0 : waiting_scaled_ - drained;
        last_us_ = now_us;
    }
    // Rounded up: a part of a byte still on its way is a byte not yet carried.
    return static_cast<uint32_t>((waiting_scaled_ + 999999u) / 1000000u);
}

}  // namespace platform::net
