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
// A null stream: the line goes to the sink only.
void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex());
    if (stream) {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    if (sink()) sink()(line);
}
bool debug_wanted() {
    static const bool wanted = [] {
        const char* value = std::getenv("QUILLORA_DEBUG");
        return value && *value && std::string_view(value) != "0";
    }();
    return wanted;
}
}  // namespace

void log_line(std::string_view line) {
    write_line(stdout, line);
}
void log_error_line(std::string_view line) {
    write_line(stderr, line);
}
void log_debug_line(std::string_view line) {
    write_line(debug_wanted() ? stdout : nullptr, line);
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
