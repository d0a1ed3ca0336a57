/*
 * Tracks one file's transcription from the worker's reports of media seconds done out of total. It
 * turns that state into a percent, a time-left estimate and a one-line status text; percent and
 * seconds_left say nothing until update has been fed.
 */
#include "engine/file_progress.h"

#include <algorithm>
#include <cmath>

namespace quillora {
namespace {

// Below this much wall time the pace is mostly the model warming up.
constexpr double MIN_ELAPSED_SEC = 4.0;

}  // namespace

void FileProgressClock::update(double done_sec, double total_sec, Clock::time_point now) {
    // The negated test also rejects NaN, so a report of 0 of 0, or one with an unreadable total,
    // leaves the clock untouched and unstarted.
    if (!(total_sec > 0.0) || !std::isfinite(total_sec)) return;
    if (!started_) started_ = now;
    total_ = total_sec;
    done_ = std::clamp(std::isfinite(done_sec) ? done_sec : 0.0, 0.0, total_sec);
    last_ = now;
    // Only reports with some media done are counted, so seconds_left stays silent until a second
    // segment has been reported.
    if (done_ > 0.0) ++reports_;
}

int FileProgressClock::percent() const {
    if (total_ <= 0.0) return 0;
    return static_cast<int>(std::floor(100.0 * done_ / total_));
}

std::optional<double> FileProgressClock::seconds_left() const {
    if (!started_ || reports_ < 2 || done_ <= 0.0) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(last_ - *started_).count();
    if (elapsed < MIN_ELAPSED_SEC) return std::nullopt;
    // This assumes the pace so far holds: 30 of 120 s done in 12 s leaves 90 × 12 / 30 = 36 s.
    return (total_ - done_) * elapsed / done_;
}

std::string time_left_text(double seconds) {
    if (seconds < 60.0) return "less than a minute left";
    // Minutes are rounded up: 61 s gives 2 min, and 3700 s gives 62 min, shown as about 1 h 2 min.
    const long minutes = static_cast<long>(std::ceil(seconds / 60.0));
    if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
    const long hours = minutes / 60, rest = minutes % 60;
    return "about " + std::to_string(hours) + " h" +
           (rest ? " " + std::to_string(rest) + " min" : std::string()) + " left";
}

std::string file_progress_text(const std::string& name, const FileProgressClock& clock) {
    if (!clock.length_known()) return name + " — starting…";  // still being decoded
    std::string text = name + " — " + std::to_string(clock.percent()) + "%";
    if (auto left = clock.seconds_left()) text += ", " + time_left_text(*left);
    return text;
}

}  // namespace quillora
