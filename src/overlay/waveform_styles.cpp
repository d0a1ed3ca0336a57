/*
 * Renders the overlay's two animated waveform styles and a grey still for processing. A style is
 * painted from per-bar values onto a canvas S times the frame size, and the caller's StyleState
 * carries its grains, sparks, dune echo and wall ripples from frame to frame. draw_canvas then
 * paints everything outside a rounded rectangle in the base colour and adds the border.
 * render_frame shrinks that canvas with a reused LanczosResizer and adds a per-state colour
 * texture and a fresh shimmer, both weighted by the soft mask. The constructor builds that soft
 * mask, the sharp mask and its per-row spans, and every frame reads them.
 */
#include "overlay/waveform_styles.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillora::styles {

namespace {

QColor qc(Rgb c) {
    return QColor(c.r, c.g, c.b);
}

// Frame-unit width to whole canvas pixels: halves go to the even neighbour, at least 1.
int canvas_width(float frame_units) {
    // nearbyint uses the default round-to-even mode, so 0.5 units (2.5 px) gives 2 and 4.5 units
    // (22.5 px) gives 22, while 0.8 units gives exactly 4.
    return std::max(1, int(std::nearbyint(frame_units * S)));
}

// Blends channel by channel with rounding, and f is clamped so ages or fractions outside [0, 1]
// stop at an end colour; 0 to 255 at f = 0.5 gives 127.5, which rounds to 128.
Rgb _lerp(Rgb c1, Rgb c2, float f) {
    f = std::clamp(f, 0.0f, 1.0f);
    auto mix = [f](uint8_t a, uint8_t b) {
        return uint8_t(std::nearbyint(float(a) + (float(b) - float(a)) * f));
    };
    return {mix(c1.r, c2.r), mix(c1.g, c2.g), mix(c1.b, c2.b)};
}

float uniform(std::minstd_rand& rng, float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

// Seeds the generator from random_device only on first use, so a generator already put in the
// state is kept and its sequence is followed.
std::minstd_rand& rng_of(StyleState& state) {
    if (!state.rng) state.rng.emplace(std::random_device{}());
    return *state.rng;
}

// A polyline through (XS[i], ys[i]) with rounded joins.
void _line(QPainter& p, const std::vector<float>& ys, Rgb colour, float width_units) {
    // Each vertex is scaled from frame units to canvas pixels, and the flat caps stop the ends
    // from reaching past the first and last bar.
    QPolygonF poly;
    poly.reserve(N_BINS);
    for (int i = 0; i < N_BINS; ++i) poly << QPointF(XS(i) * S, ys[i] * S);
    QPen pen(qc(colour), canvas_width(width_units), Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(poly);
}

// The same polyline as _line, filled directly: a flat-ended quad per segment and a disc at each
// inner joint. Stroking a wide line with round joins through the path stroker costs several
// times more, and the glow under the ember line is the widest line drawn.
void _wide_line(QPainter& p, const std::vector<float>& ys, Rgb colour, float width_units) {
    // Bars are 90/99 units apart in x, so every segment has a nonzero length and the normal's
    // division is always defined.
    const float half = canvas_width(width_units) / 2.0f;
    p.setPen(Qt::NoPen);
    p.setBrush(qc(colour));
    for (int i = 0; i + 1 < N_BINS; ++i) {
        const QPointF p0(XS(i) * S, ys[i] * S), p1(XS(i + 1) * S, ys[i + 1] * S);
        const QPointF d = p1 - p0;
        const QPointF n = QPointF(-d.y(), d.x()) * (half / std::hypot(d.x(), d.y()));
        const QPointF corners[4] = {p0 + n, p1 + n, p1 - n, p0 - n};
        p.drawConvexPolygon(corners, 4);
        // Discs go only on inner joints; the two ends stay flat like _line's caps.
        if (i > 0) p.drawEllipse(p0, half, half);
    }
}

// A filled band along its upper curve left to right, back along its lower curve.
void _poly(QPainter& p, const std::vector<float>& upper, float lower_y, Rgb colour) {
    QPolygonF poly;
    poly.reserve(N_BINS + 2);
    for (int i = 0; i < N_BINS; ++i) poly << QPointF(XS(i) * S, upper[i] * S);
    // The band is closed by dropping straight down to lower_y at the last bar and returning to the
    // first, so sand's dunes are filled down to OH, the canvas's bottom edge.
    poly << QPointF(XS(N_BINS - 1) * S, lower_y * S) << QPointF(XS(0) * S, lower_y * S);
    p.setPen(Qt::NoPen);
    p.setBrush(qc(colour));
    p.drawPolygon(poly);
}

// Keeps the newest `cap` entries.
template <typename T>
void keep_newest(std::vector<T>& v, size_t cap) {
    // Oldest entries sit at the front, so the surplus is cut there; with 55 entries and a cap of
    // 50, the first 5 go.
    if (v.size() > cap) v.erase(v.begin(), v.end() - cap);
}

// Ripples on a wall where the wave comes within WALL_DIST of it (side -1: wall above the wave).
void _wall_echo(QPainter& p, StyleState& state, std::vector<Echo>& echoes,
                const std::vector<float>& edge, float wall_y, int side, float rate, Rgb colour,
                Rgb background) {
    // Only bars 80 onward, every second one, are tested, so ripples appear on the right-hand part
    // of the wall.
    auto& rng = rng_of(state);
    for (int i = 80; i < N_BINS; i += 2) {
        // dist is how far the wave lies on its own side of the wall, e.g. for the top wall (side
        // -1) an edge at 5.5 gives 1.0; a spawn then happens with chance 0.65 × (1 − 1/3.5) ≈ 0.46
        // at sand's and ember's rate.
        float dist = (edge[i] - wall_y) * float(-side);
        if (dist >= 0 && dist < WALL_DIST && uniform(rng, 0, 1) < rate * (1 - dist / WALL_DIST))
            echoes.push_back({XS(i), 0.0f});
    }
    // At 0.09 per call a ripple lives 12 calls before its age reaches 1 and it is erased.
    for (auto& e : echoes) e.age += 0.09f;
    std::erase_if(echoes, [](const Echo& e) { return e.age >= 1.0f; });
    // Expired ripples are dropped before the cap, so the cap counts only live ones.
    keep_newest(echoes, MAX_ECHOES);
    p.setBrush(Qt::NoBrush);
    for (const auto& e : echoes) {
        // The radius grows from 4 px to about 20 px as age nears 1, while the colour fades toward
        // the background.
        float r = (0.8f + e.age * 3.2f) * S;
        p.setPen(QPen(qc(_lerp(colour, background, e.age)), 2, Qt::SolidLine, Qt::FlatCap));
        QRectF box(e.x * S - r, wall_y * S - r, 2 * r, 2 * r);
        // Qt counts angles anticlockwise on screen: a negative span hangs below the centre.
        p.drawArc(box, 0, side < 0 ? -180 * 16 : 180 * 16);
    }
}

void _draw_sand(QPainter& p, QImage& canvas, const std::vector<float>& env, StyleState& state) {
    const StyleParams& P = _SAND;
    canvas.fill(qc(INK2));
    // The dune foot sits 7 units above the frame's bottom; env 0.5 puts the front crest at 61 −
    // 0.5 × 68 × 1.15 ≈ 21.9.
    const float base = OH - 7;
    // A fresh or mis-sized echo buffer restarts at zero, so the back dune rises slowly from flat.
    if (state.dune_echo.size() != size_t(N_BINS)) state.dune_echo.assign(N_BINS, 0.0f);
    std::vector<float> back(N_BINS), front(N_BINS), shadow(N_BINS);
    for (int i = 0; i < N_BINS; ++i) {
        float& echo = state.dune_echo[i];
        // An exponential average, 13% new value per frame, makes the back dune lag and smooth the
        // front one.
        echo = 0.87f * echo + 0.13f * env[i];
        // y grows downwards, so max stops a tall dune at the top wall; this also keeps the
        // wall-echo distance for sand from going negative.
        back[i] = std::max(base - 5 - echo * OH * P.gain * 0.8f, WALL_TOP);
        front[i] = std::max(base - env[i] * OH * P.gain, WALL_TOP);
        // The shadow line follows the crest 4 units lower but never below 3 units above the
        // bottom.
        shadow[i] = std::min(front[i] + 4, float(OH - 3));
    }
    // Back to front order: each later layer covers the earlier one.
    _poly(p, back, OH, PAPER_EDGE);
    _poly(p, front, OH, PAPER_DEEP);
    _line(p, front, PAPER, 0.8f);
    _line(p, shadow, PAPER_EDGE, 0.5f);

    auto& rng = rng_of(state);
    // Grains only leave bars 84 to 98, every second one, once env passes 0.4, with chance env ×
    // 0.4.
    for (int i = 84; i < N_BINS; i += 2) {
        if (env[i] > P.grain_th && uniform(rng, 0, 1) < env[i] * 0.4f)
            state.parts.push_back(
                {XS(i), front[i], uniform(rng, -0.5f, 0.1f), uniform(rng, -0.9f, -0.4f), 1.0f});
    }
    // Each grain starts moving up and mostly left, then gravity pulls it back down; losing 0.05
    // life per frame, it lasts about 20 frames.
    for (auto& g : state.parts) {
        g.x += g.vx;
        g.y += g.vy;
        g.vy += 0.05f;  // gravity
        g.life -= 0.05f;
    }
    std::erase_if(state.parts, [](const Particle& g) { return g.life <= 0; });
    keep_newest(state.parts, MAX_GRAINS);
    p.setPen(Qt::NoPen);
    for (const auto& g : state.parts) {
        // Both corners are included, so the square is S + 1 pixels across.
        p.fillRect(QRectF(g.x * S, g.y * S, S + 1, S + 1), qc(g.life > 0.5f ? PAPER : PAPER_EDGE));
    }
    // Sand has only a top wall to ripple against, since its dunes rise from the bottom.
    _wall_echo(p, state, state.wtop, front, WALL_TOP, -1, P.wall_rate, PAPER, INK2);
}

void _draw_ember(QPainter& p, QImage& canvas, const std::vector<float>& bins,
                 const std::vector<float>& env, StyleState& state) {
    const StyleParams& P = _EMBER;
    canvas.fill(qc(EMBER_BG));
    std::vector<float> ys(N_BINS);
    for (int i = 0; i < N_BINS; ++i)
        ys[i] = std::clamp(MID - bins[i] * AMP * P.amp, WALL_TOP, WALL_BOT);
    // The glow is 4.5 units, 22 px wide, drawn under the coloured line.
    _wide_line(p, ys, EMBER_GLOW, P.glow_w);

    // Each segment is a flat-ended band of the line's width, filled directly: much cheaper than
    // stroking 99 separate wide lines.
    const float half = canvas_width(P.line_w) / 2.0f;
    p.setPen(Qt::NoPen);
    for (int i = 0; i + 1 < N_BINS; ++i) {
        float a = (env[i] + env[i + 1]) / 2;
        // The segment's mean envelope picks a ramp entry, shifted by ramp_bias: mean 0.5 gives
        // int(4.0) − 1 = 3, and silence gives −1, clamped to 0.
        int index = std::clamp(int(a * 7 + 0.5f) + P.ramp_bias, 0, 7);
        const QPointF p0(XS(i) * S, ys[i] * S), p1(XS(i + 1) * S, ys[i + 1] * S);
        const QPointF d = p1 - p0;
        const double len = std::hypot(d.x(), d.y());
        const QPointF n = QPointF(-d.y(), d.x()) * (half / len);
        const QPointF corners[4] = {p0 + n, p1 + n, p1 - n, p0 - n};
        // The colour changes per segment, which is why this loop sets a brush each time and leaves
        // out the joint discs of _wide_line.
        p.setBrush(qc(_EMBER_RAMP[index]));
        p.drawConvexPolygon(corners, 4);
    }

    auto& rng = rng_of(state);
    for (int i = 84; i < N_BINS; i += 2) {
        // Sparks need env above 0.75 and spawn with chance env × 0.35 from bars 84 to 98.
        if (env[i] > P.spark_th && uniform(rng, 0, 1) < env[i] * P.spark_rate)
            state.parts.push_back(
                {XS(i), ys[i], uniform(rng, -0.4f, 0.4f), uniform(rng, -1.0f, -0.4f), 1.0f});
    }
    for (auto& s : state.parts) {
        s.x += s.vx;
        s.y += s.vy;
        // Sparks get only drag, no gravity, and lose 0.06 life a frame, so they last about 17
        // frames.
        s.vy *= 0.98f;  // drag
        s.life -= 0.06f;
    }
    std::erase_if(state.parts, [](const Particle& s) { return s.life <= 0; });
    keep_newest(state.parts, MAX_SPARKS);
    p.setPen(Qt::NoPen);
    for (const auto& s : state.parts) {
        // Colour cools in three bands as life falls, and the radius shrinks from 4.5 px at full
        // life.
        Rgb c = s.life > 0.6f ? SPARK_HOT : s.life > 0.3f ? GOLD_BRIGHT : SEAL;
        p.setBrush(qc(c));
        float r = (0.4f + s.life * 0.5f) * S;
        p.drawEllipse(QPointF(s.x * S, s.y * S), r, r);
    }
    // Both walls ripple, sharing the state's generator; each keeps its own list.
    _wall_echo(p, state, state.wtop, ys, WALL_TOP, -1, P.wall_rate, EMBER_ECHO, EMBER_BG);
    _wall_echo(p, state, state.wbot, ys, WALL_BOT, +1, P.wall_rate, EMBER_ECHO, EMBER_BG);
}

QPainterPath rounded(QRectF r, float radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// The outline of a rounded rectangle whose width lies inside it (pixel corners included).
void outline_inside(QPainter& p, int x0, int y0, int x1, int y1, float radius, int width,
                    Rgb colour) {
    // The outer rectangle spans the pixels x0 to x1 inclusive; the inner one is inset by width on
    // each side, and odd-even filling leaves only the ring between them.
    QPainterPath ring = rounded(QRectF(x0, y0, x1 - x0 + 1, y1 - y0 + 1), radius);
    ring.addPath(
        rounded(QRectF(x0 + width, y0 + width, x1 - x0 + 1 - 2 * width, y1 - y0 + 1 - 2 * width),
                std::max(0.0f, radius - width)));
    ring.setFillRule(Qt::OddEvenFill);
    // Antialiasing is switched off on the caller's painter and stays off after this returns.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillPath(ring, qc(colour));
}

// The resizer treats every byte as a channel, so RGB32 and ARGB32 count as 4 bytes per pixel; any
// other format throws.
int channels_of(const QImage& img) {
    switch (img.format()) {
        case QImage::Format_Grayscale8:
            return 1;
        case QImage::Format_RGB888:
            return 3;
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_RGBA8888:
            return 4;
        default:
            throw std::invalid_argument("lanczos_resize: unsupported image format");
    }
}

// The Lanczos kernel sinc(x)·sinc(x/3), which is 1 at 0 and 0 from a distance of 3 onward.
double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

}  // namespace

bool is_style(const std::string& name) {
    return std::find(STYLES.begin(), STYLES.end(), name) != STYLES.end();
}

Rgb _BORDER(const std::string& name) {
    if (name == "sand") return PAPER_EDGE;
    if (name == "ember") return SEAL_DEEP;
    if (name == "processing") return PROCESSING_BORDER;
    // Any other name, including an empty one, throws.
    throw std::invalid_argument("no border colour for style " + name);
}

float XS(int i) {
    // XS(0) is 5, XS(99) is 95, and neighbouring bars are 90/99 ≈ 0.91 units apart.
    return MARGIN + float(i) * (OW - 2 * MARGIN) / float(N_BINS - 1);
}

uint32_t _hash_seed(const std::string& style) {
    uint32_t sum = 0;
    // Only the sum of the bytes counts, so names that are anagrams get the same seed.
    for (unsigned char c : style) sum += c;
    return sum * 31 + 7;
}

std::vector<float> bilinear_resize(const std::vector<float>& src, int sw, int sh, int dw, int dh) {
    std::vector<float> out(size_t(dw) * dh);
    auto coord = [](int o, int in, int outn, int& i0, int& i1, float& f) {
        // Centres are aligned and then clamped to the grid: enlarging 10 to 100, o = 0 maps to
        // −0.45 and clamps to 0, o = 99 maps to 9.45 and clamps to 9 with i1 also 9.
        float c = (o + 0.5f) * float(in) / float(outn) - 0.5f;
        c = std::clamp(c, 0.0f, float(in - 1));
        i0 = int(c);
        i1 = std::min(i0 + 1, in - 1);
        f = c - float(i0);
    };
    for (int y = 0; y < dh; ++y) {
        int y0, y1;
        float fy;
        coord(y, sh, dh, y0, y1, fy);
        for (int x = 0; x < dw; ++x) {
            int x0, x1;
            float fx;
            coord(x, sw, dw, x0, x1, fx);
            float top = src[y0 * sw + x0] * (1 - fx) + src[y0 * sw + x1] * fx;
            float bottom = src[y1 * sw + x0] * (1 - fx) + src[y1 * sw + x1] * fx;
            out[size_t(y) * dw + x] = top * (1 - fy) + bottom * fy;
        }
    }
    return out;
}

std::vector<float> _make_texture(uint32_t seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coarse_draw(-1.0f, 1.0f);
    std::vector<float> tex(size_t(OH) * OW * 3);
    for (int c = 0; c < 3; ++c) {
        // Per channel, a 10 × 7 grid of coarse values in 0..255 is enlarged over the whole frame
        // and mapped back to [−0.75, 0.75).
        std::vector<float> grid(7 * 10);
        for (auto& v : grid) v = std::floor((coarse_draw(rng) + 1.0f) * 127.5f);
        std::vector<float> big = bilinear_resize(grid, 10, 7, OW, OH);
        // The draw order is fixed (three grids, then the fine values), so one seed gives one
        // texture.
        for (size_t i = 0; i < big.size(); ++i) tex[i * 3 + c] = (big[i] / 127.5f - 1.0f) * 0.75f;
    }
    std::uniform_real_distribution<float> fine_draw(-0.5f, 0.5f);
    for (size_t i = 0; i < size_t(OH) * OW; ++i) {
        // One fine value per pixel is added to all three channels, so it changes brightness rather
        // than hue; amplitude 8 bounds each entry by ±10.
        float fine = fine_draw(rng);
        for (int c = 0; c < 3; ++c) tex[i * 3 + c] = (tex[i * 3 + c] + fine) * amplitude;
    }
    return tex;
}

// Per output index: the first source index and normalised weights. When downscaling, the kernel
// widens by the factor so that every source pixel contributes.
LanczosResizer::Taps LanczosResizer::make_taps(int in_size, int out_size) {
    // Shrinking 500 to 100 gives scale 5 and support 15, so max_taps is 31; the middle output 50
    // then takes inputs 238 to 267.
    const double scale = double(in_size) / out_size;
    const double filter_scale = std::max(1.0, scale);
    const double support = 3.0 * filter_scale;
    Taps t;
    t.max_taps = int(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(size_t(out_size) * t.max_taps, 0.0f);
    for (int o = 0; o < out_size; ++o) {
        const double centre = (o + 0.5) * scale;
        // Taps near an edge are cut to the image, and the remaining weights are renormalised so
        // they still sum to 1 and a flat colour stays flat.
        const int lo = std::max(0, int(centre - support + 0.5));
        const int hi = std::min(in_size, int(centre + support + 0.5));
        std::vector<double> w;
        double total = 0;
        for (int j = lo; j < hi; ++j)
            total += w.emplace_back(lanczos3((j + 0.5 - centre) / filter_scale));
        t.first[o] = lo;
        t.count[o] = hi - lo;
        for (size_t k = 0; k < w.size(); ++k)
            t.weights[size_t(o) * t.max_taps + k] = float(total != 0 ? w[k] / total : 0);
    }
    return t;
}

LanczosResizer::LanczosResizer(int in_width, int in_height, int out_width, int out_height)
    : in_w_(in_width),
      in_h_(in_height),
      out_w_(out_width),
      out_h_(out_height),
      vt_(make_taps(in_height, out_height)),
      ht_(make_taps(in_width, out_width)) {}

// The resize is most of a frame's cost; where the processor has AVX2 a clone built for it runs,
// chosen once at load time, and the portable build stays the fallback.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void LanczosResizer::resize(const QImage& src, QImage& out) {
    // The taps are fixed at construction, so any other source size is refused.
    if (src.width() != in_w_ || src.height() != in_h_)
        throw std::invalid_argument("lanczos resize: unexpected source size");
    const int ch = channels_of(src);
    // out is reallocated only when its size or format differs, so a reused target keeps its
    // buffer.
    if (out.width() != out_w_ || out.height() != out_h_ || out.format() != src.format())
        out = QImage(out_w_, out_h_, src.format());
    // Rows first: each output row is a weighted sum of whole source rows, which vectorises.
    const int row_len = in_w_ * ch;
    // Each source row feeds several output rows, so it is converted to floats once.
    src_f_.resize(size_t(in_h_) * row_len);
    for (int y = 0; y < in_h_; ++y) {
        const uchar* __restrict s = src.constScanLine(y);
        float* __restrict d = src_f_.data() + size_t(y) * row_len;
        for (int x = 0; x < row_len; ++x) d[x] = float(s[x]);
    }
    // Output rows accumulate with +=, so they are zeroed first on every call.
    rows_.assign(size_t(out_h_) * row_len, 0.0f);
    for (int o = 0; o < out_h_; ++o) {
        float* __restrict dst = rows_.data() + size_t(o) * row_len;
        for (int k = 0; k < vt_.count[o]; ++k) {
            const float w = vt_.weights[size_t(o) * vt_.max_taps + k];
            const float* __restrict s = src_f_.data() + size_t(vt_.first[o] + k) * row_len;
            for (int x = 0; x < row_len; ++x) dst[x] += w * s[x];
        }
    }
    for (int y = 0; y < out_h_; ++y) {
        const float* s = rows_.data() + size_t(y) * row_len;
        uchar* d = out.scanLine(y);
        for (int o = 0; o < out_w_; ++o) {
            const float* __restrict w = ht_.weights.data() + size_t(o) * ht_.max_taps;
            const float* __restrict p = s + size_t(ht_.first[o]) * ch;
            float acc[4] = {0, 0, 0, 0};
            // A fixed count of four lets the inner loop be unrolled for the common canvas case.
            if (ch == 4) {  // the canvas: four channels side by side
                for (int k = 0; k < ht_.count[o]; ++k)
                    for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[k * 4 + c];
            } else {
                for (int k = 0; k < ht_.count[o]; ++k)
                    for (int c = 0; c < ch; ++c) acc[c] += w[k] * p[k * ch + c];
            }
            for (int c = 0; c < ch; ++c)
                d[o * ch + c] = uchar(std::clamp(std::nearbyint(acc[c]), 0.0f, 255.0f));
        }
    }
}

QImage lanczos_resize(const QImage& src, int width, int height) {
    QImage out;
    // A one-off resizer builds its taps on every call; repeated frames use the member resizer
    // instead.
    LanczosResizer(src.width(), src.height(), width, height).resize(src, out);
    return out;
}

StyleRenderer::StyleRenderer() {
    mask_big_ = QImage(W, H, QImage::Format_Grayscale8);
    if (mask_big_.isNull()) throw std::runtime_error("cannot allocate the frame mask");
    mask_big_.fill(0);
    {
        QPainter p(&mask_big_);
        if (!p.isActive()) throw std::runtime_error("raster painting is unavailable");
        p.setRenderHint(QPainter::Antialiasing, false);
        // The mask is drawn without antialiasing, so it holds only 0 and 255, over the same 486 ×
        // 336 rectangle that draw_canvas's border starts from at (5, 5).
        p.fillPath(rounded(QRectF(S, S, W - 3 * S + 1, H - 3 * S + 1), RADIUS), Qt::white);
    }
    // Shrinking the sharp mask gives soft edge values, which mask3_ keeps as 0..1 weights.
    mask_img_ = lanczos_resize(mask_big_, OW, OH);
    mask3_.resize(size_t(OW) * OH);
    for (int y = 0; y < OH; ++y)
        for (int x = 0; x < OW; ++x)
            mask3_[size_t(y) * OW + x] = mask_img_.constScanLine(y)[x] / 255.0f;
    mask_spans_.resize(H);
    // A rounded rectangle is convex, so each row's inside is one run; a row with no inside pixels
    // gets x0 = x1 = W.
    for (int y = 0; y < H; ++y) {
        const uchar* row = mask_big_.constScanLine(y);
        int x0 = 0, x1 = 0;
        while (x0 < W && row[x0] == 0) ++x0;
        x1 = x0;
        while (x1 < W && row[x1] != 0) ++x1;
        mask_spans_[y] = {x0, x1};
    }
}

QImage StyleRenderer::render_canvas(const std::string& style, const std::vector<float>& bins,
                                    const std::vector<float>& env, StyleState& state,
                                    Rgb base_rgb) const {
    QImage canvas(W, H, QImage::Format_RGB32);
    draw_canvas(canvas, style, bins, env, state, base_rgb);
    return canvas;
}

void StyleRenderer::draw_canvas(QImage& canvas, const std::string& style,
                                const std::vector<float>& bins, const std::vector<float>& env,
                                StyleState& state, Rgb base_rgb) const {
    // Both vectors are read at every bar index, so shorter ones are refused before drawing.
    if (bins.size() != size_t(N_BINS) || env.size() != size_t(N_BINS))
        throw std::invalid_argument("render_frame needs N_BINS bars and envelope values");
    {
        // The painter is scoped so it has ended before the rows are written directly below.
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing, false);  // the downscale smooths the edges
        if (style == "sand")
            _draw_sand(p, canvas, env, state);
        else
            _draw_ember(p, canvas, bins, env, state);
    }
    // Paste onto the base through the binary mask: only the part outside needs the base colour.
    const QRgb base = qRgb(base_rgb.r, base_rgb.g, base_rgb.b);
    for (int y = 0; y < H; ++y) {
        auto* row = reinterpret_cast<QRgb*>(canvas.scanLine(y));
        auto [x0, x1] = mask_spans_[y];
        std::fill(row, row + x0, base);
        // std::max guards the fill's start; a row with no inside is painted entirely in the base
        // colour.
        std::fill(row + std::max(x0, x1), row + W, base);
    }
    QPainter p(&canvas);
    outline_inside(p, S, S, W - 2 * S, H - 2 * S, RADIUS, 2 * S,
                   _BORDER(style == "sand" ? "sand" : "ember"));
}

QImage StyleRenderer::render_frame(const std::string& style, const std::vector<float>& bins,
                                   const std::vector<float>& env, StyleState& state,
                                   Rgb base_rgb) const {
    const StyleParams& P = style == "sand" ? _SAND : _EMBER;
    if (canvas_.isNull()) canvas_ = QImage(W, H, QImage::Format_RGB32);
    draw_canvas(canvas_, style, bins, env, state, base_rgb);
    resizer_.resize(canvas_, small_);
    const QImage& small = small_;
    // The texture is built once per state and then reused, so it stays fixed while the shimmer
    // changes.
    if (state.texture.empty()) state.texture = _make_texture(_hash_seed(style), P.tex);
    // The shimmer needs 20400 fresh values a frame: a xorshift stream seeded from the state's
    // generator is much cheaper than drawing each from it.
    uint32_t bits = uint32_t(rng_of(state)()) | 1u;
    const float span = 2 * P.shimmer, lo = -P.shimmer;
    auto shimmer = [&bits, span, lo] {
        bits ^= bits << 13;
        bits ^= bits >> 17;
        bits ^= bits << 5;
        // The top 24 bits give a value in [0, 1), mapped to [−shimmer, shimmer).
        return lo + span * float(bits >> 8) * (1.0f / 16777216.0f);
    };
    QImage frame(OW, OH, QImage::Format_RGB888);
    for (int y = 0; y < OH; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(small.constScanLine(y));
        uchar* out = frame.scanLine(y);
        for (int x = 0; x < OW; ++x) {
            const size_t i = size_t(y) * OW + x;
            const float m = mask3_[i];
            const float px[3] = {float(qRed(in[x])), float(qGreen(in[x])), float(qBlue(in[x]))};
            for (int c = 0; c < 3; ++c) {
                // Texture and shimmer are scaled by the soft mask, so pixels outside the rounded
                // rectangle keep exactly the base colour and edge pixels get a part of it.
                float v = px[c] + (state.texture[i * 3 + c] + shimmer()) * m;
                out[x * 3 + c] = uchar(std::clamp(v, 0.0f, 255.0f));  // fraction dropped
            }
        }
    }
    return frame;
}

QImage StyleRenderer::processing_frame(const QImage* last, Rgb base_rgb) const {
    QImage frame(OW, OH, QImage::Format_RGB888);
    frame.fill(qc(base_rgb));
    // Without a previous frame, the still is just the base colour and the border.
    if (last && !last->isNull()) {
        QImage src = last->convertToFormat(QImage::Format_RGB888);
        // Both loops stop at the smaller of the two sizes, so a smaller last frame fills only its
        // own area.
        for (int y = 0; y < OH && y < src.height(); ++y) {
            const uchar* in = src.constScanLine(y);
            const uchar* m = mask_img_.constScanLine(y);
            uchar* out = frame.scanLine(y);
            for (int x = 0; x < OW && x < src.width(); ++x) {
                // ITU-R BT.601 luma in fixed point, rounded.
                int grey =
                    (in[x * 3] * 19595 + in[x * 3 + 1] * 38470 + in[x * 3 + 2] * 7471 + 0x8000) >>
                    16;
                for (int c = 0; c < 3; ++c)
                    out[x * 3 + c] =
                        uchar((grey * m[x] + out[x * 3 + c] * (255 - m[x]) + 127) / 255);
            }
        }
    }
    QPainter p(&frame);
    // RADIUS / S gives the canvas radius in frame pixels, 15, for a 2-pixel ring inset by 1.
    outline_inside(p, 1, 1, OW - 2, OH - 2, RADIUS / float(S), 2, PROCESSING_BORDER);
    return frame;
}

}  // namespace quillora::styles
