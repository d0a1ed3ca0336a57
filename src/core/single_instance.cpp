#include "core/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "storage/paths.h"
#include "util/log.h"

namespace quillora {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char ANSWER_OK[] = "ok";
constexpr char ANSWER_FAILED[] = "failed";
constexpr int POLL_MS = 100;
// How long one reopen request waits for the running instance's answer before asking again.
constexpr int ANSWER_WAIT_MS = 1000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What became of one request.
struct Reply {
    bool sent = false;   // a connection took the request's line
    bool heard = false;  // the instance's event loop read it: it answered, or hung up on it
    std::string answer;  // the answer line, without its end
};

// One attempt: connect, send the request's line, and wait up to wait_ms for the answer line.
Reply send_request(const fs::path& socket_path, InstanceRequest request, int wait_ms) {
    Reply out;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.size() >= sizeof address.sun_path) return out;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    const std::string line = std::string(instance_request_name(request)) + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
        out.sent = true;
        std::string reply;
        const auto start = Clock::now();
        // A connection is accepted by the kernel even when the main thread is stopped: only the
        // answer (or its hanging up) shows that the instance's event loop runs.
        while (seconds_since(start) * 1000 < wait_ms && reply.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            const int left = wait_ms - int(seconds_since(start) * 1000);
            if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
            char buffer[16];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                out.heard = n == 0;
                break;
            }
            reply.append(buffer, size_t(n));
        }
        const auto end = reply.find('\n');
        if (end != std::string::npos) {
            out.heard = true;
            out.answer = reply.substr(0, end);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

const char* instance_request_name(InstanceRequest request) {
    switch (request) {
        case InstanceRequest::reopen:
            return "reopen";
        case InstanceRequest::toggle:
            return "toggle";
        case InstanceRequest::settings:
            return "settings";
    }
    return "reopen";
}

SingleInstance::SingleInstance(fs::path folder, fs::path heartbeat)
    : heartbeat_(heartbeat.empty() ? heartbeat_path() : std::move(heartbeat)) {
    if (folder.empty()) folder = app_support_dir();
    lock_path_ = folder / "instance.lock";
    socket_path_ = folder / "instance.sock";
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::try_lock() {
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // A record lock, not flock(): it is never inherited by the workers we start.
    if (::fcntl(lock_fd_, F_SETLK, &lock) != 0) return false;
    locked_ = true;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_fd_, 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(lock_fd_, pid.data(), pid.size(), 0);
    }
    return true;
}

pid_t SingleInstance::lock_holder() const {
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(lock_fd_, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    return lock.l_pid;
}

bool SingleInstance::heartbeat_stale() const {
    std::error_code ec;
    const auto modified = fs::last_write_time(heartbeat_, ec);
    if (ec) return false;  // no beat yet (starting) or none any more (quitting)
    return std::chrono::duration<double>(fs::file_time_type::clock::now() - modified).count() >
           INSTANCE_STALE_SEC;
}

bool SingleInstance::claim(InstanceRequest ask) {
    try {
        fs::create_directories(lock_path_.parent_path());
    } catch (...) {
        log_line("[startup] single-instance check failed: " + describe_current_exception());
        return true;
    }
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        log_line("[startup] single-instance check failed: cannot open " + lock_path_.string() +
                 ": " + std::strerror(errno));
        return true;
    }
    if (try_lock()) return forget_old_heartbeat();
    const pid_t holder = lock_holder();
    if (holder == 0) {
        if (try_lock()) return forget_old_heartbeat();  // it ended in between
    } else if (ask_running(holder, ask)) {
        return false;
    }
    replace(holder);
    return forget_old_heartbeat();
}

bool SingleInstance::forget_old_heartbeat() {
    // A beat left by an earlier run says nothing about this one, and until this run beats, a
    // later launch must not take that file for our hang.
    std::error_code ec;
    fs::remove(heartbeat_, ec);
    return true;
}

bool SingleInstance::ask_running(pid_t holder, InstanceRequest ask) {
    // The instance may still be starting (its event loop not yet running, no heartbeat yet):
    // it gets as long as a beating instance may go without a beat before it counts as hung.
    const auto start = Clock::now();
    while (seconds_since(start) < INSTANCE_STALE_SEC) {
        // An instance that hangs up on a request it does not know (an older version) is
        // alive all the same: it is never replaced for that.
        if (send_request(socket_path_, ask, ANSWER_WAIT_MS).heard) {
            log_line("[startup] already running (pid=" + std::to_string(holder) +
                     "): asked it to " +
                     (ask == InstanceRequest::settings ? "show its settings" : "show itself"));
            return true;
        }
        if (heartbeat_stale()) return false;
        if (lock_holder() == 0) return false;  // it quit meanwhile: we take its place
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return false;
}

Delivery SingleInstance::deliver(InstanceRequest request) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CLOEXEC);
    if (lock_fd_ < 0) return Delivery::not_running;  // no instance ever ran here
    const auto start = Clock::now();
    while (seconds_since(start) < INSTANCE_STALE_SEC) {
        if (lock_holder() == 0) return Delivery::not_running;
        // Once a request is sent it is never sent again (a second toggle would undo the
        // first), so its answer is waited for as long as a starting instance may take.
        const Reply reply = send_request(socket_path_, request, int(INSTANCE_STALE_SEC * 1000 / 2));
        if (reply.sent) {
            if (reply.answer == ANSWER_OK) return Delivery::taken;
            return reply.answer == ANSWER_FAILED ? Delivery::failed : Delivery::no_answer;
        }
        // Not listening yet: an instance that holds the lock is still starting.
        if (heartbeat_stale()) return Delivery::no_answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return Delivery::no_answer;
}

void SingleInstance::replace(pid_t holder) {
    if (holder > 0 && holder != ::getpid()) {
        log_line("[startup] replacing unresponsive instance pid=" + std::to_string(holder));
        // SIGKILL, as the launcher's watchdog does: a stopped or hung process never acts on a
        // polite request. Its recording is on disk and is recovered by this start.
        ::kill(holder, SIGKILL);
        replaced_pid_ = holder;
    }
    const auto start = Clock::now();
    while (!try_lock()) {
        if (seconds_since(start) > INSTANCE_RELEASE_WAIT_SEC) {
            log_line("[startup] single-instance lock still held by pid=" +
                     std::to_string(lock_holder()) + "; starting anyway");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS / 2));
    }
}

void SingleInstance::listen(InstanceHandlers handlers) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, a socket file left behind is a dead instance's.
    QLocalServer::removeServer(QString::fromStdString(socket_path_.string()));
    if (!server_->listen(QString::fromStdString(socket_path_.string()))) {
        log_line("[startup] cannot listen for later launches: " +
                 server_->errorString().toStdString());
        return;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, [this, handlers] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, handlers] {
                if (!client->canReadLine()) return;
                const QByteArray name = client->readLine().trimmed();
                const std::function<void()>* handler = nullptr;
                for (auto [request, candidate] :
                     {std::pair{InstanceRequest::reopen, &handlers.reopen},
                      std::pair{InstanceRequest::toggle, &handlers.toggle},
                      std::pair{InstanceRequest::settings, &handlers.settings}})
                    if (name == instance_request_name(request)) handler = candidate;
                if (!handler || !*handler) {
                    client->disconnectFromServer();
                    return;
                }
                const char* answer = ANSWER_OK;
                try {
                    (*handler)();
                } catch (...) {
                    log_line("[startup] " + name.toStdString() +
                             " request failed: " + describe_current_exception());
                    answer = ANSWER_FAILED;
                }
                client->write((std::string(answer) + "\n").c_str());
                client->flush();
                client->disconnectFromServer();
            });
        }
    });
}

}  // namespace quillora
