// Serial ports reached over TCP on Windows: the Winsock socket under the portable port
// (portable/net_serial_port.h), and its open with a limit and a reason for a person.
#pragma once

#include <memory>
#include <string>

#include "platform/portable/net_serial_port.h"

namespace platform::windows {

// Connects to the network port `name` ("tcp://HOST:PORT", "rfc2217://HOST:PORT") and, for
// RFC 2217, negotiates; the whole within a few seconds. nullptr on failure, with the
// reason for a person in *failure (naming the port as `name` has it) and the system's code
// in *error.
std::unique_ptr<net::NetSerialPort> open_net_serial(const char *name, std::string *failure,
                                                    unsigned long *error);

}  // namespace platform::windows
