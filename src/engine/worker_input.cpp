#include "engine/worker_input.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillora {

struct WorkerInput::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;
};

WorkerInput::WorkerInput(std::istream& in) : state_(std::make_shared<State>()) {
    std::thread([state = state_, &in] {
        std::string line;
        while (std::getline(in, line)) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(std::move(line));
            state->cv.notify_one();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
        state->cv.notify_one();
    }).detach();
}

WorkerInput::~WorkerInput() = default;

bool WorkerInput::next(std::string& line, const std::function<bool()>& idle) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        if (!state_->lines.empty()) {
            line = std::move(state_->lines.front());
            state_->lines.pop_front();
            return true;
        }
        if (state_->ended) return false;
        if (idle) {
            lock.unlock();
            const bool worked = idle();
            lock.lock();
            if (worked) continue;
        }
        state_->cv.wait(lock, [&] { return !state_->lines.empty() || state_->ended; });
    }
}

}  // namespace quillora
