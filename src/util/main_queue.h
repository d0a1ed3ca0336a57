#pragma once
// The main operation queue: background work posts whatever touches the interface here.
// The application installs a dispatcher that runs each task on the Qt main thread; without one
// (tests, worker processes) tasks wait in a queue until drain_main_queue() runs them.
#include <functional>

namespace quillora {

using MainTask = std::function<void()>;

void post_to_main(MainTask task);

// Installs the function that hands a task to the main thread; empty to go back to the queue.
void set_main_dispatcher(std::function<void(MainTask)> dispatcher);

// Runs the queued tasks on the calling thread (tests); returns how many ran.
int drain_main_queue();

}  // namespace quillora
