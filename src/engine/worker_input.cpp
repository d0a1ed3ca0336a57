/*
 * Splits the worker's standard input into lines on a detached reader thread, turning each into a
 * WorkerCommand queued under the mutex, while next() takes them on the worker's own thread. A
 * "cancel" line skips the queue and only raises the atomic flag, which the command in hand can
 * poll. The State is owned jointly by the object and the thread, so it outlives the object while
 * the thread may still be blocked in read.
 */
#include "engine/worker_input.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "util/one_shot_timer.h"

namespace quillora {

struct WorkerInput::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<WorkerCommand> commands;
    bool ended = false;
    // Atomic because the command in hand reads it without taking the mutex.
    std::atomic<bool> cancel{false};

    void take(const std::string& line) {
        auto cmd = parse_worker_command(line);
        if (!cmd) return;
        if (cmd->name == "cancel") {
            cancel = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(std::move(*cmd));
        cv.notify_one();
    }

    void read_main(int fd) {
        set_current_thread_name("worker-input");
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::size_t from = buffer.size();
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // from is where the newline search resumes, so bytes already searched are not scanned
            // again after the next chunk; start is where the current line begins, and everything
            // before it is erased once the loop ends.
            for (std::size_t pos; (pos = buffer.find('\n', from)) != std::string::npos;) {
                take(buffer.substr(start, pos - start));
                start = from = pos + 1;
            }
            buffer.erase(0, start);
        }
        if (!buffer.empty()) take(buffer);
        std::lock_guard<std::mutex> lock(mutex);
        // Setting ended under the lock and notifying wakes a next() waiting on an empty queue,
        // which then returns nothing.
        ended = true;
        cv.notify_one();
    }
};

WorkerInput::WorkerInput(int fd) : state_(std::make_shared<State>()) {
    std::thread([state = state_, fd] { state->read_main(fd); }).detach();
}

WorkerInput::~WorkerInput() = default;

std::optional<WorkerCommand> WorkerInput::next(const std::function<bool()>& idle) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        if (!state_->commands.empty()) {
            WorkerCommand cmd = std::move(state_->commands.front());
            state_->commands.pop_front();
            // Lowered as each command is taken, so a cancel aimed at an earlier command does not
            // stop this one.
            state_->cancel = false;
            return cmd;
        }
        if (state_->ended) return std::nullopt;
        if (idle) {
            lock.unlock();
            // idle runs without the lock so the reader can queue commands meanwhile; the queue is
            // checked again before any wait.
            const bool worked = idle();
            lock.lock();
            if (worked) continue;
        }
        state_->cv.wait(lock, [&] { return !state_->commands.empty() || state_->ended; });
    }
}

const std::atomic<bool>& WorkerInput::cancel_flag() const {
    return state_->cancel;
}

}  // namespace quillora
