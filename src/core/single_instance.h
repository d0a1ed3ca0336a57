#pragma once
// One resident instance per data folder. The first instance holds a lock on a file in the data
// folder for its whole life and listens on a local socket beside it. A later launch cannot take
// the lock, so it asks the running instance to show itself (the reopen behaviour) and exits;
// only an instance that does not answer while its heartbeat goes stale (a hung main thread) is
// killed and replaced, as the launcher's watchdog would. The lock also tells the pending-folder
// scan that no other live instance can be writing recordings there.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;

namespace quillora {

// A heartbeat older than this is a hung main thread (the launcher's own default).
inline constexpr double INSTANCE_STALE_SEC = 15.0;
// How long a replaced instance may take to release the lock after SIGKILL.
inline constexpr double INSTANCE_RELEASE_WAIT_SEC = 10.0;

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
    // reopen request, and this process should exit. Never throws: a lock that cannot be made
    // at all is logged and start-up goes on without it.
    bool claim();
    // Whether claim() had to kill a hung instance to get the lock.
    bool replaced_another() const { return replaced_pid_ != 0; }
    // Whether this process holds the lock: no other live instance uses the data folder.
    bool holds_lock() const { return locked_; }
    // Main thread, with the application object: from now on each later launch runs on_reopen
    // on the main thread and is then told that it was heard.
    void listen(std::function<void()> on_reopen);

    const std::filesystem::path& lock_path() const { return lock_path_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

  private:
    bool try_lock();
    pid_t lock_holder() const;  // 0 when the lock is free
    bool ask_running_to_reopen(pid_t holder);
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
