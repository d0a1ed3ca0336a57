/*
 * Holds the float and int8 building blocks of the network's layers: OpenMP thread setup, float
 * gemm through oneDNN's sgemm, per-row quantization and dequantization, Linear layers, layer norm,
 * softmax, one-row attention, GELU, half-to-float conversion, and the log-probability helpers used
 * in decoding. A Linear holds either float weights or int8 weights packed in an Int8Matmul. Its
 * forward quantizes each input row shifted by 128 and runs the int8 product. The result is
 * dequantized either inside the few-row kernel or afterwards by dequantize_row, and both use the
 * same order of float operations. Temporaries live in per-thread buffers that only grow, one per
 * type and slot, and are reused across calls.
 */
#include "whisper/kernels.h"

#include "whisper/int8_matmul.h"
#include "whisper/model_file.h"  // half_to_float

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <oneapi/dnnl/dnnl.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Hot element-wise loops get versions for AVX-512 and AVX2 (with FMA and F16C), picked at run
// time, so one binary runs everywhere and still uses the wide units where the CPU has them.
#define QUILLORA_VECTOR_CLONES \
    __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))

namespace quillora::whisper {

namespace {

// Turns any status other than success into a runtime_error that carries the numeric oneDNN status.
void check(dnnl_status_t status, const char* what) {
    if (status != dnnl_success)
        throw std::runtime_error(std::string("[whisper] ") + what + " failed (oneDNN status " +
                                 std::to_string(static_cast<int>(status)) + ")");
}

// Zero until set_compute_threads runs; until then compute_threads reports OpenMP's own maximum.
int g_threads = 0;

// A per-thread buffer that only grows: the big temporaries of every layer would otherwise be
// fresh pages (zeroed by the kernel) on each call.
template <typename T, int Slot>
T* scratch(std::size_t n) {
    // One buffer per thread and per (T, Slot) instance, so forward can hold its slots 1 to 4 at
    // once. A larger request to the same slot may reallocate, so an earlier pointer from that slot
    // must not be used after it.
    thread_local std::vector<T> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

// y = (acc + comp) / a_scale / w_scale + bias, in the reference library's order of operations
// (comp undoes the +128 shift of the unsigned activations).
QUILLORA_VECTOR_CLONES
void dequantize_row(const std::int32_t* acc, const std::int32_t* comp, int n, float inv_a,
                    const float* w_scale, const float* bias, float* y) {
    // Same order as the few-row kernel's finish (int32 sum, to float, times inv_a, divided by
    // w_scale), so both paths give equal floats. Example: acc + comp = 2540, inv_a = 0.01, w_scale
    // = 127 gives 0.2.
    for (int j = 0; j < n; ++j) y[j] = static_cast<float>(acc[j] + comp[j]) * inv_a / w_scale[j];
    if (bias)
        for (int j = 0; j < n; ++j) y[j] += bias[j];
}

}  // namespace

// Float slot 0 is attention's own; forward uses float slots 2 and 4, so the buffers never overlap.
float* attention_scratch(std::size_t n) {
    return scratch<float, 0>(n);
}

// Only returns settings for the caller to apply and sets nothing itself. When the user already set
// OMP_WAIT_POLICY the list is empty, and GOMP_SPINCOUNT is added only together with the passive
// policy.
std::vector<std::string> compute_environment() {
    std::vector<std::string> env;
    if (!std::getenv("OMP_WAIT_POLICY")) {
        env.push_back("OMP_WAIT_POLICY=PASSIVE");
        // Still, a thread spins for some tens of microseconds before it sleeps: a decoding
        // step's parallel loops come closer together than that, and waking a sleeping thread
        // costs about 25 us each time. Unbounded spinning was what hurt on a busy machine.
        if (!std::getenv("GOMP_SPINCOUNT")) env.push_back("GOMP_SPINCOUNT=3000");
    }
    return env;
}

void set_compute_threads(int threads) {
    // Zero or a negative count means every hardware thread. hardware_concurrency may report 0, and
    // the max with 1 keeps the count at least one.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    g_threads = threads;
    omp_set_num_threads(threads);
}

int compute_threads() {
    return g_threads > 0 ? g_threads : omp_get_max_threads();
}

void gemm(int m, int n, int k, const float* a, int lda, const float* b, int ldb, bool trans_b,
          float* c, int ldc, float beta) {
    // An empty output returns before oneDNN is called. A depth k of 0 still reaches sgemm. The
    // call is row-major: C = A * op(B) scaled by 1, plus beta times the old C.
    if (m == 0 || n == 0) return;
    check(dnnl_sgemm('N', trans_b ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc),
          "float32 gemm");
}

namespace {

// The largest of x[0..n) (of |x| with Magnitude), n >= 1. Compilers leave a float max
// reduction scalar (it is not associative for NaN and signed zeros), so it is spelled with
// 16-lane vectors; inlined into each vector clone, those become that clone's widest registers.
using Floats16 = float __attribute__((vector_size(64)));

template <bool Magnitude>
inline float largest(const float* x, int n) {
    const auto value = [](float v) { return Magnitude ? std::fabs(v) : v; };
    int i = 0;
    // Seeded from x[0], which is why n must be at least 1.
    float best = value(x[0]);
    if (n >= 16) {
        Floats16 acc;
        std::memcpy(&acc, x, sizeof acc);
        if (Magnitude) acc = acc < 0.0f ? -acc : acc;
        // Whole 16-float blocks only. The rest goes to the scalar loop below; for n = 40 the
        // vectors cover 0..31 and the scalar loop covers 32..39.
        for (i = 16; i + 16 <= n; i += 16) {
            Floats16 v;
            std::memcpy(&v, x + i, sizeof v);
            if (Magnitude) v = v < 0.0f ? -v : v;
            // A lane-wise select rather than std::max, so the comparison stays a vector operation.
            acc = v > acc ? v : acc;
        }
        // Folds the 16 lanes into best. Lane 0 already holds x[0], so counting it twice changes
        // nothing.
        for (int j = 0; j < 16; ++j) best = acc[j] > best ? acc[j] : best;
    }
    for (; i < n; ++i) best = value(x[i]) > best ? value(x[i]) : best;
    return best;
}

}  // namespace

QUILLORA_VECTOR_CLONES
float row_max(const float* x, int n) {
    return largest<false>(x, n);
}

// The per-row scale of the int8 scheme: 127 over the row's largest magnitude (1 for a zero row).
static inline float row_quant_scale(const float* x, int n) {
    // An empty or all-zero row gets scale 1, so every q is 0 and nothing divides by zero. Example:
    // a largest magnitude of 2.54 gives s = 50.
    const float amax = n > 0 ? largest<true>(x, n) : 0.0f;
    return amax == 0.0f ? 1.0f : 127.0f / amax;
}

// The activation quantization with the result shifted by 128 for an unsigned-by-signed product.
QUILLORA_VECTOR_CLONES
void quantize_row_shifted(const float* x, int n, std::uint8_t* q, float* scale) {
    const float s = row_quant_scale(x, n);
    for (int i = 0; i < n; ++i) {
        // With s = 50, x = 1.0 gives 50, stored as 178, and x = -2.54 gives -127, stored as 1.
        // Only the clamp can produce -128.
        const float v = std::min(127.0f, std::max(-128.0f, std::nearbyint(x[i] * s)));
        q[i] = static_cast<std::uint8_t>(static_cast<int>(v) + 128);
    }
    *scale = s;
}

QUILLORA_VECTOR_CLONES
void quantize_row(const float* x, int n, std::int8_t* q, float* scale) {
    const float s = row_quant_scale(x, n);
    for (int i = 0; i < n; ++i) {
        // nearbyint rounds half to even under the default rounding mode.
        const float v = std::min(127.0f, std::max(-128.0f, std::nearbyint(x[i] * s)));
        // Weights stay signed, unlike activations, which fits VNNI's unsigned-by-signed operand
        // order.
        q[i] = static_cast<std::int8_t>(v);
    }
    *scale = s;
}

Linear::Linear(std::vector<float> weight, int out, int in, std::vector<float> bias, bool quantize,
               RowCount use, bool keep_rows)
    : out_(out), in_(in), bias_(std::move(bias)) {
    if (static_cast<std::size_t>(out) * in != weight.size())
        throw std::invalid_argument("Linear: weight size does not match its shape");
    if (!bias_.empty() && static_cast<int>(bias_.size()) != out)
        throw std::invalid_argument("Linear: bias size does not match its shape");
    if (!quantize) {
        weight_ = std::move(weight);
        return;
    }
    // No caller scratch here, so quantize_from writes into a temporary unless keep_rows asks for
    // the rows to stay.
    quantize_from(weight.data(), use, keep_rows, nullptr);
}

// Reads out * in floats from the pointer without any size check; the caller must supply them. The
// float path copies them into an owned array.
Linear::Linear(const float* weight, int out, int in, WeightArray<float> bias, bool quantize,
               RowCount use, bool keep_rows, std::int8_t* rows_scratch)
    : out_(out), in_(in), bias_(std::move(bias)) {
    if (!bias_.empty() && static_cast<int>(bias_.size()) != out)
        throw std::invalid_argument("Linear: bias size does not match its shape");
    if (!quantize) {
        const std::size_t n = static_cast<std::size_t>(out) * in;
        float* w = nullptr;
        weight_ = WeightArray<float>::uninitialized(n, w);
        std::copy_n(weight, n, w);
        return;
    }
    quantize_from(weight, use, keep_rows, rows_scratch);
}

// q is the kept row array, the caller's scratch (which must hold out * in bytes), or a temporary
// freed on return. Int8Matmul's constructor repacks the rows into its own block or panels, so only
// kept rows outlive this call.
void Linear::quantize_from(const float* weight, RowCount use, bool keep_rows,
                           std::int8_t* scratch) {
    const std::size_t n = static_cast<std::size_t>(out_) * in_;
    float* scales = nullptr;
    weight_scale_ = WeightArray<float>::uninitialized(out_, scales);
    std::int8_t* q = nullptr;
    std::unique_ptr<std::int8_t[]> temporary;
    if (keep_rows) {
        weight_q_ = WeightArray<std::int8_t>::uninitialized(n, q);
    } else if (scratch) {
        q = scratch;
    } else {
        temporary.reset(new std::int8_t[n]);  // packed below, then dropped
        q = temporary.get();
    }
    const int in = in_;
#pragma omp parallel for schedule(static)
    // Each output row gets its own scale in scales[r]; rows are independent, so the loop splits
    // across threads.
    for (int r = 0; r < out_; ++r)
        quantize_row(weight + static_cast<std::size_t>(r) * in, in,
                     q + static_cast<std::size_t>(r) * in, &scales[r]);
    matmul_ = std::make_shared<Int8Matmul>(q, out_, in_, use);
}

Linear::Linear(std::vector<std::int8_t> rows, std::vector<float> scales, int out, int in,
               std::vector<float> bias, RowCount use)
    : out_(out), in_(in), weight_scale_(std::move(scales)), bias_(std::move(bias)) {
    if (static_cast<std::size_t>(out) * in != rows.size() ||
        weight_scale_.size() != static_cast<std::size_t>(out))
        throw std::invalid_argument("Linear: weight size does not match its shape");
    if (!bias_.empty() && static_cast<int>(bias_.size()) != out)
        throw std::invalid_argument("Linear: bias size does not match its shape");
    // keep_rows is false, so the int8 rows are dropped once they are packed.
    pack(std::move(rows), use, false);
}

Linear::Linear(const std::int8_t* rows, WeightArray<float> scales, int out, int in,
               WeightArray<float> bias, RowCount use)
    : out_(out), in_(in), weight_scale_(std::move(scales)), bias_(std::move(bias)) {
    if (weight_scale_.size() != static_cast<std::size_t>(out))
        throw std::invalid_argument("Linear: scales do not match its shape");
    if (!bias_.empty() && static_cast<int>(bias_.size()) != out)
        throw std::invalid_argument("Linear: bias size does not match its shape");
    // Packs directly from the caller's rows, which are not kept, so weight_row on this layer
    // throws.
    matmul_ = std::make_shared<Int8Matmul>(rows, out_, in_, use);
}

void Linear::pack(std::vector<std::int8_t> q, RowCount use, bool keep_rows) {
    matmul_ = std::make_shared<Int8Matmul>(q.data(), out_, in_, use);
    // The rows move in only after packing has read q.data().
    if (keep_rows) weight_q_ = std::move(q);  // row lookups (the embedding table)
}

Linear Linear::from_parts(int out, int in, bool quantized, bool with_bias, RowCount use,
                          bool keep_rows, const PartLookup& part,
                          const std::shared_ptr<const void>& owner) {
    // Every fixed-size part must match its expected byte count or the load fails. The packed part
    // is not checked here, because its size depends on the CPU, and Int8Matmul's constructor
    // checks it against this layer.
    const auto sized = [&](const char* name, std::size_t bytes) {
        const WeightPart p = part(name);
        if (p.bytes != bytes)
            throw std::invalid_argument(std::string("stored layer part \"") + name + "\" has " +
                                        std::to_string(p.bytes) + " bytes, not " +
                                        std::to_string(bytes));
        return p.data;
    };
    const std::size_t n = static_cast<std::size_t>(out) * in;
    Linear l;
    l.out_ = out;
    l.in_ = in;
    if (with_bias)
        l.bias_ =
            WeightArray<float>(static_cast<const float*>(sized("bias", out * 4ul)), out, owner);
    if (!quantized) {
        l.weight_ = WeightArray<float>(static_cast<const float*>(sized("weight", n * 4)), n, owner);
        return l;
    }
    l.weight_scale_ =
        WeightArray<float>(static_cast<const float*>(sized("scale", out * 4ul)), out, owner);
    WeightArray<std::int32_t> comp(
        static_cast<const std::int32_t*>(sized("compensation", out * 4ul)), out, owner);
    const WeightPart packed = part("packed");
    l.matmul_ =
        std::make_shared<Int8Matmul>(out, in, use, static_cast<const std::int8_t*>(packed.data),
                                     packed.bytes, std::move(comp), owner);
    if (keep_rows)
        l.weight_q_ =
            WeightArray<std::int8_t>(static_cast<const std::int8_t*>(sized("rows", n)), n, owner);
    return l;
}

// Part names and order mirror from_parts (bias, then weight or scale, compensation, packed, rows),
// so a layer saved through parts() loads back through from_parts.
std::vector<WeightPart> Linear::parts() const {
    std::vector<WeightPart> out;
    if (!bias_.empty()) out.push_back({"bias", bias_.data(), bias_.bytes()});
    if (!quantized()) {
        out.push_back({"weight", weight_.data(), weight_.bytes()});
        return out;
    }
    out.push_back({"scale", weight_scale_.data(), weight_scale_.bytes()});
    out.push_back(
        {"compensation", matmul_->compensation().data(), matmul_->compensation().bytes()});
    out.push_back({"packed", matmul_->packed(), matmul_->packed_bytes()});
    if (!weight_q_.empty()) out.push_back({"rows", weight_q_.data(), weight_q_.bytes()});
    return out;
}

void Linear::forward(const float* x, int rows, float* y, Activation act) const {
    if (rows == 0) return;
    const std::size_t total = static_cast<std::size_t>(rows) * out_;
    if (!quantized()) {
        // W is stored [out][in], so trans_b gives y = x * W^T.
        gemm(rows, out_, in_, x, in_, weight_.data(), in_, true, y, out_);
        if (!bias_.empty() || act != Activation::none) {
            // Threads only above 65536 output values. Example: 4 rows of 51865 outputs are 207460
            // values and run in parallel, while one row of 512 runs inline.
            parallel_for(rows, total > 65536, [&](int r) {
                float* yr = y + static_cast<std::size_t>(r) * out_;
                if (!bias_.empty())
                    for (int j = 0; j < out_; ++j) yr[j] += bias_[j];
                if (act == Activation::gelu) gelu(yr, out_);
            });
        }
        return;
    }
    // Slots 1 to 4 give xq, xs, acc and inv separate buffers, all alive in the same call.
    std::uint8_t* xq = scratch<std::uint8_t, 1>(static_cast<std::size_t>(rows) * in_);
    float* xs = scratch<float, 2>(rows);
    // Quantizing is cheap per row, so more than 16 rows are needed before it is shared between
    // threads.
    parallel_for(rows, rows > 16, [&](int r) {
        quantize_row_shifted(x + static_cast<std::size_t>(r) * in_, in_,
                             xq + static_cast<std::size_t>(r) * in_, &xs[r]);
    });
    if (matmul_->few_rows()) {
        float* inv = scratch<float, 4>(rows);
        // Computed exactly as the oneDNN path's 1.0f / xs[r], so both paths dequantize with the
        // same factor.
        for (int r = 0; r < rows; ++r) inv[r] = 1.0f / xs[r];
        // Bias and dequantization happen inside the kernel as each column group is finished; only
        // GELU is applied afterwards.
        matmul_->run_dequantized(rows, xq, inv, weight_scale_.data(),
                                 bias_.empty() ? nullptr : bias_.data(), y);
        if (act == Activation::gelu)
            parallel_for(rows, total > 65536,
                         [&](int r) { gelu(y + static_cast<std::size_t>(r) * out_, out_); });
        return;
    }
    std::int32_t* acc = scratch<std::int32_t, 3>(total);
    // oneDNN path: raw int32 sums first, then each row is dequantized with the compensation that
    // undoes the +128 shift.
    matmul_->run(rows, xq, acc);
    const std::int32_t* comp = matmul_->compensation().data();
    parallel_for(rows, total > 65536, [&](int r) {
        float* yr = y + static_cast<std::size_t>(r) * out_;
        dequantize_row(acc + static_cast<std::size_t>(r) * out_, comp, out_, 1.0f / xs[r],
                       weight_scale_.data(), bias_.empty() ? nullptr : bias_.data(), yr);
        if (act == Activation::gelu) gelu(yr, out_);
    });
}

void Linear::weight_row(int r, float* out) const {
    if (r < 0 || r >= out_) throw std::out_of_range("Linear: row out of range");
    const std::size_t off = static_cast<std::size_t>(r) * in_;
    if (!quantized()) {
        std::copy_n(weight_.data() + off, in_, out);
        return;
    }
    // Quantized rows can be rebuilt only when they were kept at load time. Example: q = 50 with a
    // scale of 25 gives 2.0.
    if (weight_q_.empty()) throw std::logic_error("Linear: rows of this layer were not kept");
    const float inv = 1.0f / weight_scale_[r];
    for (int i = 0; i < in_; ++i) out[i] = static_cast<float>(weight_q_[off + i]) * inv;
}

std::size_t Linear::bytes() const {
    // weight_q_ counts one byte per entry, and the matmul adds its packed bytes plus its
    // compensation.
    return weight_.size() * sizeof(float) + weight_q_.size() + weight_scale_.size() * 4 +
           bias_.size() * 4 + (matmul_ ? matmul_->bytes() : 0);
}

namespace {

// exp with about 2 ulp error, written without calls or branches so it vectorises (the
// rounding goes through an integer conversion: floor() would block vectorisation).
inline float fast_exp(float x) {
    // The clamp keeps n + 127 a normal exponent: 88.376 rounds n to 127, giving 254, and -87.337
    // rounds it to -126, giving 1.
    x = std::min(88.3762626647949f, std::max(-87.3365478515625f, x));
    // Rounds half away from zero through truncation. Example: x = 1.0 gives 1.4427 + 0.5, which
    // truncates to n = 1.
    const float n = static_cast<float>(
        static_cast<std::int32_t>(x * 1.44269504088896341f + (x >= 0.0f ? 0.5f : -0.5f)));
    // r = x - n * ln 2, with ln 2 taken as a coarse part plus a small correction so the
    // subtraction loses little precision. For x = 1.0, r is about 0.307.
    float r = x - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^n is made by writing n + 127 into the float's exponent bits, then multiplied by the
    // polynomial for e^r.
    return p * std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
}

// erf to about 1.5e-7 absolute (Abramowitz and Stegun 7.1.26).
inline float fast_erf(float x) {
    // The formula holds for |x|, and copysign restores the sign at the end, since erf is odd.
    const float ax = std::fabs(x);
    const float t = 1.0f / (1.0f + 0.3275911f * ax);
    float y = 1.061405429f;
    y = y * t - 1.453152027f;
    y = y * t + 1.421413741f;
    y = y * t - 0.284496736f;
    y = y * t + 0.254829592f;
    y = 1.0f - y * t * fast_exp(-ax * ax);
    return std::copysign(y, x);
}

}  // namespace

namespace {

// Row kernels are separate functions because the bodies of OpenMP loops are outlined and
// would not get the vector versions.
QUILLORA_VECTOR_CLONES
void layer_norm_row(const float* xr, int n, const float* gamma, const float* beta, float* yr,
                    float eps) {
    // Two passes: the mean first, then the variance around it, divided by n (population variance).
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) sum += xr[i];
    const float mean = sum / n;
    float var = 0.0f;
#pragma omp simd reduction(+ : var)
    for (int i = 0; i < n; ++i) var += (xr[i] - mean) * (xr[i] - mean);
    const float inv = 1.0f / std::sqrt(var / n + eps);
    for (int i = 0; i < n; ++i) yr[i] = (xr[i] - mean) * inv * gamma[i] + beta[i];
}

QUILLORA_VECTOR_CLONES
void softmax_row(float* xr, int n, float scale) {
    // Subtracting the row maximum makes the largest exponent 0, so nothing overflows. scale
    // multiplies the shifted value, which for a positive scale equals the softmax of the scaled
    // row.
    const float mx = largest<false>(xr, n);
    for (int i = 0; i < n; ++i) xr[i] = fast_exp((xr[i] - mx) * scale);
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) sum += xr[i];
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i) xr[i] *= inv;
}

}  // namespace

void layer_norm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y,
                float eps) {
    parallel_for(rows, rows > 64, [&](int r) {
        layer_norm_row(x + static_cast<std::size_t>(r) * n, n, gamma, beta,
                       y + static_cast<std::size_t>(r) * n, eps);
    });
}

// scores must hold n floats. Keys and values share the row stride ld, and out receives dh values.
QUILLORA_VECTOR_CLONES
void attend_row(const float* q, const float* k, const float* v, int ld, int n, int dh, float scale,
                float* scores, float* out) {
    for (int j = 0; j < n; ++j) {
        const float* kj = k + static_cast<std::size_t>(j) * ld;
        float s = 0.0f;
#pragma omp simd reduction(+ : s)
        for (int e = 0; e < dh; ++e) s += q[e] * kj[e];
        scores[j] = s;
    }
    softmax_row(scores, n, scale);
    // Zeroed first because the loop below only accumulates into out.
    for (int e = 0; e < dh; ++e) out[e] = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float* vj = v + static_cast<std::size_t>(j) * ld;
        const float p = scores[j];
        for (int e = 0; e < dh; ++e) out[e] += p * vj[e];
    }
}

QUILLORA_VECTOR_CLONES
void gelu(float* x, std::size_t n) {
    constexpr float inv_sqrt2 = 0.70710678118654752f;
    // The erf form 0.5 x (1 + erf(x / sqrt 2)), not the tanh approximation.
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + fast_erf(x[i] * inv_sqrt2));
}

void softmax_rows(float* x, int rows, int n, float scale) {
    parallel_for(rows, rows > 64,
                 [&](int r) { softmax_row(x + static_cast<std::size_t>(r) * n, n, scale); });
}

#if defined(__clang__) && __clang_major__ < 15
// clang before 15 (Debian 12's, which the fuzz build uses) has no _Float16 on x86-64.
void convert_half(const std::uint16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;  // copied: model.bin's values need not be aligned
        std::memcpy(&h, in + i, sizeof h);
        out[i] = half_to_float(h);
    }
}
#else
QUILLORA_VECTOR_CLONES
void convert_half(const std::uint16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Copied with memcpy for the same reason as the fallback: the input halves need not be
        // aligned.
        _Float16 h;
        std::memcpy(&h, in + i, sizeof h);
        out[i] = static_cast<float>(h);
    }
}
#endif

namespace {

// log(sum(exp(x))) of one row; log_softmax and top_log_probs share it so both subtract the very
// same value.
inline float row_log_sum_exp(const float* x, int n) {
    const float mx = largest<false>(x, n);
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int i = 0; i < n; ++i) sum += fast_exp(x[i] - mx);
    // Example: x = {0, 0} gives mx = 0, sum = 2, and a result of log 2, about 0.693.
    return mx + std::log(sum);
}

// The k best (index, value) pairs offered so far, best first; among equal values the one
// offered first (the lower index) comes first.
class BestK {
  public:
    BestK(int k, std::vector<int>& ids, std::vector<float>& values)
        : k_(k), ids_(ids), values_(values) {
        // Clears the caller's vectors, so they can be reused from call to call. BestK keeps
        // references to them, so they must outlive it.
        ids_.clear();
        values_.clear();
    }
    // Values at or below this one cannot enter.
    float threshold() const {
        // Negative infinity until k entries are held, then the k-th best value.
        return static_cast<int>(ids_.size()) < k_ ? -std::numeric_limits<float>::infinity()
                                                  : values_.back();
    }
    void offer(int id, float v) {
        // An equal value is rejected, so the lower index keeps its place; a NaN fails the test and
        // is never offered.
        if (!(v > threshold())) return;
        // upper_bound under greater puts v after the values equal to it. Example: with {0.5, 0.3,
        // 0.3} and k = 4, a new 0.3 goes to position 3.
        const auto pos = std::upper_bound(values_.begin(), values_.end(), v, std::greater<>());
        const auto at = pos - values_.begin();
        values_.insert(pos, v);
        ids_.insert(ids_.begin() + at, id);
        // At most one entry beyond k exists at a time, and only the last one is dropped.
        if (static_cast<int>(ids_.size()) > k_) {
            ids_.pop_back();
            values_.pop_back();
        }
    }

  private:
    int k_;
    std::vector<int>& ids_;
    std::vector<float>& values_;
};

#if defined(__x86_64__)
// Sixteen entries are compared with the k-th best at once; the rare ones above it are offered.
__attribute__((target("avx512f"))) int scan_avx512(const float* x, int n, float lse, BestK& best) {
    const __m512 shift = _mm512_set1_ps(lse);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_sub_ps(_mm512_loadu_ps(x + i), shift);
        // The threshold is read again for each block, so it rises as better entries arrive. A lane
        // that passes against a stale threshold is still checked again by offer.
        __mmask16 above = _mm512_cmp_ps_mask(v, _mm512_set1_ps(best.threshold()), _CMP_GT_OQ);
        while (above) {
            // Lanes are taken lowest first, so ids are offered in increasing order and the tie
            // rule holds. The return value is where the scalar tail resumes.
            const int j = __builtin_ctz(above);
            best.offer(i + j, x[i + j] - lse);
            above &= above - 1;
        }
    }
    return i;
}
#endif

}  // namespace

QUILLORA_VECTOR_CLONES
double sampling_weights(const float* x, int n, float temperature, float disabled, float* w) {
    if (n <= 0) return 0.0;
    const float mx = largest<false>(x, n);
    const float inv_t = 1.0f / temperature;
    // Three simple loops rather than one with a branch, so each of them vectorises.
    for (int i = 0; i < n; ++i) w[i] = fast_exp((x[i] - mx) * inv_t);
    // The disabled entries are zeroed only after the exponentials. The maximum is still taken over
    // every entry, disabled ones included.
    for (int i = 0; i < n; ++i) w[i] = x[i] == disabled ? 0.0f : w[i];
    float total = 0.0f;
#pragma omp simd reduction(+ : total)
    for (int i = 0; i < n; ++i) total += w[i];
    return total;
}

QUILLORA_VECTOR_CLONES
void log_softmax(float* x, int n) {
    // The same log-sum-exp as top_log_probs, so both give identical log probabilities.
    const float lse = row_log_sum_exp(x, n);
    for (int i = 0; i < n; ++i) x[i] -= lse;
}

QUILLORA_VECTOR_CLONES
static float log_sum_exp_row(const float* x, int n) {
    return row_log_sum_exp(x, n);
}

void top_log_probs(const float* x, int n, int k, std::vector<int>& ids,
                   std::vector<float>& values) {
    // Made before the early return, so ids and values end up empty when n or k is not positive.
    BestK best(k, ids, values);
    if (n <= 0 || k <= 0) return;
    const float lse = log_sum_exp_row(x, n);
    int i = 0;
#if defined(__x86_64__)
    // The CPU check runs once and is cached for every later call.
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512) i = scan_avx512(x, n, lse, best);
#endif
    // Scalar tail after the AVX-512 blocks, or the whole row when that path is absent.
    for (; i < n; ++i) best.offer(i, x[i] - lse);
}

}  // namespace quillora::whisper
