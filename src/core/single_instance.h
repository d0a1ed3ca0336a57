#pragma once
// One resident instance per data folder. The first instance holds a lock on a file in the data
// folder for its whole life and listens on a local socket beside it. A later launch cannot take
// the lock, so it asks the running instance to show itself (the reopen behaviour) and exits;
// only an instance that does not answer while its heartbeat goes stale (a hung main thread) is
// killed and replaced, as the launcher's watchdog would. The lock also tells the pending-folder
// scan that no other live instance can be writing recordings there.
//
// The socket carries one request a connection, a line naming it ("reopen", "toggle",
// "settings"), answered "ok" once the instance has acted on it, "failed" when acting on it
// threw; an unknown request is hung up on.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace quillora {

// A heartbeat older than this is a hung main thread (the launcher's own default).
inline constexpr double INSTANCE_STALE_SEC = 15.0;
// How long a replaced instance may take to release the lock after SIGKILL.
inline constexpr double INSTANCE_RELEASE_WAIT_SEC = 10.0;

// What a later process can ask of the running instance.
enum class InstanceRequest {
    reopen,    // a second launch: the instance says it is already running
    toggle,    // start a dictation, or stop it and paste: what the hotkey does
    settings,  // show the settings window
};
const char* instance_request_name(InstanceRequest request);

// How a request sent with deliver() fared.
enum class Delivery {
    taken,        // the instance acted on it
    not_running,  // no instance holds the lock
    failed,       // the instance tried and failed (its log says why)
    no_answer,    // an instance holds the lock but never answered
};

// The instance's handlers, run on the main thread; an empty one refuses its request.
struct InstanceHandlers {
    std::function<void()> reopen, toggle, settings;
};

class SingleInstance {
  public:
    // folder defaults to the data folder; heartbeat to heartbeat_path().
    explicit SingleInstance(std::filesystem::path folder = {},
                            std::filesystem::path heartbeat = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Main thread, before anything else starts. True when this process is now the instance
    // (there was none, or a hung one was replaced); false when a running instance answered the
    // request (reopen for a plain launch), and this process should exit. Never throws: a lock
    // that cannot be made at all is logged and start-up goes on without it.
    bool claim(InstanceRequest ask = InstanceRequest::reopen);
    // For a process that is not to become the instance: sends request to the running one and
    // waits for its answer (an instance still starting gets as long as a hung one would).
    Delivery deliver(InstanceRequest request);
    // Whether claim() had to kill a hung instance to get the lock.
    bool replaced_another() const { return replaced_pid_ != 0; }
    // Whether this process holds the lock: no other live instance uses the data folder.
    bool holds_lock() const { return locked_; }
    // Main thread, with the application object: from now on each request runs its handler on
    // the main thread and is then answered.
    void listen(InstanceHandlers handlers);

    const std::filesystem::path& lock_path() const { return lock_path_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

  private:
    bool try_lock();
    pid_t lock_holder() const;  // 0 when the lock is free
    bool ask_running(pid_t holder, InstanceRequest ask);
    bool heartbeat_stale() const;
    void replace(pid_t holder);
    bool forget_old_heartbeat();  // true

    std::filesystem::path lock_path_, socket_path_, heartbeat_;
    int lock_fd_ = -1;
    bool locked_ = false;
    pid_t replaced_pid_ = 0;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace quillora
