// What the overlay does on the main thread 30 times a second, step by step and as a whole, beside
// reference operations measured in the same run: Qt's own smooth downscale of the same canvas and
// a plain copy of a full sample history. The goal for a whole frame is well under 2 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "overlay/waveform_styles.h"
#include "overlay/waveform_view.h"

using namespace quillora;

namespace {

const styles::StyleRenderer& renderer() {
    static const styles::StyleRenderer r;
    return r;
}

// A full history of speech-like samples: a tone under a slow envelope.
void fill_history(WaveformHistory& h) {
    std::vector<float> samples(HISTORY_CAPACITY);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * std::sin(i * 0.05f) * (0.5f + 0.5f * std::sin(i * 0.0004f));
    h.add_samples(samples.data(), samples.size());
}

std::vector<float> abs_of(const std::vector<float>& bins) {
    std::vector<float> env(bins.size());
    for (size_t i = 0; i < bins.size(); ++i) env[i] = std::abs(bins[i]);
    return env;
}

const std::string& style_of(const benchmark::State& state) {
    return styles::STYLES[state.range(0)];
}

void BM_Binning(benchmark::State& state) {
    WaveformHistory h;
    fill_history(h);
    for (auto _ : state) benchmark::DoNotOptimize(h._compute_bins_fixed_axis(styles::N_BINS));
}

void BM_Render(benchmark::State& state) {
    WaveformHistory h;
    fill_history(h);
    std::vector<float> bins = h._compute_bins_fixed_axis(styles::N_BINS);
    std::vector<float> env = abs_of(bins);
    styles::StyleState st;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            renderer().render_frame(style_of(state), bins, env, st, {0, 0, 0}));
    state.SetLabel(style_of(state));
}

void BM_Conversion(benchmark::State& state) {
    styles::StyleState st;
    std::vector<float> bars(styles::N_BINS, 0.5f);
    QImage frame = renderer().render_frame("sand", bars, bars, st, {0, 0, 0});
    for (auto _ : state) benchmark::DoNotOptimize(_frame_to_nsimage(frame, renderer().MASK_IMG()));
}

// The whole redraw tick: binning, rendering and conversion.
void BM_WholeFrame(benchmark::State& state) {
    WaveformHistory h;
    fill_history(h);
    styles::StyleState st;
    for (auto _ : state) {
        std::vector<float> bins = h._compute_bins_fixed_axis(styles::N_BINS);
        QImage frame = renderer().render_frame(style_of(state), bins, abs_of(bins), st, {0, 0, 0});
        benchmark::DoNotOptimize(_frame_to_nsimage(frame, renderer().MASK_IMG()));
    }
    state.SetLabel(style_of(state) + ", goal well under 2 ms");
}

// The step added where the overlay is shown on a platform surface (a Wayland session): the view,
// never shown itself, paints its frame into the image handed to the surface.
void BM_SurfaceHandover(benchmark::State& state) {
    static int argc = 1;
    static char name[] = "overlay_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);  // lives until the process ends
    }
    styles::StyleState st;
    std::vector<float> bars(styles::N_BINS, 0.5f);
    QImage frame = _frame_to_nsimage(renderer().render_frame("sand", bars, bars, st, {0, 0, 0}),
                                     renderer().MASK_IMG());
    OverlayView view(styles::OW, styles::OH);
    view.setAttribute(Qt::WA_TranslucentBackground);
    view.setFrameImage(&frame);
    for (auto _ : state) {
        QImage image(styles::OW, styles::OH, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_LanczosDownscale(benchmark::State& state) {
    styles::StyleState st;
    std::vector<float> bars(styles::N_BINS, 0.5f);
    QImage canvas = renderer().render_canvas("ember", bars, bars, st, {0, 0, 0});
    for (auto _ : state)
        benchmark::DoNotOptimize(styles::lanczos_resize(canvas, styles::OW, styles::OH));
}

void BM_Reference_QtSmoothDownscale(benchmark::State& state) {
    styles::StyleState st;
    std::vector<float> bars(styles::N_BINS, 0.5f);
    QImage canvas = renderer().render_canvas("ember", bars, bars, st, {0, 0, 0});
    for (auto _ : state)
        benchmark::DoNotOptimize(
            canvas.scaled(styles::OW, styles::OH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void BM_Reference_CopyHistory(benchmark::State& state) {
    std::vector<float> src(HISTORY_CAPACITY, 0.1f), dst(HISTORY_CAPACITY);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Binning)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_CopyHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LanczosDownscale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_QtSmoothDownscale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conversion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SurfaceHandover)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
