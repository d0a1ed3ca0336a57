#pragma once
// Plain-text logging: one line per event, flushed at once. Callers write the whole line,
// tag included ("[config] read error: ..."), so every message can be found by its text.
#include <functional>
#include <string>
#include <string_view>

namespace quillora {

// Writes one line to standard output (the resident process's log).
void log_line(std::string_view line);
// Writes one line to standard error (the worker's and downloader's log).
void log_error_line(std::string_view line);
// From now on log_line writes to standard error too: for a command whose standard output
// carries only its results.
void send_log_lines_to_stderr();
// A detail for whoever investigates a problem (what the sound libraries say while probing
// devices): written to standard output only when QUILLORA_DEBUG is set to something other than
// "" or "0"; a log sink receives it always.
void log_debug_line(std::string_view line);

// Tests capture log lines; an empty function restores normal output. Lines still go to their
// stream too, so a failing test shows them.
using LogSink = std::function<void(std::string_view)>;
void set_log_sink(LogSink sink);

// The description of the exception being handled, for "{exc}" in log lines.
std::string describe_current_exception();

}  // namespace quillora
