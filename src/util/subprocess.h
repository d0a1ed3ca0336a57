#pragma once
// A small child-process helper: start a program with optional pipes, wait for it, signal it.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

struct SpawnOptions {
    bool pipe_stdin = false;   // else the child inherits ours
    bool pipe_stdout = false;  // else inherited
    bool pipe_stderr = false;  // else inherited
    // "NAME=value" entries added to (or replacing those of) our environment.
    std::vector<std::string> extra_env;
    // Folder the child starts in; empty keeps ours.
    std::string working_dir;
};

class Subprocess {
  public:
    // Starts argv[0] (searched on PATH when it has no slash). Throws std::runtime_error when the
    // program cannot be started.
    static Subprocess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    Subprocess() = default;
    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    ~Subprocess();  // closes our pipe ends; never waits and never kills

    pid_t pid() const { return pid_; }
    // Our ends of the pipes, -1 when not piped. The object closes them at destruction.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin();

    // Exit status once the child has ended: its exit code, or 128 + signal number.
    int wait();
    std::optional<int> try_wait();
    bool running();
    void send_signal(int sig);

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
    std::optional<int> status_;
};

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end, capturing standard output and error. on_err_line, when given, also
// receives each line of standard error (without its line end) as it arrives.
using LineCallback = std::function<void(const std::string&)>;
RunResult run_capture(const std::vector<std::string>& argv, const LineCallback& on_err_line = {});

// The path of the running executable (to start it again as a worker or downloader).
std::string current_executable_path();

}  // namespace quillora
