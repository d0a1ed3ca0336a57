/*
 * Serialises every log line under one process-wide mutex, writing it to a stream and then to the
 * test sink. The mutex, sink and stream are function-local statics, built on first use.
 */
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace quillora {
namespace {
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}
std::FILE*& line_stream() {
    static std::FILE* stream = stdout;
    return stream;
}
// A null stream: the line goes to the sink only. log_line's stream is chosen under the lock
// (line_stream), so a switch to standard error is never half-seen.
void write_line(std::FILE* stream, std::string_view line, bool line_stream_wanted = false) {
    std::lock_guard<std::mutex> lock(log_mutex());
    if (line_stream_wanted) stream = line_stream();
    if (stream) {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    // The sink runs while the lock is held, so it must not log itself.
    if (sink()) sink()(line);
}
bool debug_wanted() {
    // QUILLORA_DEBUG is read once, at the first debug line; later changes to it are not seen.
    static const bool wanted = [] {
        const char* value = std::getenv("QUILLORA_DEBUG");
        return value && *value && std::string_view(value) != "0";
    }();
    return wanted;
}
}  // namespace

void log_line(std::string_view line) {
    write_line(stdout, line, /*line_stream_wanted=*/true);
}
void log_error_line(std::string_view line) {
    write_line(stderr, line);
}
void log_debug_line(std::string_view line) {
    write_line(debug_wanted() ? stdout : nullptr, line);
}

void send_log_lines_to_stderr() {
    std::lock_guard<std::mutex> lock(log_mutex());
    line_stream() = stderr;
}

void set_log_sink(LogSink s) {
    std::lock_guard<std::mutex> lock(log_mutex());
    sink() = std::move(s);
}

std::string describe_current_exception() {
    // Rethrows the active exception to inspect it, so this must be called from inside a catch
    // block.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace quillora
