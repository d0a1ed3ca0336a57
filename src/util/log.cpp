#include "util/log.h"

#include <cstdio>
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
// log_line's stream is chosen under the lock, so a switch to standard error is never half-seen.
void write_line(bool error_stream, std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex());
    std::FILE* stream = error_stream ? stderr : line_stream();
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (sink()) sink()(line);
}
}  // namespace

void log_line(std::string_view line) {
    write_line(false, line);
}
void log_error_line(std::string_view line) {
    write_line(true, line);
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
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace quillora
