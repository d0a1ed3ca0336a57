/*
 * Turns microphone samples into what the overlay draws. WaveformHistory keeps the newest
 * HISTORY_CAPACITY samples in a ring under a mutex. The audio thread appends to it, and the main
 * thread copies it with snapshot and bins the copy into signed RMS bars. The gains that normalise
 * those bars carry over between calls, so each binning depends on the ones before it. OverlayView
 * then paints either a frame image prepared by _frame_to_nsimage or a polyline of the bars given
 * to setSamples.
 */
#include "overlay/waveform_view.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace quillora {

// Weights exp(-2k²) for k = -2..2, divided by their sum so the taps add up to 1: about 0.00026,
// 0.106, 0.787, 0.106, 0.00026.
std::array<float, 5> gaussian_taps() {
    std::array<double, 5> w{};
    double total = 0;
    for (int k = -2; k <= 2; ++k) total += w[k + 2] = std::exp(-2.0 * k * k);
    std::array<float, 5> out{};
    for (int i = 0; i < 5; ++i) out[i] = float(w[i] / total);
    return out;
}

std::vector<float> smooth_bars(const std::vector<float>& bars) {
    static const std::array<float, 5> taps = gaussian_taps();
    const int n = int(bars.size());
    std::vector<float> out(bars.size());
    // Mirror with the edge repeated: index -1 is bar 0, -2 is bar 1, n is bar n-1, n+1 is n-2.
    auto at = [&](int i) {
        if (i < 0) i = -i - 1;
        if (i >= n) i = 2 * n - i - 1;
        // The clamp catches what one mirror cannot reach when n is tiny: with n = 1 and i = 2, the
        // second rule gives 2*1-2-1 = -1, which is clamped to bar 0.
        return bars[std::clamp(i, 0, n - 1)];
    };
    for (int i = 0; i < n; ++i) {
        float acc = 0;
        for (int k = -2; k <= 2; ++k) acc += taps[k + 2] * at(i + k);
        out[i] = acc;
    }
    return out;
}

float rms_with_sign(const float* samples, size_t count) {
    double sum = 0, sq = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += samples[i];
        sq += double(samples[i]) * samples[i];
    }
    // The sums are kept in double so long groups keep their precision; both callers here pass at
    // least one sample.
    float rms = float(std::sqrt(sq / double(count)));
    return sum >= 0 ? rms : -rms;
}

WaveformHistory::WaveformHistory() : ring_(HISTORY_CAPACITY) {}

void WaveformHistory::add_samples(const float* samples, size_t count) {
    if (count > HISTORY_CAPACITY) {  // only the newest samples of a huge block can survive
        samples += count - HISTORY_CAPACITY;
        count = HISTORY_CAPACITY;
    }
    std::lock_guard<std::mutex> lock(_buffer_lock);
    for (size_t i = 0; i < count; ++i) {
        // Writes one past the newest slot. Once the ring is full that slot holds the oldest
        // sample, so start_ advances by one and only the newest HISTORY_CAPACITY samples remain.
        ring_[(start_ + size_) % HISTORY_CAPACITY] = samples[i];
        if (size_ < HISTORY_CAPACITY)
            ++size_;
        else
            start_ = (start_ + 1) % HISTORY_CAPACITY;
    }
}

void WaveformHistory::reset() {
    {
        std::lock_guard<std::mutex> lock(_buffer_lock);
        start_ = size_ = 0;
    }
    _target_amp = _max_amp = 0.1f;
}

std::vector<float> WaveformHistory::snapshot() const {
    std::lock_guard<std::mutex> lock(_buffer_lock);
    std::vector<float> out(size_);
    // The ring may wrap: the first copy runs from start_ to the end of storage, the second from
    // index 0. For example, start_ = 47000 and size_ = 48000 copy 1000 samples, then 47000.
    size_t first = std::min(size_, HISTORY_CAPACITY - start_);
    std::copy_n(ring_.begin() + start_, first, out.begin());
    std::copy_n(ring_.begin(), size_ - first, out.begin() + first);
    return out;
}

std::vector<float> WaveformHistory::_compute_bins_fixed_axis(int width) {
    std::vector<float> bars(width, 0.0f);
    std::vector<float> samples = snapshot();
    // With less than one full group, every bar stays zero and neither gain changes.
    if (samples.size() < PER_BIN) return bars;
    const size_t n = std::min(size_t(width), samples.size() / PER_BIN);
    // Groups are counted back from the newest sample and placed at the right edge. For example,
    // 48000 samples give 110 groups, so with width 200 bars 90..199 are filled, bars 0..89 stay
    // zero, and the 370 oldest samples are skipped.
    const float* first = samples.data() + samples.size() - n * PER_BIN;
    for (size_t g = 0; g < n; ++g)
        bars[width - n + g] = rms_with_sign(first + g * PER_BIN, PER_BIN);
    float peak = 0;
    for (float v : bars) peak = std::max(peak, std::abs(v));
    // Peak hold: a louder peak is taken at once; otherwise the level decays by 0.5% per call down
    // to 0.05. The normaliser moves 5% of the way towards it each call, so bars can briefly exceed
    // 1 and are clamped.
    _target_amp = peak > _target_amp ? peak : std::max(0.05f, _target_amp * 0.995f);
    _max_amp = std::max(0.01f, 0.95f * _max_amp + 0.05f * _target_amp);
    for (float& v : bars) v = std::clamp(v / _max_amp, -1.0f, 1.0f);
    return smooth_bars(bars);
}

std::vector<float> WaveformHistory::_downsample_to_view_width(int width) {
    std::vector<float> bars(width, 0.0f);
    std::vector<float> samples = snapshot();
    if (samples.empty()) return bars;
    // per_bin is size / width, and at least 1. The loop stops when a full group no longer fits, so
    // 100 samples over 200 bars fill bars 0..99, left-aligned unlike the fixed axis, and any
    // leftover samples at the end are ignored.
    const size_t per_bin = std::max<size_t>(1, samples.size() / width);
    for (int i = 0; i < width && (i + 1) * per_bin <= samples.size(); ++i)
        bars[i] = rms_with_sign(samples.data() + i * per_bin, per_bin);
    float peak = 0;
    for (float v : bars) peak = std::max(peak, std::abs(v));
    // Here _max_amp itself is the peak hold, with the same 0.5% decay and 0.05 floor; norm keeps
    // the divisor at least 0.01.
    _max_amp = peak > _max_amp ? peak : std::max(0.05f, _max_amp * 0.995f);
    const float norm = std::max(_max_amp, 0.01f);
    for (float& v : bars) v = std::clamp(v / norm, -1.0f, 1.0f);
    return bars;
}

QImage _frame_to_nsimage(const QImage& frame, const QImage& mask) {
    QImage rgb = frame.convertToFormat(QImage::Format_RGB888);
    // The frame is drawn over black, so its colours are already scaled by coverage: the bytes go
    // in unchanged as premultiplied RGBA.
    QImage out(rgb.width(), rgb.height(), QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* in = rgb.constScanLine(y);
        // The mask is read one byte per pixel, so it must be in an 8-bit format. Rows or columns
        // beyond the mask get alpha 255.
        const uchar* m = y < mask.height() ? mask.constScanLine(y) : nullptr;
        uchar* o = out.scanLine(y);
        for (int x = 0; x < rgb.width(); ++x) {
            uchar a = (m && x < mask.width()) ? m[x] : 255;
            // Premultiplied pixels may not exceed their alpha; texture noise at the edge could.
            o[x * 4] = std::min(in[x * 3], a);
            o[x * 4 + 1] = std::min(in[x * 3 + 1], a);
            o[x * 4 + 2] = std::min(in[x * 3 + 2], a);
            o[x * 4 + 3] = a;
        }
    }
    return out;
}

OverlayView::OverlayView(int width, int height, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), samples_(width, 0.0f) {
    resize(width, height);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void OverlayView::setSamples(std::vector<float> samples) {
    samples_ = std::move(samples);
    update();
}

void OverlayView::setFrameImage(const QImage* image) {
    // Keeps its own QImage, so the pointer need not outlive the call.
    frame_image_ = image ? *image : QImage();
    update();
}

void OverlayView::setState(const std::string& state) {
    state_ = state;
    update();
}

void OverlayView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF bounds = rect();
    // What the corners show: nothing on a translucent window (a compositor blends them with what
    // lies below), else black, which the window's shape cuts away.
    if (testAttribute(Qt::WA_TranslucentBackground)) {
        // Source mode replaces pixels outright, so alpha is cleared rather than blended.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(bounds, Qt::transparent);
    } else {
        p.fillRect(bounds, Qt::black);
    }
    if (!frame_image_.isNull()) {
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawImage(bounds, frame_image_);
        return;
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    const bool processing = state_ == "processing";
    QPainterPath background;
    // The path is inset by 1 so the 2-pixel stroke, centred on it, stays inside the widget.
    background.addRoundedRect(bounds.adjusted(1, 1, -1, -1), 12, 12);
    p.fillPath(background, QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.95f));
    p.strokePath(background,
                 QPen(processing ? QColor::fromRgbF(0.4f, 0.4f, 0.4f) : QColor(0, 255, 0), 2.0));
    const double mid = bounds.y() + bounds.height() / 2;
    p.setPen(QPen(QColor::fromRgbF(0.2f, 0.2f, 0.2f), 1.0));
    p.drawLine(QPointF(bounds.x() + 6, mid), QPointF(bounds.x() + bounds.width() - 6, mid));
    const size_t n = samples_.size();
    // x divides by n - 1, so at least two points are needed.
    if (n < 2) return;
    QPolygonF wave;
    wave.reserve(int(n));
    for (size_t i = 0; i < n; ++i) {
        double x = bounds.x() + 5 + double(i) / double(n - 1) * (bounds.width() - 10);
        // Points run from 5 px inside the left edge to 5 px inside the right. A sample of 1.0
        // reaches 85% of the half height below the centre: with height 40, y = 20 + 17 = 37.
        wave << QPointF(x, mid + samples_[i] * (bounds.height() / 2 * 0.85));
    }
    p.setPen(QPen(processing ? QColor::fromRgbF(0.5f, 0.5f, 0.5f) : QColor(0, 255, 0), 1.6));
    p.drawPolyline(wave);
}

}  // namespace quillora
