#pragma once
// Numeric kernels of the engine: the `gemm` interface of the float32 matrix products (oneDNN
// behind it), linear layers in float32 or int8 (their int8 products in int8_matmul.h), and the
// float32 element-wise pieces (layer norm, GELU, softmax).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "whisper/int8_matmul.h"
#include "whisper/weight_array.h"

namespace quillora::whisper {

// C[M][N] = A[M][K] * op(B), row-major, float32. trans_b: B is stored [N][K] and used
// transposed (the layout of linear weights and of attention keys).
void gemm(int m, int n, int k, const float* a, int lda, const float* b, int ldb, bool trans_b,
          float* c, int ldc, float beta = 0.0f);

// Environment entries the engine's process should start with, those the user has not set
// already: OpenMP threads that sleep when idle after a short spin. Threads spinning for
// milliseconds (the runtime's default) steal the core that a descheduled thread needs on a busy
// machine, and a decode became several times slower. The runtime reads them only at process
// start, so whoever starts the process passes them.
std::vector<std::string> compute_environment();

// Runs body(i) for every i < n: spread over the compute threads when `parallel`, otherwise on
// the calling thread without entering OpenMP at all. Even a region that ends up on one thread
// costs over a microsecond, and a decoding step runs hundreds of small loops.
template <typename Body>
void parallel_for(int n, bool parallel, const Body& body) {
    if (parallel && n > 1) {
#if defined(_OPENMP)
#pragma omp parallel for schedule(static)
#endif
        for (int i = 0; i < n; ++i) body(i);
    } else {
        for (int i = 0; i < n; ++i) body(i);
    }
}

// Sets the number of threads the matrix products and the parallel loops use (0: every core).
void set_compute_threads(int threads);
int compute_threads();

// Per-row symmetric int8 quantization: scale = 127 / max|row| (1 for an all-zero row),
// q = round half to even (row * scale), saturated.
void quantize_row(const float* x, int n, std::int8_t* q, float* scale);

enum class Activation { none, gelu };

// One stored part of a layer, as its kernels read it: a name suffix ("weight", "scale", "bias",
// "compensation", "packed", "rows") and its bytes.
struct WeightPart {
    std::string name;
    const void* data = nullptr;
    std::size_t bytes = 0;
};
// Looks a stored part up by its name suffix: its bytes, valid while the returned owner lives.
// Throws when the part is missing.
using PartLookup = std::function<WeightPart(const std::string& name)>;

// y = x W^T + b for W [out][in]. Weights are float32 or, when quantized, int8 with one scale
// per output row; an int8 layer quantizes its input per row on the fly.
class Linear {
  public:
    Linear() = default;
    // keep_rows: also keep the plain int8 rows for weight_row() (an embedding table).
    Linear(std::vector<float> weight, int out, int in, std::vector<float> bias, bool quantize,
           RowCount use = RowCount::many, bool keep_rows = false);
    // As above from `out` rows of `in` values at `weight`, which the layer does not keep;
    // rows_scratch, when given, has room for the out * in int8 rows made on the way.
    Linear(const float* weight, int out, int in, WeightArray<float> bias, bool quantize,
           RowCount use = RowCount::many, bool keep_rows = false,
           std::int8_t* rows_scratch = nullptr);
    // An int8 layer from rows quantized as quantize_row() does, with their scales.
    Linear(std::vector<std::int8_t> rows, std::vector<float> scales, int out, int in,
           std::vector<float> bias, RowCount use = RowCount::many);
    // The same from rows the layer packs but does not keep.
    Linear(const std::int8_t* rows, WeightArray<float> scales, int out, int in,
           WeightArray<float> bias, RowCount use = RowCount::many);
    // A layer over parts stored earlier by parts() of a layer made with the same arguments,
    // used in place; `owner` keeps their bytes alive. Throws std::invalid_argument when a part
    // is missing or has the wrong size.
    static Linear from_parts(int out, int in, bool quantized, bool with_bias, RowCount use,
                             bool keep_rows, const PartLookup& part,
                             const std::shared_ptr<const void>& owner);
    int out() const { return out_; }
    int in() const { return in_; }
    bool quantized() const { return matmul_ != nullptr; }
    // x [rows][in] -> y [rows][out].
    void forward(const float* x, int rows, float* y, Activation act = Activation::none) const;
    // Row r of the weight as float32 (the dequantized row when quantized): embedding lookup.
    void weight_row(int r, float* out) const;
    std::size_t bytes() const;
    // Everything the layer reads, for storing it.
    std::vector<WeightPart> parts() const;

  private:
    void quantize_from(const float* weight, RowCount use, bool keep_rows, std::int8_t* scratch);
    void pack(std::vector<std::int8_t> q, RowCount use, bool keep_rows);

    int out_ = 0, in_ = 0;
    WeightArray<float> weight_;                 // float32 [out][in], empty when quantized
    std::shared_ptr<const Int8Matmul> matmul_;  // packed int8 weights when quantized
    WeightArray<std::int8_t> weight_q_;         // int8 [out][in], only with keep_rows
    WeightArray<float> weight_scale_;           // [out]
    WeightArray<float> bias_;                   // [out] or empty
};

// A per-thread float buffer of at least n values, reused between calls (attention scores).
float* attention_scratch(std::size_t n);

// One query row of one head against n keys and values (row j at k + j * ld, v + j * ld):
// out[dh] = softmax(q . k_j * scale) weighted sum of v_j. scores: room for n floats.
void attend_row(const float* q, const float* k, const float* v, int ld, int n, int dh, float scale,
                float* scores, float* out);

void layer_norm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y,
                float eps = 1e-5f);
void gelu(float* x, std::size_t n);
// In-place softmax of each row of [rows][n] scaled by scale first.
void softmax_rows(float* x, int rows, int n, float scale = 1.0f);
// float16 bit patterns to float32.
void convert_half(const std::uint16_t* in, float* out, std::size_t n);
// The largest of x[0..n), n >= 1.
float row_max(const float* x, int n);
// Weights for sampling from log-probabilities x at a temperature: w = exp((x - max) / t), and 0
// where x is `disabled`. Returns their sum.
double sampling_weights(const float* x, int n, float temperature, float disabled, float* w);
// log_softmax of one row, in place.
void log_softmax(float* x, int n);
// The k largest entries of log_softmax(x), best first (ties: the lower index first), without
// writing the row: their indices and log-probabilities, equal to what log_softmax gives.
void top_log_probs(const float* x, int n, int k, std::vector<int>& ids, std::vector<float>& values);

}  // namespace quillora::whisper
