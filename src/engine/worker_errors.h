#pragma once
// A worker's standard error as the service reads it: every line goes on to our own standard
// error, so the worker's messages still join the log, and each progress line of a model the
// worker is fetching is handed to the service as well. The worker reports every percent; the
// log keeps one line per tenth, as before.
#include <functional>

#include "engine/whisper_catalog.h"

namespace quillora {

// Reads fd to its end (the worker's exit), on the calling thread. A failing on_progress is
// logged and reading goes on, so the worker never blocks on a full pipe.
void relay_worker_errors(int fd, const std::function<void(const DownloadProgress&)>& on_progress);

}  // namespace quillora
