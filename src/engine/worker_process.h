#pragma once
// One running transcription worker process, as the service holds it: its pipes, its place in
// the line of workers the service has started, and the lines written to it.
#include <cstdint>
#include <mutex>
#include <string>

#include "util/subprocess.h"

namespace quillora {

// Its Subprocess is touched from the requester, reader, timer and swap threads, so every call
// on it goes through the mutex.
class WorkerProcess {
  public:
    WorkerProcess(Subprocess proc, uint64_t generation)
        : generation(generation),
          out_fd_(proc.stdout_fd()),
          err_fd_(proc.stderr_fd()),
          proc_(std::move(proc)) {}

    const uint64_t generation;
    uint64_t commands_sent = 0;     // commands that expect a reply; guarded by the process lock
    uint64_t replies_received = 0;  // touched only by the reader thread
    bool streams = false;           // its readiness said it takes streamed dictations; process lock

    int out_fd() const { return out_fd_; }
    int err_fd() const { return err_fd_; }

    // Writes the whole line; false when the worker has gone away (never a SIGPIPE).
    bool write_line(const std::string& line);
    void close_input();
    bool exited();
    // Polls for the exit (and reaps it) for up to seconds.
    bool wait_exit(double seconds);
    // Kills the process unless it has ended, then reaps it.
    void kill_and_reap();

  private:
    const int out_fd_, err_fd_;
    std::mutex mutex_;
    Subprocess proc_;
};

}  // namespace quillora
