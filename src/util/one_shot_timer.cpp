/*
 * Runs a function once after a delay on its own detached thread, unless it is cancelled first. The
 * thread and the returned timer share a State whose phase leaves PENDING exactly once, to
 * CANCELLED or FIRED, under its mutex. Whichever side makes that change wins.
 */
#include "util/one_shot_timer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace quillora {

struct OneShotTimer::State {
    std::mutex mutex;
    std::condition_variable cv;
    enum { PENDING, CANCELLED, FIRED } phase = PENDING;
};

std::shared_ptr<OneShotTimer> OneShotTimer::start(double delay_sec, std::function<void()> fn,
                                                  std::string thread_name) {
    auto state = std::make_shared<State>();
    // A zero or negative delay gives a deadline already past, so the thread fires at once.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(delay_sec));
    std::thread([state, deadline, fn = std::move(fn), thread_name] {
        set_current_thread_name(thread_name);
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            // Wakes at the deadline or on cancel; the predicate absorbs spurious wakeups.
            state->cv.wait_until(lock, deadline, [&] { return state->phase != State::PENDING; });
            if (state->phase != State::PENDING) return;
            // Deciding to fire under the lock is what makes a cancel either win or lose cleanly.
            state->phase = State::FIRED;
        }
        try {
            // Runs outside the lock, so fn may call cancel or pending; cancel then returns false.
            fn();
        } catch (...) {
            log_line("[timer] " + thread_name + " error: " + describe_current_exception());
        }
    }).detach();
    return std::make_shared<OneShotTimer>(state);
}

bool OneShotTimer::cancel() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->phase != State::PENDING) return false;
    state_->phase = State::CANCELLED;
    state_->cv.notify_all();
    return true;
}

bool OneShotTimer::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->phase == State::PENDING;
}

void set_current_thread_name(const std::string& name) {
    // Cut to 15 bytes because Linux rejects longer thread names.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quillora
