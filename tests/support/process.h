// Runs a program as a child process for black-box tests: arguments, working folder,
// extra environment and standard input given; standard output, standard error and the
// exit status collected.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exit_status = -1;  // 0..255, or -1 when the child was killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string working_dir;               // empty: the test's own
    std::vector<std::string> environment;  // "NAME=value" added to the test's environment
    std::string input;                     // written to the child's standard input, then closed
    int timeout_seconds = 120;             // the child is killed after this
};

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const ProcessOptions &options = {});

// Starts `program` in a process group of its own, with `environment` ("NAME=value") added
// to the test's, in `working_dir` (empty: the test's own), its standard input, output and
// error on pipes whose other ends come back in `to_child`, `from_child_out` and
// `from_child_err`. The child's pid, or -1 (and no descriptors) on failure.
int spawn_with_pipes(const std::string &program, const std::vector<std::string> &args,
                     const std::string &working_dir, const std::vector<std::string> &environment,
                     int *to_child, int *from_child_out, int *from_child_err);

// A new empty folder under the system's temporary folder, removed by the destructor.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const;

  private:
    std::string path_;
};

}  // namespace testsupport
