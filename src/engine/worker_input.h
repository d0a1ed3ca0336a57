#pragma once
// The worker's standard input, read on a thread of its own ("worker-input"): commands and the
// audio of a dictation keep arriving (and the resident process never blocks on a full pipe)
// while the worker transcribes, and a "cancel" is heard while a file is worked on.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "engine/worker_command.h"

namespace quillora {

class WorkerInput {
  public:
    // Reads the descriptor fd until its end.
    explicit WorkerInput(int fd);
    // The reading thread is left to end with the process: it may be blocked on a read.
    ~WorkerInput();
    WorkerInput(const WorkerInput&) = delete;
    WorkerInput& operator=(const WorkerInput&) = delete;

    // The next command. While none is waiting, idle() is called for as long as it returns true
    // (it did a step of work), then the call waits. Nothing at the end of the input. Taking a
    // command lowers the cancel flag: a cancel always arrives before the command after the one
    // it meant.
    std::optional<WorkerCommand> next(const std::function<bool()>& idle = {});

    // Raised by a "cancel" line, which is not queued as a command: it reaches the command in
    // hand at once.
    const std::atomic<bool>& cancel_flag() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillora
