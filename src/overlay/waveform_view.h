#pragma once
// From microphone samples to what the overlay shows: the three-second sample history with its
// adaptive gains, the two binnings into signed bars, the conversion of a rendered frame into an
// image with transparent corners, and OverlayView, the window's content.
#include <QImage>
#include <QWidget>
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quillora {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int HISTORY_SECONDS = 3;
inline constexpr size_t HISTORY_CAPACITY = size_t(SAMPLE_RATE) * HISTORY_SECONDS;
inline constexpr size_t PER_BIN = 433;  // samples per bar of the fixed-axis binning (27.06 ms)

// The five-tap Gaussian (standard deviation 0.5 bars) that smooths the fixed-axis bars.
std::array<float, 5> gaussian_taps();
// Smooths along the row, extending both ends by mirroring with the edge value repeated.
std::vector<float> smooth_bars(const std::vector<float>& bars);

// The newest samples of a recording and the gains of their binning. The audio thread appends;
// the main thread empties, copies and bins. The lock is held only for one append or one copy.
class WaveformHistory {
  public:
    WaveformHistory();

    // Audio thread: appends a block; a full history drops its oldest samples.
    void add_samples(const float* samples, size_t count);
    // Empties the history and sets both gains back to 0.1 (every show).
    void reset();
    // A copy of the history, oldest first.
    std::vector<float> snapshot() const;

    // Themed mode: `width` bars of 433 samples each anchored at the newest sample, with peak
    // hold, a smoothed normaliser and the Gaussian; updates both gains.
    std::vector<float> _compute_bins_fixed_axis(int width);
    // Classic mode: the whole history stretched over `width` bars; updates `_max_amp`.
    std::vector<float> _downsample_to_view_width(int width);

    float _target_amp = 0.1f;  // peak-hold level; main thread only
    float _max_amp = 0.1f;     // normaliser; main thread only

  private:
    mutable std::mutex _buffer_lock;
    std::vector<float> ring_;  // capacity HISTORY_CAPACITY
    size_t start_ = 0;         // index of the oldest sample
    size_t size_ = 0;
};

// RMS of a group carrying the sign of its mean (+ for a zero mean).
float rms_with_sign(const float* samples, size_t count);

// The window image of a rendered RGB frame: RGBA premultiplied, alpha from the corner mask.
QImage _frame_to_nsimage(const QImage& frame, const QImage& mask);

// The overlay window's content: the rendered frame when one is set, else the classic green
// waveform on a dark rounded background. Qt's y grows downwards; the classic drawing keeps a
// positive sample below the centre line as the vector waveform always has.
class OverlayView : public QWidget {
  public:
    OverlayView(int width, int height, QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    void setSamples(std::vector<float> samples);
    void setFrameImage(const QImage* image);  // null removes it
    void setState(const std::string& state);

    const std::vector<float>& samples() const { return samples_; }
    const std::string& state() const { return state_; }
    bool has_frame_image() const { return !frame_image_.isNull(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<float> samples_;
    std::string state_ = "recording";
    QImage frame_image_;
};

}  // namespace quillora
