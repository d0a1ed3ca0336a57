/*
 * Runs the encoder and decoder passes on plain float buffers. The encoder turns mel features into
 * frame vectors: two kernel-3 convolutions, each done as im2col followed by one matrix product,
 * then positions, then layers that each apply normed attention and a normed feed-forward block
 * with residual adds. The decoder must be started on an encoder output with start, which builds or
 * reuses each layer's cross-attention cache. After that, forward appends t tokens per row to the
 * self-attention caches and returns normed hidden states, and logits projects them through the
 * embedding matrix. Between steps, select_rows reorders, drops or duplicates rows of those caches.
 */
#include "whisper/network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quillora::whisper {

namespace {

// col [t_out][c * 3 + k] = x[c][t * stride + k - 1], zero outside: a kernel-3 convolution with
// padding 1 becomes one matrix product.
void im2col(const float* x, int channels, int t_in, int stride, int t_out,
            std::vector<float>& col) {
    // assign zero-fills the whole buffer, so padded taps whose source falls outside [0, t_in) stay
    // zero; the loop below writes only in-range sources.
    col.assign(static_cast<std::size_t>(t_out) * channels * 3, 0.0f);
#pragma omp parallel for schedule(static)
    for (int t = 0; t < t_out; ++t) {
        float* row = col.data() + static_cast<std::size_t>(t) * channels * 3;
        for (int c = 0; c < channels; ++c) {
            const float* xc = x + static_cast<std::size_t>(c) * t_in;
            for (int k = 0; k < 3; ++k) {
                // With stride 2, t=0 and k=0 give src=-1, which is the left padding and is
                // skipped; t=5 and k=2 give src=11.
                const int src = t * stride + k - 1;
                if (src >= 0 && src < t_in) row[c * 3 + k] = xc[src];
            }
        }
    }
}

// [rows][cols] -> [cols][rows]
void transpose(const float* x, int rows, int cols, std::vector<float>& out) {
    // resize without clearing is enough because every element is overwritten below.
    out.resize(static_cast<std::size_t>(rows) * cols);
#pragma omp parallel for schedule(static)
    // Parallel over columns, so each thread writes whole contiguous rows of out.
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r)
            out[static_cast<std::size_t>(c) * rows + r] = x[static_cast<std::size_t>(r) * cols + c];
}

// Multi-head attention of q [m][ld_q] against k, v [n][ld_kv] (head h uses columns
// h*dh..(h+1)*dh), out [m][ld_out]. Queries go in blocks so each block's scores stay in cache.
void attention(const float* q, int ld_q, const float* k, const float* v, int ld_kv, int m, int n,
               int heads, int dh, float* out, int ld_out) {
    // For dh=64 the scale is 0.125; it is handed to softmax_rows instead of being applied to q.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    constexpr int kBlock = 64;
    // Rounds up: m=1500 gives 24 blocks, the last holding 1500-23*64=28 rows.
    const int blocks = (m + kBlock - 1) / kBlock;
#pragma omp parallel for schedule(dynamic)
    // One task per (head, query block) pair. Heads write disjoint column ranges of out and blocks
    // write disjoint rows, so no two tasks write the same element.
    for (int t = 0; t < heads * blocks; ++t) {
        const int h = t / blocks, r0 = (t % blocks) * kBlock, rows = std::min(kBlock, m - r0);
        // Sized for a full block even when the last block is shorter.
        float* scores = attention_scratch(static_cast<std::size_t>(kBlock) * n);
        // scores [rows][n] are the block's queries of head h against every key of head h; ld_kv
        // steps from one key row to the next.
        gemm(rows, n, dh, q + static_cast<std::size_t>(r0) * ld_q + h * dh, ld_q, k + h * dh, ld_kv,
             true, scores, n);
        softmax_rows(scores, rows, n, scale);
        // Each probability row weights the value rows, filling head h's dh columns of the output
        // rows.
        gemm(rows, dh, n, scores, n, v + h * dh, ld_kv, false,
             out + static_cast<std::size_t>(r0) * ld_out + h * dh, ld_out);
    }
}

void add_in_place(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

}  // namespace

void Encoder::forward(const float* features, int frames, std::vector<float>& out,
                      EncoderWorkspace& ws) const {
    // frames must be even because the second convolution halves time with stride 2, and the halved
    // count must fit the n_ctx position rows: n_ctx=1500 allows at most 3000 frames.
    if (frames <= 0 || frames % 2 != 0 || frames / 2 > n_ctx)
        throw std::invalid_argument("encoder input must have an even number of frames, at most " +
                                    std::to_string(2 * n_ctx));
    const int t1 = frames, t2 = frames / 2;
    // The first convolution has stride 1, so col becomes [frames][n_mels * 3].
    im2col(features, n_mels, frames, 1, t1, ws.col);
    ws.h1.resize(static_cast<std::size_t>(t1) * d);
    conv1.forward(ws.col.data(), t1, ws.h1.data(), Activation::gelu);  // [t1][d]
    // im2col reads channel-major input [c][t], while conv1 produces time-major rows.
    transpose(ws.h1.data(), t1, d, ws.h1t);                            // [d][t1]
    // Stride 2 gives t2 = frames / 2 output rows; ws.col is reused.
    im2col(ws.h1t.data(), d, t1, 2, t2, ws.col);
    std::vector<float>& x = ws.x;
    x.resize(static_cast<std::size_t>(t2) * d);
    conv2.forward(ws.col.data(), t2, x.data(), Activation::gelu);
    // positions holds n_ctx rows, but only the first t2 are added because the count is x.size().
    add_in_place(x.data(), positions.data(), x.size());

    const int dh = d / heads;
    const std::size_t n = x.size();
    ws.normed.resize(n);
    ws.qkv.resize(static_cast<std::size_t>(t2) * 3 * d);
    ws.ctx.resize(n);
    ws.tmp.resize(n);
    float *normed = ws.normed.data(), *qkv = ws.qkv.data(), *ctx = ws.ctx.data(),
          *tmp = ws.tmp.data();
    for (const auto& layer : layers) {
        layer.attn_norm.apply(x.data(), t2, normed);
        layer.qkv.forward(normed, t2, qkv);
        // Each qkv row interleaves q, k and v at offsets 0, d and 2d with stride 3d; every frame
        // attends to every frame, with no mask.
        attention(qkv, 3 * d, qkv + d, qkv + 2 * d, 3 * d, t2, t2, heads, dh, ctx, d);
        layer.attn_out.forward(ctx, t2, tmp);
        // Residual add around attention; x stays the running stream.
        add_in_place(x.data(), tmp, n);

        layer.ffn_norm.apply(x.data(), t2, normed);
        // The feed-forward width comes from the layer's ffn1.
        ws.ffn.resize(static_cast<std::size_t>(t2) * layer.ffn1.out());
        layer.ffn1.forward(normed, t2, ws.ffn.data(), Activation::gelu);
        layer.ffn2.forward(ws.ffn.data(), t2, tmp);
        add_in_place(x.data(), tmp, n);
    }
    out.resize(n);
    // out is [t2][d] after the final norm; x keeps the un-normed stream in the workspace.
    final_norm.apply(x.data(), t2, out.data());
}

void Decoder::fill_cross(DecoderState& state, const float* encoded, int frames) const {
    const int n_layers = static_cast<int>(layers.size()), dh = d / heads, ld = cross_kv.out();
    state.cross.resize(n_layers);
    // Each layer's cache is sized for this window's frames before any head is filled.
    for (auto& cache : state.cross) cache.reset(frames, heads, dh);
    // Frames go through the projection in blocks whose keys and values are still in cache when
    // they are laid out.
    constexpr int kBlock = 4 * CrossCache::kPanel;
    // kv_scratch persists in the state, so later windows reuse its allocation.
    std::vector<float>& kv = state.kv_scratch;
    kv.resize(static_cast<std::size_t>(kBlock) * ld);
    for (int first = 0; first < frames; first += kBlock) {
        const int count = std::min(kBlock, frames - first);
        // Each output row has ld columns: layer li's key starts at li*2*d and its value follows it
        // at li*2*d+d.
        cross_kv.forward(encoded + static_cast<std::size_t>(first) * d, count, kv.data());
        // One task per (layer, head), each laying out frames first..first+count-1 of that head.
        parallel_for(n_layers * heads, true, [&](int task) {
            const int li = task / heads, h = task % heads;
            state.cross[li].fill_head(h, kv.data() + static_cast<std::size_t>(li) * 2 * d, ld,
                                      first, count);
        });
    }
}

void Decoder::start(DecoderState& state, const float* encoded, int frames) const {
    // The state's buffers are reused from the previous window: fresh pages for tens of
    // megabytes would cost more than the products that fill them.
    state.frames = frames;
    state.length = 0;
    const int n_layers = static_cast<int>(layers.size());
    // The keys and values of the window decoded last are kept for the next call on the same
    // encoder output (language detection, the decoding, its fallback temperatures): comparing
    // the output takes a fraction of a millisecond, the projections of every layer tens.
    const std::size_t n = static_cast<std::size_t>(frames) * d;
    // Sizes are compared first so that memcmp reads only within cross_source.
    const bool same = state.cross_source.size() == n &&
                      static_cast<int>(state.cross.size()) == n_layers &&
                      std::memcmp(state.cross_source.data(), encoded, n * sizeof(float)) == 0;
    if (!same) {
        // Cleared before filling, so an exception inside fill_cross leaves no source recorded, and
        // the next call rebuilds instead of trusting a half-filled cache.
        state.cross_source.clear();  // until the new keys and values are complete
        fill_cross(state, encoded, frames);
        state.cross_source.assign(encoded, encoded + n);
    }
    // Leaves one empty row per layer in both caches.
    for (auto* cache : {&state.self_k, &state.self_v}) {
        cache->resize(layers.size());
        for (auto& rows : *cache) {
            rows.resize(1);
            rows[0].clear();  // keeps its capacity
        }
    }
}

void Decoder::forward(DecoderState& state, const std::vector<int>& tokens, int t,
                      std::vector<float>& hidden) const {
    const int rows = state.rows();
    // tokens are row-major [rows][t]: with 5 rows and t=1, exactly 5 tokens are expected.
    if (t <= 0 || static_cast<int>(tokens.size()) != rows * t)
        throw std::invalid_argument("decoder: token count does not match the rows");
    // Positions beyond n_ctx have no row in positions.
    if (state.length + t > n_ctx)
        throw std::invalid_argument("decoder: more than " + std::to_string(n_ctx) + " positions");
    const int m = rows * t, dh = d / heads;
    const std::size_t n = static_cast<std::size_t>(m) * d;
    std::vector<float> x(n);
    for (int i = 0; i < m; ++i) {
        const int token = tokens[i];
        if (token < 0 || token >= vocab)
            throw std::invalid_argument("decoder: token id " + std::to_string(token) +
                                        " out of range");
        float* xi = x.data() + static_cast<std::size_t>(i) * d;
        embeddings.weight_row(token, xi);
        // Token i is step i % t of its row, so with t=3 and length=10, token 4 (row 1, step 1)
        // gets position 11.
        add_in_place(xi, positions.data() + static_cast<std::size_t>(state.length + i % t) * d, d);
    }
    std::vector<float> normed(n), qkv(n * 3), ctx(n), tmp(n), q(n);
    std::vector<float> ffn;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int total = state.length + t;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        const auto& layer = layers[li];
        // Self-attention over the cache plus the new positions, causal.
        layer.self_norm.apply(x.data(), m, normed.data());
        layer.self_qkv.forward(normed.data(), m, qkv.data());
        for (int r = 0; r < rows; ++r) {
            auto& kc = state.self_k[li][r];
            auto& vc = state.self_v[li][r];
            // Grows each row's cache to total positions; the positions already cached keep their
            // values.
            kc.resize(static_cast<std::size_t>(total) * d);
            vc.resize(static_cast<std::size_t>(total) * d);
            for (int i = 0; i < t; ++i) {
                const float* src = qkv.data() + static_cast<std::size_t>(r * t + i) * 3 * d;
                // The key sits at offset d of the qkv row and the value at 2d.
                std::copy_n(src + d, d, kc.data() + static_cast<std::size_t>(state.length + i) * d);
                std::copy_n(src + 2 * d, d,
                            vc.data() + static_cast<std::size_t>(state.length + i) * d);
            }
        }
        // Only the first steps' passes are too short to share between threads.
        const bool parallel = static_cast<long>(m) * total * d > (1L << 14);
        parallel_for(m * heads, parallel, [&](int task) {
            // ri indexes rows*t query rows; r is the cache row and i the step within it.
            const int ri = task / heads, h = task % heads, r = ri / t, i = ri % t;
            const auto& kc = state.self_k[li][r];
            const auto& vc = state.self_v[li][r];
            const float* qi = qkv.data() + static_cast<std::size_t>(ri) * 3 * d;
            float* oi = ctx.data() + static_cast<std::size_t>(ri) * d;
            // With length=10 and i=2, the query sees keys 0..12, which is 13 keys and includes
            // itself.
            const int keys = state.length + i + 1;  // causal: up to this position
            // Keys and values sit at stride d in the caches, with head h starting at column h*dh.
            attend_row(qi + h * dh, kc.data() + h * dh, vc.data() + h * dh, d, keys, dh, scale,
                       attention_scratch(total), oi + h * dh);
        });
        layer.self_out.forward(ctx.data(), m, tmp.data());
        add_in_place(x.data(), tmp.data(), n);

        // Cross-attention to the window's encoder output.
        layer.cross_norm.apply(x.data(), m, normed.data());
        layer.cross_q.forward(normed.data(), m, q.data());
        // All m query rows attend to the one cache shared by every row.
        state.cross[li].attend(q.data(), d, m, scale, ctx.data(), d);
        layer.cross_out.forward(ctx.data(), m, tmp.data());
        add_in_place(x.data(), tmp.data(), n);

        layer.ffn_norm.apply(x.data(), m, normed.data());
        ffn.resize(static_cast<std::size_t>(m) * layer.ffn1.out());
        layer.ffn1.forward(normed.data(), m, ffn.data(), Activation::gelu);
        layer.ffn2.forward(ffn.data(), m, tmp.data());
        add_in_place(x.data(), tmp.data(), n);
    }
    // length advances once, after every layer has appended this call's keys and values.
    state.length = total;
    hidden.resize(n);
    final_norm.apply(x.data(), m, hidden.data());
}

void Decoder::logits(const float* hidden, int rows, std::vector<float>& out) const {
    out.resize(static_cast<std::size_t>(rows) * vocab);
    // The embedding matrix doubles as the output projection, giving one score per vocabulary entry
    // per row.
    embeddings.forward(hidden, rows, out.data());
}

void Decoder::select_rows(DecoderState& state, const std::vector<int>& rows) {
    const int old_rows = state.rows();
    std::vector<int> uses(old_rows, 0);
    for (int r : rows) {
        // All indices are checked before any cache is touched, so a bad index leaves the state
        // unchanged.
        if (r < 0 || r >= old_rows) throw std::out_of_range("decoder: row out of range");
        ++uses[r];
    }
    for (auto* cache : {&state.self_k, &state.self_v}) {
        for (auto& layer : *cache) {
            // left counts how many uses of each old row remain in this layer.
            std::vector<int> left = uses;
            std::vector<std::vector<float>> picked;
            picked.reserve(rows.size());
            for (int r : rows) {
                // The last use of a row takes its buffer; earlier uses copy it. Buffers keep
                // their capacity, so the cache does not reallocate at every step.
                if (--left[r] == 0) {
                    picked.push_back(std::move(layer[r]));
                } else {
                    std::vector<float> copy;
                    // Reserving the source's capacity lets the copy grow later without
                    // reallocating.
                    copy.reserve(layer[r].capacity());
                    copy.assign(layer[r].begin(), layer[r].end());
                    picked.push_back(std::move(copy));
                }
            }
            // Replaces the layer's rows; buffers of rows not listed are freed here.
            layer = std::move(picked);
        }
    }
}

}  // namespace quillora::whisper
