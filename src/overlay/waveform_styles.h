#pragma once
// The themed frame renderer of the recording overlay: two styles ("sand" dunes and an "ember"
// forge line) drawn on a canvas five times the frame size, cut to a rounded rectangle, downscaled
// with Lanczos, then given a fixed colour texture and a faint per-frame shimmer.
//
// Pure raster logic on QImage/QPainter: it needs no display and no QGuiApplication.
// Thread safety: none. Both callers use it on the main thread; a StyleState must not be used by
// two calls at once.
#include <QImage>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillora::styles {

// Geometry in frame units: x to the right, y downwards, origin at the frame's top-left corner.
inline constexpr int OW = 100;
inline constexpr int OH = 68;
inline constexpr int N_BINS = OW;
inline constexpr int S = 5;
inline constexpr int W = OW * S;
inline constexpr int H = OH * S;
inline constexpr int RADIUS = 75;
inline constexpr float MARGIN = 5.0f;
inline constexpr float MID = OH / 2.0f;
inline constexpr float AMP = OH / 2.0f * 0.85f;
inline constexpr float WALL_TOP = 4.5f;
inline constexpr float WALL_BOT = 63.5f;
inline constexpr float WALL_DIST = 3.5f;
// Particle and ripple lists never grow past these, so a frame's cost is bounded.
inline constexpr size_t MAX_GRAINS = 50;
inline constexpr size_t MAX_SPARKS = 60;
inline constexpr size_t MAX_ECHOES = 24;

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
constexpr Rgb hex(uint32_t v) {
    return {uint8_t(v >> 16), uint8_t((v >> 8) & 0xff), uint8_t(v & 0xff)};
}

inline constexpr Rgb PAPER = hex(0xe9dcbc);
inline constexpr Rgb PAPER_DEEP = hex(0xdcc99e);
inline constexpr Rgb PAPER_EDGE = hex(0xc9ae7d);
inline constexpr Rgb INK2 = hex(0x2c2216);
inline constexpr Rgb SEAL = hex(0xb0342a);
inline constexpr Rgb SEAL_DEEP = hex(0x8e2620);
inline constexpr Rgb GOLD = hex(0xb98428);
inline constexpr Rgb GOLD_BRIGHT = hex(0xe0a63d);
inline constexpr Rgb EMBER_BG = hex(0x160f09);
inline constexpr Rgb EMBER_GLOW = hex(0x3a0f0a);
inline constexpr Rgb EMBER_ECHO = hex(0xcf6a2e);
inline constexpr Rgb SPARK_HOT = hex(0xf5c96a);
inline constexpr Rgb PROCESSING_BORDER = hex(0x808080);
inline constexpr std::array<Rgb, 8> _EMBER_RAMP = {
    hex(0x3d0e0a), hex(0x5c1712), SEAL_DEEP, SEAL, hex(0xcf6a2e), GOLD, GOLD_BRIGHT, hex(0xf5c96a)};

inline const std::array<std::string, 2> STYLES = {"sand", "ember"};
inline const std::array<std::string, 2> STYLE_LABELS = {"Sand Garden", "Ember"};
inline const std::array<std::string, 2> STYLE_TAGLINES = {"Calm sand dunes rise with your voice.",
                                                          "A forge line glows as you speak."};

bool is_style(const std::string& name);
// The border colour of a style, or of "processing".
Rgb _BORDER(const std::string& name);

struct StyleParams {
    float gain = 0, grain_th = 0;               // sand
    float amp = 0, line_w = 0, glow_w = 0;      // ember
    int ramp_bias = 0;                          // ember
    float spark_th = 0, spark_rate = 0;         // ember
    float tex = 0, shimmer = 0, wall_rate = 0;  // both
};
inline constexpr StyleParams _SAND{1.15f, 0.4f, 0, 0, 0, 0, 0, 0, 8.0f, 2.0f, 0.65f};
inline constexpr StyleParams _EMBER{0, 0, 0.9f, 1.4f, 4.5f, -1, 0.75f, 0.35f, 8.0f, 2.5f, 0.65f};

// x of bar i: 100 evenly spaced values from MARGIN to OW - MARGIN.
float XS(int i);

struct Particle {
    float x, y, vx, vy, life;
};
struct Echo {
    float x, age;
};

// What moves from frame to frame, owned by the caller; a fresh record restarts the animation.
struct StyleState {
    std::vector<float> dune_echo;  // sand's back dune, N_BINS values once used
    std::vector<Particle> parts;   // grains or sparks, oldest first
    std::vector<Echo> wtop, wbot;  // wall ripples, oldest first
    std::vector<float> texture;    // OH x OW x 3, made at the first frame
    // Particles and shimmer are meant to differ from run to run; tests may seed this for golden
    // frames.
    std::optional<std::minstd_rand> rng;
};

// 13089 for "sand", 16220 for "ember".
uint32_t _hash_seed(const std::string& style);
// The fixed colour texture: OH x OW x 3 floats, the same for the same seed.
std::vector<float> _make_texture(uint32_t seed, float amplitude);

// A separable Lanczos (a = 3) resampler for 8-bit images of 1, 3 or 4 channels. A resizer keeps
// its kernel weights and scratch rows for one pair of sizes, so repeated frames allocate nothing.
class LanczosResizer {
  public:
    LanczosResizer(int in_width, int in_height, int out_width, int out_height);
    // src must have the input size; out receives an image of the output size and src's format.
    void resize(const QImage& src, QImage& out);

  private:
    struct Taps {
        std::vector<int> first, count;
        std::vector<float> weights;  // out_size x max_taps
        int max_taps = 0;
    };
    static Taps make_taps(int in_size, int out_size);
    int in_w_, in_h_, out_w_, out_h_;
    Taps vt_, ht_;
    std::vector<float> rows_, src_f_;
};
QImage lanczos_resize(const QImage& src, int width, int height);
// Bilinear enlargement of a single-channel float grid (pixel centres aligned).
std::vector<float> bilinear_resize(const std::vector<float>& src, int sw, int sh, int dw, int dh);

class StyleRenderer {
  public:
    // Makes the masks; throws when the raster facilities do not work.
    StyleRenderer();

    // One frame (RGB888, OW x OH). style must be one of STYLES (anything else draws ember, as
    // callers replace unknown names by sand first); bins and env hold N_BINS values.
    QImage render_frame(const std::string& style, const std::vector<float>& bins,
                        const std::vector<float>& env, StyleState& state, Rgb base_rgb) const;
    // The still, grey processing look made from the last frame (or from nothing).
    QImage processing_frame(const QImage* last, Rgb base_rgb) const;

    // The canvas before downscaling (W x H RGB888): the style cut to the rounded rectangle with
    // its border. Exposed so that tests can check geometry exactly.
    QImage render_canvas(const std::string& style, const std::vector<float>& bins,
                         const std::vector<float>& env, StyleState& state, Rgb base_rgb) const;

    const QImage& MASK_IMG() const { return mask_img_; }   // Grayscale8, OW x OH
    const QImage& _MASK_BIG() const { return mask_big_; }  // Grayscale8, W x H

  private:
    QImage mask_big_, mask_img_;
    std::vector<float> mask3_;                     // MASK_IMG / 255 per pixel
    std::vector<std::pair<int, int>> mask_spans_;  // per canvas row: [x0, x1) inside
    // Scratch reused from frame to frame (the renderer is used on one thread only).
    void draw_canvas(QImage& canvas, const std::string& style, const std::vector<float>& bins,
                     const std::vector<float>& env, StyleState& state, Rgb base_rgb) const;
    mutable QImage canvas_, small_;
    mutable LanczosResizer resizer_{W, H, OW, OH};
};

}  // namespace quillora::styles
