// Requests sent to the running instance by a later process (`quillora --toggle`): what the
// answer means to the sender, and that a request is sent once, however slowly it is answered.
#include "core/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the instance lock from another process, as a running instance does (a process never
// conflicts with its own record locks).
class LockHolder {
  public:
    explicit LockHolder(const fs::path& lock) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
            flock whole{};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLKW, &whole) != 0) ::_exit(1);
            [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
            while (true) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool locked = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!locked) throw std::runtime_error("the lock holder did not take the lock");
    }
    ~LockHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// The instance's socket as a test sees it: listens only after listen_after (an instance still
// starting), reads each request's line and, after answer_after, answers it (or hangs up when
// the answer is empty).
class StandInInstance {
  public:
    StandInInstance(fs::path socket, std::chrono::milliseconds listen_after, std::string answer,
                    std::chrono::milliseconds answer_after)
        : thread_([=, this] { serve(socket, listen_after, answer, answer_after); }) {}
    ~StandInInstance() {
        stop_ = true;
        thread_.join();
    }
    int connections() const { return connections_; }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void serve(const fs::path& socket, std::chrono::milliseconds listen_after,
               const std::string& answer, std::chrono::milliseconds answer_after) {
        std::this_thread::sleep_for(listen_after);
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(server, 4) != 0)
            return;
        while (!stop_) {
            pollfd p{server, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(server, nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            std::string line;
            char c;
            while (line.find('\n') == std::string::npos && ::read(client, &c, 1) == 1) line += c;
            {
                std::lock_guard lock(mutex_);
                received_ += line;
            }
            std::this_thread::sleep_for(answer_after);
            const std::string reply = answer + "\n";
            if (!answer.empty()) [[maybe_unused]]
                ssize_t n = ::write(client, reply.data(), reply.size());
            ::close(client);
        }
        ::close(server);
    }

    std::atomic<bool> stop_ = false;
    std::atomic<int> connections_ = 0;
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

TEST(SingleInstanceDeliver, TheInstancesAnswerDecidesAndARequestIsSentOnce) {
    struct Case {
        const char* name;
        std::string answer;
        std::chrono::milliseconds listen_after, answer_after;
        Delivery expected;
    } cases[] = {
        // Still starting, then slower to answer than a reopen request would wait.
        {"taken late", "ok", 600ms, 1500ms, Delivery::taken},
        {"failed", "failed", 0ms, 0ms, Delivery::failed},
        // An instance that does not know the request hangs up on it.
        {"hung up", "", 0ms, 0ms, Delivery::no_answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        SingleInstance sender(folder.path(), folder / "heartbeat");
        LockHolder holder(sender.lock_path());
        StandInInstance instance(sender.socket_path(), c.listen_after, c.answer, c.answer_after);
        EXPECT_EQ(sender.deliver(InstanceRequest::toggle), c.expected);
        EXPECT_EQ(instance.connections(), 1);
        EXPECT_EQ(instance.received(), "toggle\n");
    }
}

TEST(SingleInstanceDeliver, NothingIsSentWhenNoInstanceHoldsTheLock) {
    test::TempDir folder;
    SingleInstance sender(folder.path(), folder / "heartbeat");
    EXPECT_EQ(sender.deliver(InstanceRequest::toggle), Delivery::not_running);  // never ran
    test::write_file(sender.lock_path(), "1\n");
    StandInInstance leftover(sender.socket_path(), 0ms, "ok", 0ms);  // a socket nobody owns
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sender.deliver(InstanceRequest::toggle), Delivery::not_running);
    EXPECT_EQ(leftover.connections(), 0);
}

}  // namespace
}  // namespace quillora
