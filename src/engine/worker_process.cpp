#include "engine/worker_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quillora {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Writes the whole of data with SIGPIPE held back on this thread, so a worker that has gone
// away turns into a failed write instead of ending the resident process.
bool write_all_quietly(int fd, const std::string& data) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool ok = fd >= 0;
    int err = 0;
    size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = errno;
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (err == EPIPE && !sigismember(&old_set, SIGPIPE)) {
        // Consume the signal our write raised before unblocking it.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

}  // namespace

bool WorkerProcess::write_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_all_quietly(proc_.stdin_fd(), line);
}

void WorkerProcess::close_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    proc_.close_stdin();
}

bool WorkerProcess::exited() {
    std::lock_guard<std::mutex> lock(mutex_);
    return proc_.try_wait().has_value();
}

bool WorkerProcess::wait_exit(double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
    for (;;) {
        if (exited()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void WorkerProcess::kill_and_reap() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        proc_.send_signal(SIGKILL);
    }
    // SIGKILL cannot be caught, so the exit follows at once; polling keeps the lock short.
    wait_exit(3600.0);
}

}  // namespace quillora
