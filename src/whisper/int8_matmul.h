#pragma once
// The int8 matrix product behind int8 linear layers: C[M][N] = A[M][K] * W[N][K]^T with A
// unsigned (a quantized activation shifted by 128) and W signed, exact in int32.
//
// Two ways to hold the weights, chosen once when they are packed:
// - many rows (the encoder, the cross-attention projections of a window): oneDNN's blocked
//   layout, one primitive per distinct M made on first use and kept;
// - few rows (a decoding step, a handful of beams): panels of 64 output columns for our own
//   AVX-512 VNNI loop. Such a product only streams the weights once; oneDNN's fixed cost per
//   call was as large as the product itself. CPUs without VNNI keep oneDNN for these too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "whisper/weight_array.h"

namespace quillora::whisper {

// How an int8 layer is used, which decides how its weights are packed: by a decoding step's few
// rows, or by many rows at once.
enum class RowCount { many, few };

class Int8Matmul {
  public:
    // The deepest row (k) whose int32 sums cannot overflow: a product of k unsigned and signed
    // bytes plus its compensation stays within 49 000 * k. Whisper's deepest is 5120.
    static constexpr int kMaxDepth = 1 << 15;

    // Both constructors throw std::invalid_argument for a depth k above kMaxDepth.
    Int8Matmul(const std::int8_t* weight, int n, int k, RowCount rows = RowCount::many);
    // Weights already packed (by packed() of an equal layer, as a prepared-weights file holds
    // them), used in place while `owner` lives. Throws std::invalid_argument when the sizes do
    // not fit this layer on this CPU, or a compensation is not one that k weights can have.
    Int8Matmul(int n, int k, RowCount rows, const std::int8_t* packed, std::size_t packed_bytes,
               WeightArray<std::int32_t> compensation, std::shared_ptr<const void> owner);
    ~Int8Matmul();
    Int8Matmul(const Int8Matmul&) = delete;
    Int8Matmul& operator=(const Int8Matmul&) = delete;

    // c = a * W^T where a holds q + 128; the caller adds compensation() to undo the shift.
    void run(int m, const std::uint8_t* a, std::int32_t* c) const;
    // The product dequantized: y[r][j] = (c[r][j] + compensation()[j]) * inv_a[r] / w_scale[j]
    // (+ bias[j]), computed as each group of columns is finished. Only for few-row weights.
    void run_dequantized(int m, const std::uint8_t* a, const float* inv_a, const float* w_scale,
                         const float* bias, float* y) const;
    // -128 * sum_k W[n][k] per output column.
    const WeightArray<std::int32_t>& compensation() const { return compensation_; }
    std::size_t bytes() const;
    // Whether the products run in the few-row panels (false: oneDNN).
    bool few_rows() const;
    // The packed weights, exactly as the products read them.
    const std::int8_t* packed() const;
    std::size_t packed_bytes() const;

    // Whether a layer of this use and depth goes into few-row panels on this CPU.
    static bool uses_panels(RowCount rows, int k);
    // What the packed layout depends on besides the weights: the CPU's instruction sets and the
    // oneDNN build. Packed weights made under another signature must not be used.
    static std::string packing_signature();

    // Where a call's results go (defined with the kernels).
    struct Output;

  private:
    struct Impl;
    void pack_panels(const std::int8_t* weight);
    void run_panels(int m, const std::uint8_t* a, const Output& out) const;
    std::unique_ptr<Impl> impl_;
    WeightArray<std::int32_t> compensation_;
};

}  // namespace quillora::whisper
