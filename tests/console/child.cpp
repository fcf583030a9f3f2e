#include "child.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/text_lines.h"

namespace consoletest {

std::string find_program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

pid_t spawn(const std::string &program, const std::vector<std::string> &args, int stdin_fd,
            int stdout_fd, bool terminal_session) {
    // Built before the fork, so the child need not allocate memory. The pointers lead into program
    // and args, which execv does not modify despite the casts.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (terminal_session) {
            // Must precede the ioctl: only a session leader without a controlling terminal can
            // take one.
            setsid();
            ioctl(stdin_fd, TIOCSCTTY, 0);
        }
        // Both copies are made before the loop closes the originals. Standard error is left as the
        // parent's.
        dup2(stdin_fd, 0);
        dup2(stdout_fd, 1);
        // Everything else the test holds open stays out of the child.
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 is the shell's status for a command not found. _exit
        // keeps the child from flushing output buffers copied from the parent.
        _exit(127);
    }
    return pid;
}

bool OutputReader::wait_for(const std::function<bool(const std::string &)> &done, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The text is tested before any read, so output gathered by an earlier call counts and can
    // answer at once.
    while (!done(text_)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd request{fd_, POLLIN, 0};
        // Timeout and interruption both go round again; the deadline check above decides whether
        // to give up.
        if (poll(&request, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        // A pipe reports the end with 0, a Linux pseudo-terminal master with an error once the
        // other side is closed; both end the wait.
        if (got <= 0) {
            // Writer gone: nothing more will come, so what is there is final.
            return done(text_);
        }
        text_.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

void OutputReader::read_for(int ms) {
    // A condition that never holds makes the wait last the full time, unless the writer goes away
    // first.
    wait_for([](const std::string &) { return false; }, ms);
}

std::vector<std::string> console_lines(const std::string &text) {
    std::string bare;
    for (char c : text) {
        if (c != '\r') {
            bare += c;
        }
    }
    return testsupport::lines_of(bare, testsupport::LineFeed::dropped);
}

bool has_line(const std::string &text, const std::string &line) {
    for (const std::string &l : console_lines(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

pid_t ready_pid(const std::string &text) {
    for (const std::string &l : console_lines(text)) {
        if (l.rfind("ready ", 0) == 0) {
            return static_cast<pid_t>(std::atoi(l.c_str() + 6));
        }
    }
    return -1;
}

// Cuts after the last ')' because the command name may itself hold spaces and parentheses. With
// 100 ticks a second, utime 150 and stime 50 give 2.0. If the process is gone the text is empty,
// no field is read and the result is 0.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    std::istringstream fields(all.substr(all.rfind(')') + 1));
    std::string field;
    long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace consoletest
