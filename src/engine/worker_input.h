#pragma once
// The worker's standard input, read on a thread of its own: commands and the audio of a
// dictation keep arriving (and the resident process never blocks on a full pipe) while the
// worker transcribes.
#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace quillora {

class WorkerInput {
  public:
    explicit WorkerInput(std::istream& in);
    // The reading thread is left to end with the process: it may be blocked on a read.
    ~WorkerInput();
    WorkerInput(const WorkerInput&) = delete;
    WorkerInput& operator=(const WorkerInput&) = delete;

    // The next line. While none is waiting, idle() is called for as long as it returns true
    // (it did a step of work), then the call waits. False at the end of the input.
    bool next(std::string& line, const std::function<bool()>& idle = {});

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillora
