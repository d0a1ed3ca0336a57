/*
 * Relays a worker's standard error line by line to our own, and hands each download progress line
 * to a callback.
 */
#include "engine/worker_errors.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/log.h"

namespace quillora {
namespace {

void take_line(const std::string& line,
               const std::function<void(const DownloadProgress&)>& on_progress) {
    const auto progress = parse_download_progress(line);
    // Lines that are not progress always reach the log; progress lines only at whole tenths (0%,
    // 10%, ...), though the callback gets every one.
    if (!progress || progress->percent % 10 == 0) log_error_line(line);
    if (!progress || !on_progress) return;
    try {
        on_progress(*progress);
    } catch (...) {
        log_line("[transcribe] download progress report failed: " + describe_current_exception());
    }
}

}  // namespace

void relay_worker_errors(int fd, const std::function<void(const DownloadProgress&)>& on_progress) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        // Each complete line is handed on and erased with its newline; a partial line waits in
        // buffer for the next read, and one left at the end is taken after the loop.
        for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1))
            take_line(buffer.substr(0, end), on_progress);
    }
    if (!buffer.empty()) take_line(buffer, on_progress);
}

}  // namespace quillora
