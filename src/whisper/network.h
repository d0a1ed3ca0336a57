#pragma once
// The Whisper network: convolutional front, encoder layers, and the decoder with its
// self-attention cache and per-window cross-attention cache.
#include <vector>

#include "whisper/cross_attention.h"
#include "whisper/kernels.h"
#include "whisper/weight_array.h"

namespace quillora::whisper {

struct Norm {
    WeightArray<float> gamma, beta;
    void apply(const float* x, int rows, float* y) const {
        layer_norm(x, rows, static_cast<int>(gamma.size()), gamma.data(), beta.data(), y);
    }
};

struct EncoderLayer {
    Norm attn_norm;
    Linear qkv, attn_out;  // fused Q;K;V
    Norm ffn_norm;
    Linear ffn1, ffn2;
};

// Temporaries of one encoder pass, kept between windows.
struct EncoderWorkspace {
    std::vector<float> col, h1, h1t, x, normed, qkv, ctx, tmp, ffn;
};

struct Encoder {
    int n_mels = 0, d = 0, heads = 0;
    Linear conv1, conv2;           // float32 always; weights laid out [out][in * 3]
    WeightArray<float> positions;  // [n_ctx][d]
    int n_ctx = 0;
    std::vector<EncoderLayer> layers;
    Norm final_norm;

    // features [n_mels][frames] -> out [frames / 2][d]; ws holds the temporaries between calls.
    void forward(const float* features, int frames, std::vector<float>& out,
                 EncoderWorkspace& ws) const;
};

struct DecoderLayer {
    Norm self_norm;
    Linear self_qkv, self_out;
    Norm cross_norm;
    Linear cross_q, cross_out;
    Norm ffn_norm;
    Linear ffn1, ffn2;
};

// Per-window decoder state: cross-attention keys/values of one encoder output (shared by all
// rows) and each row's self-attention keys/values so far.
struct DecoderState {
    int frames = 0;
    std::vector<CrossCache> cross;    // [layer]
    std::vector<float> cross_source;  // the encoder output `cross` was made from
    std::vector<float> kv_scratch;    // a block of frames' keys and values before their layout
    int length = 0;                   // positions cached per row
    // [layer][row] -> [length][d]
    std::vector<std::vector<std::vector<float>>> self_k, self_v;
    int rows() const { return self_k.empty() ? 0 : static_cast<int>(self_k[0].size()); }
};

struct Decoder {
    int d = 0, heads = 0, vocab = 0, n_ctx = 0;
    Linear embeddings;             // [vocab][d]; also the tied output projection
    WeightArray<float> positions;  // [n_ctx][d]
    std::vector<DecoderLayer> layers;
    // Every layer's cross-attention key and value projection in one, rows [layer][key; value]:
    // the window's frames are quantized once and go through one product.
    Linear cross_kv;
    Norm final_norm;

    // Resets state to one row with the cross-attention cache of encoded [frames][d]: made anew
    // unless the state already holds it for this very output, reusing the state's buffers.
    void start(DecoderState& state, const float* encoded, int frames) const;
    // Feeds t tokens per row (tokens [rows][t]) at positions state.length..; returns the final
    // hidden states [rows][t][d] (after the last layer norm).
    void forward(DecoderState& state, const std::vector<int>& tokens, int t,
                 std::vector<float>& hidden) const;
    // logits [rows][vocab] of hidden [rows][d].
    void logits(const float* hidden, int rows, std::vector<float>& out) const;
    // Keeps the listed rows, in that order (a row may repeat).
    static void select_rows(DecoderState& state, const std::vector<int>& rows);

  private:
    void fill_cross(DecoderState& state, const float* encoded, int frames) const;
};

}  // namespace quillora::whisper
