/*
 * Routes tasks to the main thread through an installed dispatcher or, without one, parks them in a
 * deque; one mutex guards both.
 */
#include "util/main_queue.h"

#include <deque>
#include <mutex>

#include "util/log.h"

namespace quillora {
namespace {
struct MainQueue {
    std::mutex mutex;
    std::function<void(MainTask)> dispatcher;
    std::deque<MainTask> tasks;
};
MainQueue& queue() {
    static MainQueue q;
    return q;
}
}  // namespace

void post_to_main(MainTask task) {
    auto& q = queue();
    std::function<void(MainTask)> dispatcher;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!q.dispatcher) {
            q.tasks.push_back(std::move(task));
            return;
        }
        dispatcher = q.dispatcher;
    }
    // Called outside the lock so that a dispatcher which posts again does not deadlock.
    dispatcher(std::move(task));
}

void set_main_dispatcher(std::function<void(MainTask)> dispatcher) {
    auto& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    // Tasks already queued stay queued; only drain_main_queue runs them.
    q.dispatcher = std::move(dispatcher);
}

int drain_main_queue() {
    auto& q = queue();
    int ran = 0;
    for (;;) {
        MainTask task;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.tasks.empty()) return ran;
            // Takes one task at a time and runs it unlocked, so tasks posted by a running task are
            // drained in the same call.
            task = std::move(q.tasks.front());
            q.tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            log_line("[main] task error: " + describe_current_exception());
        }
        ++ran;
    }
}

}  // namespace quillora
