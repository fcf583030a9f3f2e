/*
 * Starts child processes with their three standard streams on pipes, and feeds and drains those
 * pipes from a single poll loop until both outputs reach end of file. spawn_with_pipes does the
 * fork and hands the parent's pipe ends to its caller, who must close them and reap the pid;
 * run_process is such a caller and turns the outcome into a ProcessResult. ScratchDir ties a
 * temporary folder to the lifetime of an object.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace testsupport {

int spawn_with_pipes(const std::string &program, const std::vector<std::string> &args,
                     const std::string &working_dir, const std::vector<std::string> &environment,
                     int *to_child, int *from_child_out, int *from_child_err) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // With O_CLOEXEC the six pipe descriptors vanish at execve, while the dup2 copies on 0, 1 and
    // 2 stay open. Otherwise the child would hold the write end of its own input and never read
    // end of file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        return -1;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            close(fd);
        return -1;
    }
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    for (const std::string &extra : environment) {
        // The name keeps its '=', so "PATH=/x" removes an inherited "PATH=..." but leaves
        // "PATHEXT=..." alone.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string &s) { return s.rfind(name, 0) == 0; });
        env_strings.push_back(extra);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The pointers are taken only after the last push_back, since a growing vector would move the
    // strings.
    std::vector<char *> envp;
    for (std::string &s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // A group of its own lets run_process kill the child together with its descendants.
        setpgid(0, 0);
        // The tests ignore SIGPIPE; the child gets the usual behaviour back.
        signal(SIGPIPE, SIG_DFL);
        // Failures after the fork reach the caller as exit status 126 or 127, not as -1. A
        // relative program path is resolved after this chdir.
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) {
            _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or its reads of the outputs would never see end of
    // file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            close(fd);
        return -1;
    }
    *to_child = in_pipe[1];
    *from_child_out = out_pipe[0];
    *from_child_err = err_pipe[0];
    return pid;
}

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const ProcessOptions &options) {
    int in_fd = -1, out_fd = -1, err_fd = -1;
    // A child may exit without reading its input; write then fails with EPIPE instead of killing
    // the test. The setting stays in force for the whole process after the return.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = spawn_with_pipes(program, args, options.working_dir, options.environment,
                                       &in_fd, &out_fd, &err_fd);
    if (pid < 0) {
        throw std::runtime_error("cannot start " + program);
    }
    ProcessResult result;
    size_t input_done = 0;
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a large input could stall while the child itself waits for its full
        // output pipe to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool out_open = true, err_open = true, killed = false;
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_open)
            fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        // The 100 ms limit brings the loop back to the deadline check even when the child is
        // silent.
        const int ready = poll(fds, static_cast<nfds_t>(n), 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            // A hang-up is reported without being asked for, so any event leads to a read, whose 0
            // then closes that stream.
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = write(in_fd, options.input.data() + input_done,
                                        options.input.size() - input_done);
                if (w > 0)
                    input_done += static_cast<size_t>(w);
                if (w < 0 || input_done == options.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string &target = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                target.append(buf, static_cast<size_t>(r));
            } else {
                (fds[i].fd == out_fd ? out_open : err_open) = false;
            }
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            // The negative pid addresses the whole group. The loop goes on afterwards, so output
            // already in the pipes is still collected.
            kill(-pid, SIGKILL);
            killed = true;
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_fd);
    close(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvell-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string &name, const std::string &content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

}  // namespace testsupport
