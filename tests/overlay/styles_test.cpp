// The themed renderer: geometry of both styles at silence and at full loudness, particle caps,
// the fixed texture, the processing look, the resamplers and a few golden frames.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "overlay/waveform_styles.h"

using namespace quillora::styles;

namespace {

// A single renderer, built on first use and shared by every test. It is const, so every change
// from frame to frame lives in the StyleState each test passes in.
const StyleRenderer& renderer() {
    static const StyleRenderer r;
    return r;
}

// Reads a pixel's RGB and drops any alpha.
Rgb at(const QImage& img, int x, int y) {
    QColor c = img.pixelColor(x, y);
    return {uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue())};
}

// The largest difference in any one channel, used as a tolerance measured in levels.
int distance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Formats a colour as #rrggbb so a failed comparison prints readable colours; the 8 bytes fit the
// 16-byte buffer.
std::string name_of(Rgb c) {
    char buf[16];
    snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

std::vector<float> filled(float v) {
    return std::vector<float>(N_BINS, v);
}

// A state with a seeded random generator, so particle and ripple births repeat from run to run.
StyleState seeded_state(unsigned seed = 1) {
    StyleState s;
    s.rng.emplace(seed);
    return s;
}

}  // namespace

TEST(StyleRenderer, SilenceDrawsFlatShapesAtTheirRestingHeights) {
    // Canvas rows are frame y x 5; x = 250 is the middle of the frame.
    struct Probe {
        const char* style;
        int canvas_y;
        Rgb expected;
    };
    const Probe probes[] = {
        {"sand", 270, INK2},             // sky above the back dune (56 x 5 = 280)
        {"sand", 290, PAPER_EDGE},       // back dune
        {"sand", 305, PAPER},            // crest at y = 61
        {"sand", 315, PAPER_DEEP},       // front dune body
        {"sand", 325, PAPER_EDGE},       // shadow line at y = 65
        {"ember", 170, _EMBER_RAMP[0]},  // forge line at y = 34, coolest colour
        {"ember", 162, EMBER_GLOW},      // glow around it
        {"ember", 100, EMBER_BG},
    };
    for (const auto& probe : probes) {
        StyleState state;
        QImage canvas;
        // The same state goes through 30 renders, so each probe checks the picture after many
        // frames rather than only the first. Silence must leave the particle and ripple lists
        // empty throughout.
        for (int i = 0; i < 30; ++i)
            canvas = renderer().render_canvas(probe.style, filled(0), filled(0), state, {0, 0, 0});
        EXPECT_EQ(name_of(at(canvas, 250, probe.canvas_y)), name_of(probe.expected))
            << probe.style << " at canvas y " << probe.canvas_y;
        EXPECT_TRUE(state.parts.empty()) << probe.style;
        EXPECT_TRUE(state.wtop.empty() && state.wbot.empty()) << probe.style;
    }
    // After downscaling, texture and shimmer stay within a few levels of the ember line colour.
    StyleState state;
    // render_frame returns the downscaled OW × OH RGB frame. At frame row 34 the ember line must
    // stay within 16 levels of its coolest colour.
    QImage frame = renderer().render_frame("ember", filled(0), filled(0), state, {0, 0, 0});
    ASSERT_EQ(frame.format(), QImage::Format_RGB888);
    ASSERT_EQ(frame.size(), QSize(OW, OH));
    EXPECT_LE(distance(at(frame, 50, 34), _EMBER_RAMP[0]), 16) << name_of(at(frame, 50, 34));
}

// Bars at 1 raise the sand crest to canvas row 22 and set off ripples and grains. Grains appear
// only over bar 84 and later, whose canvas x starts at XS(84), with one pixel of slack.
TEST(StyleRenderer, FullEnvelopeRaisesSandToTheTopWallAndRipplesIt) {
    StyleState state = seeded_state();
    QImage canvas = renderer().render_canvas("sand", filled(1), filled(1), state, {0, 0, 0});
    EXPECT_EQ(name_of(at(canvas, 250, 22)), name_of(PAPER));  // crest at 4.5 x 5 = 22.5
    EXPECT_EQ(name_of(at(canvas, 250, 60)), name_of(PAPER_DEEP));
    EXPECT_FALSE(state.wtop.empty());
    EXPECT_FALSE(state.parts.empty());
    for (const auto& g : state.parts) EXPECT_GE(g.x, XS(84) - 1.0f);  // newest 16 bars only
}

// Full ember bars lift the line to canvas row 40 in its hottest colour, so the resting row 170
// becomes plain background.
TEST(StyleRenderer, FullBarsLiftTheEmberLineNearTheTopWallInItsHottestColour) {
    StyleState state = seeded_state();
    QImage canvas = renderer().render_canvas("ember", filled(1), filled(1), state, {0, 0, 0});
    EXPECT_EQ(name_of(at(canvas, 250, 40)), name_of(GOLD_BRIGHT));  // y = 7.99
    EXPECT_EQ(name_of(at(canvas, 250, 170)), name_of(EMBER_BG));
}

// The bars are loud only up to index 79 and silent from 80 on. After 50 frames neither style has
// spawned a particle or ripple, because births come only from the newest bars.
TEST(StyleRenderer, LoudBarsOutsideTheNewestOnesThrowNothing) {
    std::vector<float> env = filled(0);
    for (int i = 0; i < 80; ++i) env[i] = 1;
    for (const char* style : {"sand", "ember"}) {
        StyleState state = seeded_state();
        for (int i = 0; i < 50; ++i) renderer().render_canvas(style, env, env, state, {0, 0, 0});
        EXPECT_TRUE(state.parts.empty()) << style;
        EXPECT_TRUE(state.wtop.empty() && state.wbot.empty()) << style;
    }
}

// Over 200 loud frames the particle list never passes its style's cap, and each ripple list never
// passes MAX_ECHOES. The ripple cap must be reached, sand must reach MAX_GRAINS exactly, and ember
// only needs some sparks.
TEST(StyleRenderer, ParticleAndRippleListsStayWithinTheirCaps) {
    // Bars past the wall pin the ember line to it so that ripples are born at the highest rate.
    struct Case {
        const char* style;
        float bins;
    };
    for (const Case c : {Case{"sand", 1.0f}, Case{"ember", 1.2f}, Case{"ember", -1.2f}}) {
        StyleState state = seeded_state(7);
        size_t most_parts = 0, most_echoes = 0;
        for (int frame = 0; frame < 200; ++frame) {
            renderer().render_canvas(c.style, filled(c.bins), filled(1), state, {0, 0, 0});
            // Sand's particles are grains and ember's are sparks, each with its own cap.
            size_t cap = std::string(c.style) == "sand" ? MAX_GRAINS : MAX_SPARKS;
            ASSERT_LE(state.parts.size(), cap);
            ASSERT_LE(state.wtop.size(), MAX_ECHOES);
            ASSERT_LE(state.wbot.size(), MAX_ECHOES);
            most_parts = std::max(most_parts, state.parts.size());
            most_echoes = std::max({most_echoes, state.wtop.size(), state.wbot.size()});
        }
        EXPECT_EQ(most_echoes, MAX_ECHOES) << c.style << " never reached the ripple cap";
        if (std::string(c.style) == "sand") {
            EXPECT_EQ(most_parts, MAX_GRAINS);
        }
        EXPECT_GT(most_parts, 0u) << c.style;
    }
}

// The texture depends only on the style name, through a fixed hash seed. The same style at
// different levels gives identical textures, and another style gives a different one. It holds
// three floats per output pixel.
TEST(StyleRenderer, TextureIsFixedPerStyle) {
    EXPECT_EQ(_hash_seed("sand"), 13089u);
    EXPECT_EQ(_hash_seed("ember"), 16220u);
    StyleState a, b, c;
    renderer().render_frame("sand", filled(0), filled(0), a, {0, 0, 0});
    renderer().render_frame("sand", filled(0.5), filled(0.5), b, {0, 0, 0});
    renderer().render_frame("ember", filled(0), filled(0), c, {0, 0, 0});
    ASSERT_EQ(a.texture.size(), size_t(OW * OH * 3));
    EXPECT_EQ(a.texture, b.texture);
    EXPECT_NE(a.texture, c.texture);
    // Coarse drift (0.75) plus fine grain (0.5), times the amplitude of 8.
    float peak = 0;
    for (float v : a.texture) peak = std::max(peak, std::abs(v));
    // The upper bound of 10 is (0.75 + 0.5) × 8. A peak above 4 shows the texture is not close to
    // zero.
    EXPECT_LE(peak, 10.0f);
    EXPECT_GT(peak, 4.0f);
}

// With no previous frame, the processing look is a black base with a grey border: rows 1–2 at the
// top, column 98 on the right and row 66 at the bottom. Row 0 and column 99 stay black.
TEST(StyleRenderer, ProcessingFrameIsGreyInsideABorderOnBase) {
    QImage empty = renderer().processing_frame(nullptr, {0, 0, 0});
    ASSERT_EQ(empty.size(), QSize(OW, OH));
    const Rgb black{0, 0, 0}, grey = PROCESSING_BORDER;
    struct Probe {
        int x, y;
        Rgb expected;
    };
    for (const Probe p : {Probe{0, 0, black}, Probe{50, 0, black}, Probe{50, 1, grey},
                          Probe{50, 2, grey}, Probe{50, 3, black}, Probe{50, 34, black},
                          Probe{98, 34, grey}, Probe{99, 34, black}, Probe{50, 66, grey}}) {
        EXPECT_EQ(name_of(at(empty, p.x, p.y)), name_of(p.expected)) << p.x << "," << p.y;
    }
    StyleState state;
    QImage last = renderer().render_frame("ember", filled(0.8f), filled(0.8f), state, {0, 0, 0});
    // Given the last ember frame, every pixel inside a 4-pixel inset comes out grey (r = g = b).
    // The centre is not black, so the picture is kept in grey rather than blanked.
    QImage still = renderer().processing_frame(&last, {0, 0, 0});
    for (int y = 4; y < OH - 4; ++y) {
        for (int x = 4; x < OW - 4; ++x) {
            Rgb c = at(still, x, y);
            ASSERT_TRUE(c.r == c.g && c.g == c.b) << x << "," << y << " " << name_of(c);
        }
    }
    EXPECT_GT(at(still, 50, 34).r, 0);
}

// A flat image survives Lanczos downscaling unchanged; #c86432 is the fill colour (200, 100, 50)
// written in hex.
TEST(Resamplers, LanczosKeepsFlatAreasAndAntiAliasesTheMask) {
    QImage flat(W, H, QImage::Format_RGB888);
    flat.fill(QColor(200, 100, 50));
    QImage small = lanczos_resize(flat, OW, OH);
    for (auto [x, y] : {std::pair{0, 0}, {50, 34}, {99, 67}})
        EXPECT_EQ(name_of(at(small, x, y)), "#c86432");

    const QImage& mask = renderer().MASK_IMG();
    ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(mask.pixelColor(50, 34).red(), 255);
    EXPECT_EQ(mask.pixelColor(0, 0).red(), 0);
    EXPECT_EQ(mask.pixelColor(3, 3).red(), 0);  // inside the bounding box, outside the corner
    // On row 170 the large mask is opaque from x = 5 through 490 and clear at 491.
    EXPECT_EQ(renderer()._MASK_BIG().pixelColor(5, 170).red(), 255);
    EXPECT_EQ(renderer()._MASK_BIG().pixelColor(490, 170).red(), 255);
    EXPECT_EQ(renderer()._MASK_BIG().pixelColor(491, 170).red(), 0);
    // Counts mid-grey pixels down column 1. Any value from 21 to 234 shows the edge was smoothed
    // rather than cut hard.
    int partial = 0;
    for (int y = 0; y < OH; ++y) {
        int v = mask.pixelColor(1, y).red();
        partial += v > 20 && v < 235;
    }
    EXPECT_GT(partial, 0) << "the left edge is not anti-aliased";

    // Bilinear enlargement of a 2 x 1 ramp keeps the ends and interpolates between them.
    std::vector<float> big = bilinear_resize({0.0f, 100.0f}, 2, 1, 8, 1);
    EXPECT_FLOAT_EQ(big.front(), 0.0f);
    EXPECT_FLOAT_EQ(big.back(), 100.0f);
    EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
}

// Frames with seeded particles and shimmer against checked-in PNGs. Set QUILLORA_UPDATE_GOLDEN
// to a folder to write fresh ones there instead (and look at them before checking them in).
TEST(StyleRenderer, GoldenFrames) {
    // The folder of checked-in frames comes from QUILLORA_GOLDEN_DIR, fixed when the tests are
    // built.
    const std::filesystem::path golden = std::filesystem::path(QUILLORA_GOLDEN_DIR);
    const char* update = getenv("QUILLORA_UPDATE_GOLDEN");
    std::vector<float> speech(N_BINS);
    // A sine whose amplitude grows from 0.2 at bar 0 to nearly 1 at the last bar; env is its
    // magnitude.
    for (int i = 0; i < N_BINS; ++i)
        speech[i] = std::sin(i * 0.37f) * (0.2f + 0.8f * float(i) / N_BINS);
    std::vector<float> env(N_BINS);
    for (int i = 0; i < N_BINS; ++i) env[i] = std::abs(speech[i]);

    std::map<std::string, QImage> frames;
    for (const char* style : {"sand", "ember"}) {
        // Seed 42 and 12 frames per style make the particles and shimmer repeat exactly. The
        // processing frame is then built from the final ember frame.
        StyleState state = seeded_state(42);
        QImage frame;
        for (int i = 0; i < 12; ++i)
            frame = renderer().render_frame(style, speech, env, state, {0, 0, 0});
        frames[style] = frame;
    }
    frames["processing"] = renderer().processing_frame(&frames["ember"], {0, 0, 0});

    for (const auto& [name, frame] : frames) {
        const std::string file = "frame_" + name + ".png";
        // In update mode each frame is written as it is, plus a 4× enlargement for inspection, and
        // nothing is compared.
        if (update) {
            frame.save(QString::fromStdString((std::filesystem::path(update) / file).string()));
            frame.scaled(OW * 4, OH * 4)
                .save(QString::fromStdString(
                    (std::filesystem::path(update) / ("big_" + file)).string()));
            continue;
        }
        QImage expected(QString::fromStdString((golden / file).string()));
        ASSERT_FALSE(expected.isNull()) << "missing golden frame " << file;
        // The loaded PNG is converted to the frame's RGB888 format before the two are compared
        // pixel by pixel.
        expected = expected.convertToFormat(QImage::Format_RGB888);
        ASSERT_EQ(expected.size(), frame.size());
        int worst = 0, off = 0;
        // A pixel counts as off when any channel differs by more than 3 levels. Up to OW × OH /
        // 100 pixels, with integer division, may be off.
        for (int y = 0; y < OH; ++y)
            for (int x = 0; x < OW; ++x) {
                int d = distance(at(frame, x, y), at(expected, x, y));
                worst = std::max(worst, d);
                off += d > 3;
            }
        // A few levels of rounding between compilers are fine; a shape moved is not.
        EXPECT_LE(off, OW * OH / 100)
            << file << " differs in " << off << " pixels, worst " << worst;
    }
}
