/*
 * Starts child programs with posix_spawnp, wiring optional pipes to their standard streams, and
 * tracks each child through a move-only Subprocess that owns the parent's pipe ends. wait,
 * try_wait and running reap the child once and cache its decoded status, which send_signal checks
 * before signalling. run_capture polls both output pipes until they close, so neither fills and
 * stalls the child, and only then waits. current_executable_path reads the kernel's link to the
 * running program.
 */
#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace quillora {
namespace {
// Marks fd -1 after closing, so a later call, a moved-from object or the destructor closes nothing
// twice.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
// One number for a waitpid status: the exit code (0 to 255), or 128 plus the signal, so SIGKILL
// (9) gives 137; anything else gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

Subprocess Subprocess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw std::invalid_argument("spawn needs a program");
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto make_pipe = [](int fds[2]) {
        // O_CLOEXEC on every pipe end means the child keeps only the copies dup2 installs at 0, 1
        // and 2, as dup2 clears the flag on the copy; otherwise the child would also hold the
        // parent's ends.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    };
    if (options.pipe_stdin) make_pipe(in);
    if (options.pipe_stdout) make_pipe(out);
    if (options.pipe_stderr) make_pipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.pipe_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    // Our environment with the extra entries laid over it (same name: the extra one wins).
    std::vector<std::string> env_store;
    // Copies each inherited entry whose name no extra entry sets: with extra_env {"LANG=C"}, an
    // inherited "LANG=en" is skipped and "LANG=C" is appended after the loop.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : options.extra_env)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& x : options.extra_env) env_store.push_back(x);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                            options.extra_env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed in the parent whether or not the start worked; an open out[1] or
    // err[1] here would keep reads from ever reaching end of file.
    for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0) ::close(fd);
    // posix_spawnp returns its error number instead of setting errno; the parent ends are closed
    // here because no object owns them yet.
    if (rc != 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    Subprocess p;
    p.pid_ = pid;
    p.stdin_fd_ = in[1];
    p.stdout_fd_ = out[0];
    p.stderr_fd_ = err[0];
    return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept {
    *this = std::move(o);
}

// Closes this object's own pipe ends before taking the other's, and leaves the source with pid -1
// and no fds; the previous child is neither waited for nor killed.
Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
    if (this != &o) {
        close_fd(stdin_fd_);
        close_fd(stdout_fd_);
        close_fd(stderr_fd_);
        pid_ = o.pid_;
        stdin_fd_ = o.stdin_fd_;
        stdout_fd_ = o.stdout_fd_;
        stderr_fd_ = o.stderr_fd_;
        status_ = o.status_;
        o.pid_ = -1;
        o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
        o.status_.reset();
    }
    return *this;
}

Subprocess::~Subprocess() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void Subprocess::close_stdin() {
    close_fd(stdin_fd_);
}

// Retries waitpid when a signal interrupts it; the status is cached because a reaped pid cannot be
// waited for again. -1 when there is no child or waitpid fails.
int Subprocess::wait() {
    if (status_) return *status_;
    if (pid_ < 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status_ = decode_status(status);
    return *status_;
}

std::optional<int> Subprocess::try_wait() {
    if (status_ || pid_ < 0) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_status(status);
    return status_;
}

bool Subprocess::running() {
    return pid_ >= 0 && !try_wait().has_value();
}

void Subprocess::send_signal(int sig) {
    if (pid_ >= 0 && !status_) ::kill(pid_, sig);
}

RunResult run_capture(const std::vector<std::string>& argv, const LineCallback& on_err_line) {
    RunResult result;
    SpawnOptions options;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    Subprocess p = Subprocess::spawn(argv, options);
    struct pollfd fds[2] = {{p.stdout_fd(), POLLIN, 0}, {p.stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[8192];
    size_t err_line_start = 0;
    // Passes every complete line after err_line_start and moves past each newline; at the end an
    // unterminated tail goes too. With err "a\nb", the pass during reading gives "a" and the final
    // one "b".
    auto pass_err_lines = [&](bool at_end) {
        if (!on_err_line) return;
        for (size_t nl; (nl = result.err.find('\n', err_line_start)) != std::string::npos;
             err_line_start = nl + 1)
            on_err_line(result.err.substr(err_line_start, nl - err_line_start));
        if (at_end && err_line_start < result.err.size())
            on_err_line(result.err.substr(err_line_start));
    };
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                if (i == 1) pass_err_lines(false);
            } else if (n == 0 || errno != EINTR) {
                // poll ignores negative fds, so -1 drops a closed stream from later polls; the
                // loop ends once both have closed.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    pass_err_lines(true);
    result.exit_code = p.wait();
    return result;
}

std::string current_executable_path() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // A program replaced or removed while it runs (an upgrade) is named "<path> (deleted)": the
    // program to start is whatever is at its path now.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace quillora
