#pragma once
// How far the file being transcribed is and how long it still needs, as the Transcription tab
// and the --transcribe role show it: percent of the media's seconds done, and a time-left
// estimate from the pace so far, kept back until that pace means something.
#include <chrono>
#include <optional>
#include <string>

namespace quillora {

class FileProgressClock {
  public:
    using Clock = std::chrono::steady_clock;

    // A report of the worker: seconds of media done of total. The first with a total (the
    // file decoded, nothing transcribed yet) starts the clock.
    void update(double done_sec, double total_sec, Clock::time_point now = Clock::now());

    // The file is decoded and its length known.
    bool length_known() const { return total_ > 0.0; }
    // 0 to 100; 0 until the total is known.
    int percent() const;
    // Nothing until at least two segments are done and some seconds have passed: the first
    // segment carries the model's start-up and tells nothing of the pace.
    std::optional<double> seconds_left() const;

  private:
    std::optional<Clock::time_point> started_;
    Clock::time_point last_{};
    double total_ = 0.0;
    double done_ = 0.0;
    int reports_ = 0;  // reports with some media done
};

// "less than a minute left", "about 4 min left", "about 1 h 5 min left".
std::string time_left_text(double seconds);

// The one line for a file in progress: "talk.m4a — 42%, about 3 min left", "talk.m4a — 42%",
// or "talk.m4a — starting…" until its length is known.
std::string file_progress_text(const std::string& name, const FileProgressClock& clock);

}  // namespace quillora
