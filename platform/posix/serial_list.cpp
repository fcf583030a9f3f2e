// The serial part of the device list on POSIX (Linux sysfs for the adapters' names): the
// CORVELL_PORT_DIR entries, then the system's serial device nodes.
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/device_list.h"

namespace platform {

namespace {

// Returns the paths in plain byte order, so "/dev/ttyS10" comes before "/dev/ttyS2". A pattern
// that matches nothing and a failing glob both give an empty list, which the callers' loops simply
// skip.
std::vector<std::string> matches(const std::string &pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            paths.emplace_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A file that is missing or unreadable gives the same empty string as an empty first line; callers
// rely on this instead of checking for errors.
std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string link_target(const std::string &path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the string is built from the returned length. A path
    // that is not a link gives -1 and so an empty string.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The USB adapter's maker and product, read from the first folder above the tty's device
// that has them.
std::string adapter_name(const std::string &tty) {
    char resolved[PATH_MAX];
    const std::string device = "/sys/class/tty/" + tty + "/device";
    if (realpath(device.c_str(), resolved) == nullptr) {
        return "";
    }
    std::string dir = resolved;
    // The names sit on the USB device's folder, above the tty's own: from
    // ".../1-2/1-2:1.0/ttyUSB0" the third pass reaches "1-2". The size check ends the climb at the
    // root.
    for (int level = 0; level < 4 && dir.size() > 1; ++level) {
        const std::string product = first_line(dir + "/product");
        if (!product.empty()) {
            const std::string maker = first_line(dir + "/manufacturer");
            return maker.empty() ? product : maker + " " + product;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "";
}

// "COM7" -> "7"; empty for other names.
std::string com_number(const char *name) {
    // A leading zero is refused, so "COM0" and "COM07" are not listed.
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0' || name[3] == '0') {
        return "";
    }
    for (const char *p = name + 3; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return "";
        }
    }
    return name + 3;
}

}  // namespace

std::vector<SerialPresent> serial_list_present() {
    std::vector<SerialPresent> ports;
    const char *dir = std::getenv("CORVELL_PORT_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        // The pattern also lets through names such as "COMx"; com_number drops them.
        for (const std::string &path : matches(std::string(dir) + "/COM*")) {
            const std::string number = com_number(path.c_str() + path.rfind('/') + 1);
            if (number.empty()) {
                continue;
            }
            const std::string target = link_target(path);
            ports.push_back({number, path,
                             (target.empty() ? "" : "-> " + target + " ") + "(CORVELL_PORT_DIR)"});
        }
    }
    for (const std::string &path : matches("/dev/ttyS[0-9]*")) {
        const std::string name = path.substr(5);
        // Most of these nodes have no UART behind them: the driver reports type 0 then.
        const std::string type = first_line("/sys/class/tty/" + name + "/type");
        // Only a reported "0" hides the node; when the type cannot be read, the port stays listed.
        if (type == "0") {
            continue;
        }
        // Counts from 1 as serial_open does: "ttyS0" is listed as "1", and COM1 opens /dev/ttyS0.
        ports.push_back(
            {std::to_string(std::strtoul(name.c_str() + 4, nullptr, 10) + 1), path, ""});
    }
    for (const char *pattern : {"/dev/ttyUSB[0-9]*", "/dev/ttyACM[0-9]*"}) {
        for (const std::string &path : matches(pattern)) {
            // These have no COM number, so the path stands in its place; serial_open takes a name
            // with a slash as a device path.
            ports.push_back({path, path, adapter_name(path.substr(5))});
        }
    }
    // These links lead to device nodes, so an adapter listed above can appear again here under its
    // lasting name.
    for (const std::string &path : matches("/dev/serial/by-id/*")) {
        const std::string target = link_target(path);
        ports.push_back({path, path, target.empty() ? "" : "-> " + target});
    }
    return ports;
}

}  // namespace platform
