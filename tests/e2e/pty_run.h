#pragma once
// A command run on a pseudo-terminal of its own, for the tests of what a command shows on a
// terminal and how it takes Control+C.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillora::e2e {

// A command on a pseudo-terminal of its own, as a user's shell runs it; its output is collected
// as it comes.
class PtyRun {
  public:
    explicit PtyRun(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        winsize size{};
        size.ws_col = 200;
        size.ws_row = 40;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        reader_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // EIO once the terminal's last user has gone
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(chunk, static_cast<size_t>(n));
            }
            read_all_ = true;
        });
    }
    ~PtyRun() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
        ::close(master_);
    }

    std::string output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    bool wait_output(const std::function<bool(const std::string&)>& seen,
                     std::chrono::seconds timeout) {
        return test::wait_until([&] { return seen(output()); }, timeout);
    }
    void write(const std::string& keys) {
        if (::write(master_, keys.data(), keys.size()) != ssize_t(keys.size()))
            throw std::runtime_error("the terminal is closed");
    }
    // The exit status (128 + the signal for one that killed it). Once the command has ended,
    // what it wrote last is still in the terminal: output() has it all when this returns (unless
    // a child of the command still holds the terminal).
    std::optional<int> wait_exit(std::chrono::seconds timeout) {
        test::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeout);
        if (status_) test::wait_until([&] { return read_all_.load(); }, std::chrono::seconds(10));
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::atomic<bool> read_all_{false};
    mutable std::mutex mutex_;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace quillora::e2e
