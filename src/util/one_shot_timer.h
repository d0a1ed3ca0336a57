#pragma once
// A cancellable one-shot timer: runs a function once, after a delay, on its own detached thread.
// A cancelled timer never fires; a pending timer does not keep the process alive.
#include <functional>
#include <memory>
#include <string>

namespace quillora {

class OneShotTimer {
public:
    // Starts the countdown at once. thread_name names the timer's thread (at most 15 characters).
    static std::shared_ptr<OneShotTimer> start(double delay_sec, std::function<void()> fn,
                                               std::string thread_name = "one-shot-timer");

    // Stops a timer that has not fired yet; returns true when it was still pending.
    // A timer whose function has already begun runs to its end.
    bool cancel();
    bool pending() const;

    struct State;
    explicit OneShotTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Names the calling thread as the debugger and ps show it (Linux caps names at 15 characters).
void set_current_thread_name(const std::string& name);

}  // namespace quillora
