/*
 * Runs ser2net as a child process that puts a serial device on a loopback TCP port. A caller gets
 * the program path and a port number from the two free functions, and the constructor writes the
 * configuration, starts the process and polls until the port listens. A step that fails there ends
 * the constructor early with the reason in failure_, so failure() has to be checked before
 * connecting.
 */
#include "serial_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace e2e {

namespace {

constexpr int kListenTimeoutMs = 10000;

// Whether something listens on `port` of 127.0.0.1, from the kernel's socket table (a
// connection to find out would make the server open the board's port).
bool listening(uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        // State 0A is TCP_LISTEN; without it an established connection on the same port would
        // match too.
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string find_ser2net() {
    for (const char *path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    // sin_port is still 0, so bind lets the kernel choose a port and getsockname reads it back; a
    // failed step leaves the result 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

SerialServer::SerialServer(const std::string &program, const std::string &dir,
                           const std::string &device, uint16_t port, Accepter accepter) {
    const std::string spec = accepter == Accepter::raw ? "tcp" : "telnet(rfc2217),tcp";
    const std::string config = dir + "/ser2net.yaml";
    const std::string yaml = "%YAML 1.1\n---\nconnection: &board\n  accepter: " + spec +
                             ",127.0.0.1," + std::to_string(port) + "\n  connector: serialdev," +
                             device + ",9600n81,local\n  options:\n    kickolduser: true\n";
    if (!write_file(config, yaml)) {
        failure_ = "cannot write " + config;
        return;
    }
    // With -n ser2net stays in the foreground, so wait_exit() and the SIGTERM in stop() reach the
    // server itself.
    process_ = std::make_unique<LiveProcess>(
        program, std::vector<std::string>{"-n", "-d", "-c", config, "-P", dir + "/ser2net.pid"},
        dir);
    if (!process_->started()) {
        failure_ = "ser2net did not start";
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kListenTimeoutMs);
    while (!listening(port)) {
        // -1 means still running; an early exit is reported at once instead of after the full
        // timeout.
        if (process_->wait_exit(0) != -1) {
            failure_ = "ser2net ended: " + process_->err();
            return;
        }
        if (std::chrono::steady_clock::now() >= end) {
            failure_ = "ser2net does not listen: " + process_->err();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SerialServer::~SerialServer() {
    stop();
}

void SerialServer::stop() {
    // process_ is null when the configuration could not be written; after an explicit stop(), the
    // destructor's call finds the process ended and sends no signal.
    if (process_ != nullptr && process_->wait_exit(0) == -1) {
        kill(process_->pid(), SIGTERM);
        process_->wait_exit(10000);
    }
}

}  // namespace e2e
