/*
 * Implements CrossCache: reset sizes per-head buffers, fill or fill_head repack the encoder's keys
 * and values into zero-padded 32-wide panels, and attend computes attention per head for groups of
 * up to kRowGroup query rows. Each (head, row group) task scores its rows against every key panel,
 * runs a softmax over the real frames only, then mixes the value panels. Both inner kernels exist
 * as plain loops and as AVX-512 templates with one instance per row count; the vector ones are
 * chosen at run time when the CPU reports avx512f and tests have not forced the portable path.
 */
#include "whisper/cross_attention.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "whisper/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quillora::whisper {

namespace {

constexpr int kPanel = CrossCache::kPanel;

// Set by use_portable_kernels and read on every dispatch; relaxed ordering suffices because it
// only selects which kernel runs.
std::atomic<bool> g_portable{false};

// scores[r][p * kPanel + j] = q_r . key of frame p * kPanel + j, for `rows` rows.
void scores_portable(int rows, const float* q, int ld_q, const float* keys, int panels, int dh,
                     float* scores, int ld_s) {
    // Key panel p is [dh][kPanel], so for each channel c one query value multiplies 32 consecutive
    // frames; panel p fills score columns p*32 to p*32+31, padding frames included.
    for (int p = 0; p < panels; ++p) {
        const float* kp = keys + static_cast<std::size_t>(p) * dh * kPanel;
        for (int r = 0; r < rows; ++r) {
            float acc[kPanel] = {};
            for (int c = 0; c < dh; ++c) {
                const float qc = q[static_cast<std::size_t>(r) * ld_q + c];
                for (int j = 0; j < kPanel; ++j) acc[j] += qc * kp[c * kPanel + j];
            }
            std::copy_n(acc, kPanel, scores + static_cast<std::size_t>(r) * ld_s + p * kPanel);
        }
    }
}

// out[r][c] = sum over frames t of probs[r][t] * value[t][c], for `rows` rows and c < dh.
void values_portable(int rows, const float* probs, int ld_s, int frames, const float* values,
                     int panels, int dh, float* out, int ld_out) {
    // Value panel p holds channels p*32 onward of every frame as [frames][kPanel]; only width
    // channels are stored, so with dh 64 both panels are full, and with dh 40 the second stores 8.
    for (int p = 0; p < panels; ++p) {
        const float* vp = values + static_cast<std::size_t>(p) * frames * kPanel;
        const int width = std::min(kPanel, dh - p * kPanel);
        for (int r = 0; r < rows; ++r) {
            float acc[kPanel] = {};
            const float* pr = probs + static_cast<std::size_t>(r) * ld_s;
            for (int t = 0; t < frames; ++t)
                for (int j = 0; j < kPanel; ++j) acc[j] += pr[t] * vp[t * kPanel + j];
            std::copy_n(acc, width, out + static_cast<std::size_t>(r) * ld_out + p * kPanel);
        }
    }
}

#if defined(__x86_64__)
// Only these functions are compiled for AVX-512, so the rest of the file keeps the base
// instruction set and runs on CPUs without it.
#define QUILLORA_AVX512 __attribute__((target("avx512f")))

// AVX-512 versions: every row's two accumulators stay in registers while one pass streams the
// panel, so each key and value is read once per step whatever the number of rows.
template <int Rows>
QUILLORA_AVX512 void scores_avx512(const float* q, int ld_q, const float* keys, int panels, int dh,
                                   float* scores, int ld_s) {
    for (int p = 0; p < panels; ++p) {
        const float* kp = keys + static_cast<std::size_t>(p) * dh * kPanel;
        // Rows is a compile-time count, so the Rows pairs of 16-float accumulators, one pair per
        // panel half, can stay in vector registers.
        __m512 acc[Rows][2];
        for (int r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
        for (int c = 0; c < dh; ++c) {
            const __m512 k0 = _mm512_loadu_ps(kp + c * kPanel);
            const __m512 k1 = _mm512_loadu_ps(kp + c * kPanel + 16);
            for (int r = 0; r < Rows; ++r) {
                const __m512 qc = _mm512_set1_ps(q[static_cast<std::size_t>(r) * ld_q + c]);
                acc[r][0] = _mm512_fmadd_ps(qc, k0, acc[r][0]);
                acc[r][1] = _mm512_fmadd_ps(qc, k1, acc[r][1]);
            }
        }
        for (int r = 0; r < Rows; ++r) {
            float* sr = scores + static_cast<std::size_t>(r) * ld_s + p * kPanel;
            _mm512_storeu_ps(sr, acc[r][0]);
            _mm512_storeu_ps(sr + 16, acc[r][1]);
        }
    }
}

template <int Rows>
QUILLORA_AVX512 void values_avx512(const float* probs, int ld_s, int frames, const float* values,
                                   int panels, int dh, float* out, int ld_out) {
    for (int p = 0; p < panels; ++p) {
        const float* vp = values + static_cast<std::size_t>(p) * frames * kPanel;
        __m512 acc[Rows][2];
        for (int r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
        for (int t = 0; t < frames; ++t) {
            const __m512 v0 = _mm512_loadu_ps(vp + t * kPanel);
            const __m512 v1 = _mm512_loadu_ps(vp + t * kPanel + 16);
            for (int r = 0; r < Rows; ++r) {
                const __m512 pt = _mm512_set1_ps(probs[static_cast<std::size_t>(r) * ld_s + t]);
                acc[r][0] = _mm512_fmadd_ps(pt, v0, acc[r][0]);
                acc[r][1] = _mm512_fmadd_ps(pt, v1, acc[r][1]);
            }
        }
        // The last panel may be narrower: only this head's channels are stored.
        const int width = std::min(kPanel, dh - p * kPanel);
        // Store mask for n lanes of one 16-lane half: width 20 gives 16 lanes then 4; width 8
        // gives 8 then 0, since n is clamped at 0 before the shift.
        const auto mask = [](int n) {
            return n >= 16 ? static_cast<__mmask16>(0xFFFF)
                           : static_cast<__mmask16>((1u << std::max(n, 0)) - 1);
        };
        for (int r = 0; r < Rows; ++r) {
            float* o = out + static_cast<std::size_t>(r) * ld_out + p * kPanel;
            _mm512_mask_storeu_ps(o, mask(width), acc[r][0]);
            _mm512_mask_storeu_ps(o + 16, mask(width - 16), acc[r][1]);
        }
    }
}

using ScoresFn = void (*)(const float*, int, const float*, int, int, float*, int);
using ValuesFn = void (*)(const float*, int, int, const float*, int, int, float*, int);

// Expands 0..kRowGroup-1 into pointers to the instances for 1..kRowGroup rows, so index rows - 1
// picks the instance for a group of that size.
template <int... R>
constexpr std::array<ScoresFn, sizeof...(R)> scores_table(std::integer_sequence<int, R...>) {
    return {&scores_avx512<R + 1>...};
}
template <int... R>
constexpr std::array<ValuesFn, sizeof...(R)> values_table(std::integer_sequence<int, R...>) {
    return {&values_avx512<R + 1>...};
}
// One instance per row count, so each keeps its accumulators in registers.
constexpr auto kScoresAvx512 =
    scores_table(std::make_integer_sequence<int, CrossCache::kRowGroup>{});
constexpr auto kValuesAvx512 =
    values_table(std::make_integer_sequence<int, CrossCache::kRowGroup>{});

// The CPU check runs once, at first call, through a static local; the flag is read on every call
// so tests can switch kernels at any time.
bool vector_kernels() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has && !g_portable.load(std::memory_order_relaxed);
}
#else
bool vector_kernels() {
    return false;
}
#endif

void group_scores(int rows, const float* q, int ld_q, const float* keys, int panels, int dh,
                  float* scores, int ld_s) {
#if defined(__x86_64__)
    if (vector_kernels()) return kScoresAvx512[rows - 1](q, ld_q, keys, panels, dh, scores, ld_s);
#endif
    scores_portable(rows, q, ld_q, keys, panels, dh, scores, ld_s);
}

void group_values(int rows, const float* probs, int ld_s, int frames, const float* values,
                  int panels, int dh, float* out, int ld_out) {
#if defined(__x86_64__)
    if (vector_kernels())
        return kValuesAvx512[rows - 1](probs, ld_s, frames, values, panels, dh, out, ld_out);
#endif
    values_portable(rows, probs, ld_s, frames, values, panels, dh, out, ld_out);
}

}  // namespace

void CrossCache::use_portable_kernels(bool portable) {
    g_portable.store(portable);
}

std::size_t CrossCache::key_head_size() const {
    return static_cast<std::size_t>(key_panels_) * dh_ * kPanel;
}

std::size_t CrossCache::value_head_size() const {
    return static_cast<std::size_t>(value_panels_) * frames_ * kPanel;
}

// Panel counts round up: 1500 frames give 47 key panels (47 * 32 = 1504, so the last holds 4
// padding frames); dh 64 gives 2 value panels.
void CrossCache::reset(int frames, int heads, int dh) {
    frames_ = frames;
    heads_ = heads;
    dh_ = dh;
    key_panels_ = (frames + kPanel - 1) / kPanel;
    value_panels_ = (dh + kPanel - 1) / kPanel;
    // resize keeps the previous window's capacity.
    keys_.resize(heads * key_head_size());
    values_.resize(heads * value_head_size());
}

// Each kv row holds every head's keys then every head's values, so head h's key starts at h * dh
// and its value at heads * dh + h * dh.
void CrossCache::fill_head(int h, const float* kv, int ld, int first, int count) {
    const int dh = dh_, end = first + count;
    // The block that ends the window also writes the padding of its last panel.
    const int panel_end = end == frames_ ? key_panels_ * kPanel : end;
    const float* kvh = kv + static_cast<std::size_t>(h) * dh;
    const std::size_t value_offset = static_cast<std::size_t>(heads_) * dh;
    float* keys = keys_.data() + h * key_head_size();
    // Frame by frame, so each key is read in one piece; a panel being written fits in L1.
    for (int t = first; t < panel_end; ++t) {
        float* panel = keys + static_cast<std::size_t>(t / kPanel) * dh * kPanel + t % kPanel;
        const float* key = kvh + static_cast<std::size_t>(t - first) * ld;
        for (int c = 0; c < dh; ++c) panel[c * kPanel] = t < end ? key[c] : 0.0f;
    }
    float* values = values_.data() + h * value_head_size();
    // Values are padded in the channel direction only: channels at or past dh are zero in the last
    // panel, while each panel spans exactly frames_ frames.
    for (int p = 0; p < value_panels_; ++p)
        for (int t = first; t < end; ++t) {
            const float* value = kvh + static_cast<std::size_t>(t - first) * ld + value_offset;
            float* out = values + (static_cast<std::size_t>(p) * frames_ + t) * kPanel;
            for (int j = 0; j < kPanel; ++j) {
                const int c = p * kPanel + j;
                out[j] = c < dh ? value[c] : 0.0f;
            }
        }
}

void CrossCache::fill(const float* kv, int frames, int heads, int dh) {
    reset(frames, heads, dh);
    parallel_for(heads, true,
                 [&](int h) { fill_head(h, kv, 2 * heads * dh, 0, frames); });
}

void CrossCache::attend(const float* q, int ld_q, int m, float scale, float* out,
                        int ld_out) const {
    // One task per head and row group: m 5 with 6 heads gives 6 tasks; m 10 gives 12, the second
    // group of each head having 2 rows.
    const int groups = (m + kRowGroup - 1) / kRowGroup;
    const int ld_s = key_panels_ * kPanel;
#pragma omp parallel for schedule(dynamic)
    for (int task = 0; task < heads_ * groups; ++task) {
        // task % heads_ puts consecutive tasks on different heads of the same row group, and each
        // task writes only its own rows and head columns of out.
        const int h = task % heads_, r0 = (task / heads_) * kRowGroup;
        const int rows = std::min(kRowGroup, m - r0);
        float* scores = attention_scratch(static_cast<std::size_t>(kRowGroup) * ld_s);
        group_scores(rows, q + static_cast<std::size_t>(r0) * ld_q + h * dh_, ld_q,
                     keys_.data() + h * key_head_size(), key_panels_, dh_, scores, ld_s);
        // Padding frames are left out of the softmax.
        for (int r = 0; r < rows; ++r)
            softmax_rows(scores + static_cast<std::size_t>(r) * ld_s, 1, frames_, scale);
        group_values(rows, scores, ld_s, frames_, values_.data() + h * value_head_size(),
                     value_panels_, dh_, out + static_cast<std::size_t>(r0) * ld_out + h * dh_,
                     ld_out);
    }
}

}  // namespace quillora::whisper
