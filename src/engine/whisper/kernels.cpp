/*
 * Provides the CPU math kernels used by the model: float and int8 matrix products through oneDNN,
 * per-row symmetric int8 quantization, a linear layer stored either as float or as int8 rows with
 * per-row scales, layer norm, exact GELU and softmax. A quantized Linear quantizes its weights
 * once at construction and quantizes each input row on every forward call. The thread count set
 * through set_compute_threads is kept in a file-level value and also given to OpenMP, whose
 * parallel loops here switch on only above size thresholds.
 */
#include "engine/whisper/kernels.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include <oneapi/dnnl/dnnl.h>

namespace quillora::whisper {

namespace {

// Turns any non-success status into a runtime_error naming the operation and the numeric status.
void check(dnnl_status_t status, const char* what) {
    if (status != dnnl_success)
        throw std::runtime_error(std::string("[whisper] ") + what + " failed (oneDNN status " +
                                 std::to_string(static_cast<int>(status)) + ")");
}

// Stays 0 until set_compute_threads runs; until then compute_threads reports OpenMP's maximum.
int g_threads = 0;

}  // namespace

void set_compute_threads(int threads) {
    // A non-positive request means all hardware threads, at least 1 because hardware_concurrency
    // may report 0.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    g_threads = threads;
    omp_set_num_threads(threads);
}

int compute_threads() {
    return g_threads > 0 ? g_threads : omp_get_max_threads();
}

// Row-major C = A*B, or A*B^T when trans_b is set, plus beta*C, with alpha fixed at 1; an empty m
// or n leaves c untouched.
void gemm(int m, int n, int k, const float* a, int lda, const float* b, int ldb, bool trans_b,
          float* c, int ldc, float beta) {
    if (m == 0 || n == 0) return;
    check(dnnl_sgemm('N', trans_b ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc),
          "float32 gemm");
}

void gemm_s8(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c) {
    if (m == 0 || n == 0) return;
    // With the 'F' offset mode, oneDNN reads one C offset through this pointer.
    const std::int32_t zero = 0;  // a fixed offset needs a real value, never a null pointer
    check(dnnl_gemm_s8s8s32('N', 'T', 'F', m, n, k, 1.0f, a, k, 0, b, k, 0, 0.0f, c, n, &zero),
          "int8 gemm");
}

// Symmetric scale s = 127/max|x|, so q = round(x*s) and x is recovered as q/s; for amax 2.0, s =
// 63.5 and x = 1.0 gives 63.5, which rounds to 64. An all-zero row uses s = 1 and yields all zeros
// without dividing by zero.
void quantize_row(const float* x, int n, std::int8_t* q, float* scale) {
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
    const float s = amax == 0.0f ? 1.0f : 127.0f / amax;
    for (int i = 0; i < n; ++i) {
        // nearbyint rounds half to even under the default rounding mode.
        float v = std::nearbyint(x[i] * s);
        v = std::min(127.0f, std::max(-128.0f, v));
        q[i] = static_cast<std::int8_t>(v);
    }
    *scale = s;
}

Linear::Linear(std::vector<float> weight, int out, int in, std::vector<float> bias, bool quantize)
    : out_(out), in_(in), bias_(std::move(bias)) {
    if (static_cast<std::size_t>(out) * in != weight.size())
        throw std::invalid_argument("Linear: weight size does not match its shape");
    if (!bias_.empty() && static_cast<int>(bias_.size()) != out)
        throw std::invalid_argument("Linear: bias size does not match its shape");
    // Only one form of the weight is kept: float rows here, or int8 rows with scales below, in
    // which case the float copy is discarded.
    if (!quantize) {
        weight_ = std::move(weight);
        return;
    }
    weight_q_.resize(weight.size());
    weight_scale_.resize(out);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < out; ++r)
        quantize_row(weight.data() + static_cast<std::size_t>(r) * in, in,
                     weight_q_.data() + static_cast<std::size_t>(r) * in, &weight_scale_[r]);
}

void Linear::forward(const float* x, int rows, float* y, Activation act) const {
    if (rows == 0) return;
    const std::size_t total = static_cast<std::size_t>(rows) * out_;
    if (!quantized()) {
        gemm(rows, out_, in_, x, in_, weight_.data(), in_, true, y, out_);
        if (!bias_.empty() || act != Activation::none) {
#pragma omp parallel for schedule(static) if (total > 65536)
            for (int r = 0; r < rows; ++r) {
                float* yr = y + static_cast<std::size_t>(r) * out_;
                if (!bias_.empty())
                    for (int j = 0; j < out_; ++j) yr[j] += bias_[j];
                if (act == Activation::gelu) gelu(yr, out_);
            }
        }
        return;
    }
    // Each input row gets its own scale, so acc approximates x*xs times w*ws; dividing by both
    // scales undoes that, e.g. acc 80 with xs 2 and ws 4 gives 10.
    std::vector<std::int8_t> xq(static_cast<std::size_t>(rows) * in_);
    std::vector<float> xs(rows);
#pragma omp parallel for schedule(static) if (rows > 16)
    for (int r = 0; r < rows; ++r)
        quantize_row(x + static_cast<std::size_t>(r) * in_, in_,
                     xq.data() + static_cast<std::size_t>(r) * in_, &xs[r]);
    std::vector<std::int32_t> acc(total);
    gemm_s8(rows, out_, in_, xq.data(), weight_q_.data(), acc.data());
#pragma omp parallel for schedule(static) if (total > 65536)
    for (int r = 0; r < rows; ++r) {
        const float inv_a = 1.0f / xs[r];
        const std::int32_t* ar = acc.data() + static_cast<std::size_t>(r) * out_;
        float* yr = y + static_cast<std::size_t>(r) * out_;
        for (int j = 0; j < out_; ++j) {
            float v = static_cast<float>(ar[j]) * inv_a / weight_scale_[j];
            if (!bias_.empty()) v += bias_[j];
            yr[j] = v;
        }
        if (act == Activation::gelu) gelu(yr, out_);
    }
}

// Returns the exact float row, or the dequantized row q/scale, so quantized layers give an
// approximation of the original.
void Linear::weight_row(int r, float* out) const {
    if (r < 0 || r >= out_) throw std::out_of_range("Linear: row out of range");
    const std::size_t off = static_cast<std::size_t>(r) * in_;
    if (!quantized()) {
        std::copy_n(weight_.data() + off, in_, out);
        return;
    }
    const float inv = 1.0f / weight_scale_[r];
    for (int i = 0; i < in_; ++i) out[i] = static_cast<float>(weight_q_[off + i]) * inv;
}

std::size_t Linear::bytes() const {
    return weight_.size() * sizeof(float) + weight_q_.size() + weight_scale_.size() * 4 +
           bias_.size() * 4;
}

// Uses the population variance (divided by n), accumulated in double; x and y may be one buffer
// because each element is read before it is written.
void layer_norm(const float* x, int rows, int n, const float* gamma, const float* beta, float* y,
                float eps) {
#pragma omp parallel for schedule(static) if (rows > 64)
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + static_cast<std::size_t>(r) * n;
        float* yr = y + static_cast<std::size_t>(r) * n;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += xr[i];
        const float mean = static_cast<float>(sum / n);
        double var = 0.0;
        for (int i = 0; i < n; ++i) {
            const float d = xr[i] - mean;
            var += d * d;
        }
        const float inv = 1.0f / std::sqrt(static_cast<float>(var / n) + eps);
        for (int i = 0; i < n; ++i) yr[i] = (xr[i] - mean) * inv * gamma[i] + beta[i];
    }
}

void gelu(float* x, std::size_t n) {
    constexpr float inv_sqrt2 = 0.70710678118654752f;
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * inv_sqrt2));
}

// Subtracting the row maximum keeps the largest exponent at 1 and avoids overflow; n must be at
// least 1 for max_element.
void softmax_rows(float* x, int rows, int n) {
#pragma omp parallel for schedule(static) if (rows > 64)
    for (int r = 0; r < rows; ++r) {
        float* xr = x + static_cast<std::size_t>(r) * n;
        const float mx = *std::max_element(xr, xr + n);
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) {
            xr[i] = std::exp(xr[i] - mx);
            sum += xr[i];
        }
        const float inv = 1.0f / sum;
        for (int i = 0; i < n; ++i) xr[i] *= inv;
    }
}

// Subtracts log-sum-exp computed with the maximum shifted out; for {0, 0} both entries become -log
// 2, about -0.693.
void log_softmax(float* x, int n) {
    const float mx = *std::max_element(x, x + n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - mx));
    const float lse = mx + static_cast<float>(std::log(sum));
    for (int i = 0; i < n; ++i) x[i] -= lse;
}

}  // namespace quillora::whisper
