/*
 * Drives tmux by its command line: the constructor, the destructor and the pane methods each build
 * an argument list and pass it to run, which starts one tmux client and waits for it. The
 * constructor creates the session, later calls find it again through socket_ and SESSION, and the
 * destructor ends the server.
 */
#include "support/tmux_pane.h"

#include <unistd.h>

#include <atomic>

namespace testsupport {

namespace {

constexpr const char *SESSION = "pane";

}  // namespace

std::string shell_quote(const std::string &text) {
    std::string quoted = "'";
    for (char ch : text) {
        // A single quote cannot be escaped inside single quotes, so it closes the string, adds \'
        // and opens it again: it's becomes 'it'\''s'.
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return quoted + "'";
}

std::string shell_line(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words) {
        line += shell_quote(word) + " ";
    }
    return line;
}

std::string find_tmux() {
    for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/tmux";
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

TmuxPane::TmuxPane(std::string tmux, const std::string &script_path, int deadline_ms)
    : tmux_(std::move(tmux)), deadline_ms_(deadline_ms) {
    static std::atomic<int> counter{0};
    // The pid separates test processes running at once, the counter the panes within one process.
    socket_ = "corvell-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    started_ = run({"new-session", "-d", "-s", SESSION, "-x", "100", "-y", "60",
                    "sh " + shell_quote(script_path)})
                   .exit_status == 0;
}

TmuxPane::~TmuxPane() {
    run({"kill-server"});
}

std::vector<std::string> TmuxPane::lines() {
    const std::string text = run({"capture-pane", "-p", "-t", SESSION}).out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // A last line without a newline is kept: "a\nb" gives "a" and "b".
        lines.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

std::string TmuxPane::tty() {
    std::string path = run({"display-message", "-p", "-t", SESSION, "#{pane_tty}"}).out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    return path;
}

void TmuxPane::send_keys(const std::vector<std::string> &keys) {
    std::vector<std::string> args{"send-keys", "-t", SESSION};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
}

void TmuxPane::send_bytes(const std::vector<std::string> &hex) {
    std::vector<std::string> args{"send-keys", "-t", SESSION, "-H"};
    args.insert(args.end(), hex.begin(), hex.end());
    run(args);
}

ProcessResult TmuxPane::run(std::vector<std::string> args) {
    // These options belong to tmux itself and must come before the command word. Reading /dev/null
    // as configuration keeps the user's own settings out of the tests.
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    ProcessOptions options;
    options.timeout_seconds = 20;
    return run_process(tmux_, args, options);
}

}  // namespace testsupport
