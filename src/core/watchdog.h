#pragma once
// The main-thread heartbeat: a timer on the main event loop rewrites the heartbeat file, so the
// file's age measures exactly how long the main thread has been unresponsive. The launcher
// (scripts/quillora-launcher) kills the app with SIGKILL when the file goes stale; a recording in
// progress is on disk and is recovered at the next start.
#include <filesystem>

namespace quillora {

inline constexpr double HEARTBEAT_INTERVAL_SEC = 3.0;

// Main thread, after the application object exists: one beat at once, then one every interval.
// path defaults to heartbeat_path().
void start_heartbeat(double interval_sec = HEARTBEAT_INTERVAL_SEC, std::filesystem::path path = {});
// Stops the timer and deletes the file, so a normal quit leaves nothing stale behind.
void stop_heartbeat();

}  // namespace quillora
