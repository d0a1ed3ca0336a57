// The sample history and its two binnings, the frame-to-image conversion and the classic view.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <numeric>
#include <thread>

#include "gui_app.h"
#include "overlay/waveform_styles.h"
#include "overlay/waveform_view.h"

using namespace quillora;

namespace {

// Appends count copies of value in a single add_samples call, so a test controls exactly how many
// samples arrive and that they come as one block.
void add_constant(WaveformHistory& h, float value, size_t count) {
    std::vector<float> block(count, value);
    h.add_samples(block.data(), block.size());
}

}  // namespace

// One full group of PER_BIN samples at 0.5 gives one rightmost bar. The three expected bars sum to
// about 1.0 (0.8930 + 0.1067 + 0.000264), so the spread moves the clipped bar's weight leftwards
// without adding to it.
TEST(FixedAxisBinning, OneGroupFillsTheRightmostBarSpreadByTheGaussian) {
    WaveformHistory h;
    add_constant(h, 0.5f, PER_BIN);
    std::vector<float> bars = h._compute_bins_fixed_axis(100);
    ASSERT_EQ(bars.size(), 100u);
    // The bar is 0.5 / 0.12, clipped to 1; its mirror image adds to its own weight.
    EXPECT_NEAR(bars[99], 0.8930f, 5e-5);
    EXPECT_NEAR(bars[98], 0.1067f, 5e-5);
    EXPECT_NEAR(bars[97], 0.000264f, 5e-6);
    for (int i = 0; i < 97; ++i) ASSERT_EQ(bars[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(h._target_amp, 0.5f);
    // The normaliser starts at 0.1 and moves 5% of the way toward the 0.5 target in one call:
    // 0.095 + 0.025 = 0.12, the divisor behind the rightmost bar.
    EXPECT_FLOAT_EQ(h._max_amp, 0.95f * 0.1f + 0.05f * 0.5f);
}

// One sample short of a group gives no bar at all. Both gains keep their starting 0.1 untouched,
// which is why exact equality is used here rather than a tolerance.
TEST(FixedAxisBinning, TooFewSamplesGiveZerosAndLeaveTheGains) {
    WaveformHistory h;
    add_constant(h, 0.9f, PER_BIN - 1);
    std::vector<float> bars = h._compute_bins_fixed_axis(100);
    EXPECT_EQ(bars, std::vector<float>(100, 0.0f));
    EXPECT_EQ(h._target_amp, 0.1f);
    EXPECT_EQ(h._max_amp, 0.1f);
}

TEST(FixedAxisBinning, PeakHoldDecaysPerCallToItsFloorAndNoFurther) {
    WaveformHistory h;
    add_constant(h, 0.8f, HISTORY_CAPACITY);
    h._compute_bins_fixed_axis(100);
    EXPECT_FLOAT_EQ(h._target_amp, 0.8f);
    add_constant(h, 0.0f, HISTORY_CAPACITY);  // steady silence fills the whole history
    float expected = 0.8f;
    for (int call = 0; call < 3; ++call) {
        h._compute_bins_fixed_axis(100);
        // Each call on a silent history scales the held peak by 0.995: 0.8, then 0.796, 0.79202,
        // 0.78806.
        expected *= 0.995f;
        EXPECT_NEAR(h._target_amp, expected, 1e-6) << call;
    }
    // After 1003 calls the unfloored value would be about 0.8 × 0.995^1003 ≈ 0.005, far below the
    // floor. The peak must therefore sit at 0.05, and one more call leaves it there.
    for (int call = 0; call < 1000; ++call) h._compute_bins_fixed_axis(100);
    EXPECT_FLOAT_EQ(h._target_amp, 0.05f);
    h._compute_bins_fixed_axis(100);
    EXPECT_FLOAT_EQ(h._target_amp, 0.05f);
    EXPECT_NEAR(h._max_amp, 0.05f, 1e-3);  // the normaliser follows it down
}

TEST(FixedAxisBinning, ConstantInputGivesEqualBarsCarryingItsSign) {
    for (float value : {0.3f, -0.3f}) {
        WaveformHistory h;
        add_constant(h, value, HISTORY_CAPACITY);
        std::vector<float> bars;
        // 200 calls give the 5%-per-call normaliser time to settle, so the bars reach their steady
        // height of more than 0.5 in magnitude. The sign of a constant input survives the binning.
        for (int i = 0; i < 200; ++i) bars = h._compute_bins_fixed_axis(100);
        for (int i = 0; i < 100; ++i) {
            ASSERT_NEAR(bars[i], bars[50], 1e-5) << value << " bar " << i;
            ASSERT_EQ(std::signbit(bars[i]), std::signbit(value)) << value << " bar " << i;
        }
        EXPECT_GT(std::abs(bars[50]), 0.5f);
    }
}

TEST(SampleHistory, KeepsTheNewestSamplesInOrder) {
    struct Case {
        std::vector<size_t> blocks;
        size_t expected_size;
    };
    // The cases cover one oversized block, blocks that fit, and enough blocks to wrap the ring (60
    // × 1024 = 61440 samples). The first and last cases keep only HISTORY_CAPACITY samples.
    const Case cases[] = {
        {{50000}, HISTORY_CAPACITY},  // one block longer than the history
        {{1024, 1024, 1024}, 3072},
        {std::vector<size_t>(60, 1024), HISTORY_CAPACITY},  // wraps around the ring
    };
    for (const auto& c : cases) {
        WaveformHistory h;
        float next = 0;
        for (size_t n : c.blocks) {
            std::vector<float> block(n);
            // Values count up across blocks, so the check below proves the kept samples are the
            // newest ones, unbroken and in arrival order.
            for (auto& v : block) v = next++;
            h.add_samples(block.data(), n);
        }
        std::vector<float> kept = h.snapshot();
        ASSERT_EQ(kept.size(), c.expected_size);
        EXPECT_EQ(kept.back(), next - 1);
        for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
    }
    // reset empties the history and restores both gains to the starting 0.1, even after a binning
    // call has moved them.
    WaveformHistory h;
    add_constant(h, 1.0f, 1000);
    h._compute_bins_fixed_axis(100);
    h.reset();
    EXPECT_TRUE(h.snapshot().empty());
    EXPECT_EQ(h._target_amp, 0.1f);
    EXPECT_EQ(h._max_amp, 0.1f);
}

// One thread appends 2000 blocks of 1024 samples while this thread bins 300 times. Every bar must
// stay within [-1, 1] throughout, and the history ends full at HISTORY_CAPACITY.
TEST(SampleHistory, AudioThreadAppendsWhileTheMainThreadBins) {
    WaveformHistory h;
    std::thread audio([&] {
        std::vector<float> block(1024, 0.25f);
        for (int i = 0; i < 2000; ++i) h.add_samples(block.data(), block.size());
    });
    for (int i = 0; i < 300; ++i) {
        std::vector<float> bars = h._compute_bins_fixed_axis(100);
        for (float v : bars) ASSERT_TRUE(v >= -1 && v <= 1);
    }
    audio.join();
    EXPECT_EQ(h.snapshot().size(), HISTORY_CAPACITY);
}

// 79 rising samples stretched over 80 bars fill bars 0..78 and leave the last bar at zero. The
// newest sample, 79, lands in bar 78.
TEST(ClassicBinning, StretchesTheHistoryOverTheWidthOldestOnTheLeft) {
    WaveformHistory h;
    std::vector<float> ramp(79);
    std::iota(ramp.begin(), ramp.end(), 1.0f);
    h.add_samples(ramp.data(), ramp.size());
    std::vector<float> bars = h._downsample_to_view_width(80);
    for (int i = 0; i < 79; ++i) ASSERT_GT(bars[i], 0.0f) << i;
    EXPECT_EQ(bars[79], 0.0f);
    EXPECT_FLOAT_EQ(bars[78], 1.0f);  // the peak sets the gain at once
    // Bar 78 holds 79 / 79 = 1 because after one call the gain equals the ramp's peak. The
    // fixed-axis normaliser, by contrast, moves only 5% per call.
    EXPECT_FLOAT_EQ(h._max_amp, 79.0f);

    // An empty history gives 80 zero bars and leaves the gain at its starting 0.1.
    WaveformHistory empty;
    EXPECT_EQ(empty._downsample_to_view_width(80), std::vector<float>(80, 0.0f));
    EXPECT_EQ(empty._max_amp, 0.1f);
}

// Alpha is copied from the corner mask pixel by pixel. No colour channel may exceed alpha, which
// is the premultiplied rule. The corner pixel is fully transparent and the middle fully opaque.
TEST(FrameImage, AlphaIsTheCornerMaskAndColoursArePremultiplied) {
    styles::StyleRenderer r;
    styles::StyleState state;
    std::vector<float> bars(styles::N_BINS, 0.6f);
    QImage frame = r.render_frame("sand", bars, bars, state, {0, 0, 0});
    QImage image = _frame_to_nsimage(frame, r.MASK_IMG());
    ASSERT_EQ(image.format(), QImage::Format_RGBA8888_Premultiplied);
    ASSERT_EQ(image.size(), frame.size());
    for (int y = 0; y < image.height(); ++y) {
        const uchar* px = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            uchar a = px[x * 4 + 3];
            ASSERT_EQ(a, r.MASK_IMG().constScanLine(y)[x]) << x << "," << y;
            ASSERT_LE(std::max({px[x * 4], px[x * 4 + 1], px[x * 4 + 2]}), a) << x << "," << y;
        }
    }
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(image.pixelColor(50, 34).alpha(), 255);
}

TEST(OverlayViewDrawing, ClassicPictureAndFrameImage) {
    test::gui_app();
    OverlayView view(80, 55);
    auto pixel = [&view](int x, int y) { return view.grab().toImage().pixelColor(x, y); };
    // One sample: background, green border and centre line, but no waveform.
    view.setSamples({0.9f});
    // The view is 80 × 55. Row 1 lies on the border, and row 10 lies between the border and the
    // centre line.
    EXPECT_EQ(pixel(40, 1).green(), 255);
    EXPECT_LT(pixel(40, 10).green(), 60);

    std::vector<float> high(80, 0.9f);  // positive samples lie below the centre line
    view.setSamples(high);
    // The centre line is at 55 / 2 = 27.5 and a sample is scaled by 0.85 of the half-height: 27.5
    // + 0.9 × 27.5 × 0.85 ≈ 48.5, truncated to row 48.
    const int below = int(27.5 + 0.9 * 27.5 * 0.85);
    EXPECT_EQ(pixel(40, below).green(), 255);
    // In the processing state the trace turns grey: red equals green, and both are dimmer than the
    // recording green.
    view.setState("processing");
    QColor grey = pixel(40, below);
    EXPECT_LT(grey.green(), 200);
    EXPECT_EQ(grey.red(), grey.green());

    // A frame image, when set, replaces the classic drawing at the sampled pixel. Clearing it with
    // nullptr brings the classic picture back.
    QImage red(80, 55, QImage::Format_RGBA8888_Premultiplied);
    red.fill(QColor(255, 0, 0));
    view.setFrameImage(&red);
    EXPECT_EQ(pixel(40, 27), QColor(255, 0, 0));
    view.setFrameImage(nullptr);
    EXPECT_NE(pixel(40, 27), QColor(255, 0, 0));
}
