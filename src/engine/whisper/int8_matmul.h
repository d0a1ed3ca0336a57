#pragma once
// The int8 matrix product behind int8 linear layers: C[M][N] = A[M][K] * W[N][K]^T with A
// unsigned (a quantized activation shifted by 128) and W signed, exact in int32. The weights are
// packed once into oneDNN's blocked layout (which does not depend on M); one primitive per
// distinct M is made on first use and kept.
#include <cstdint>
#include <memory>
#include <vector>

namespace quillora::whisper {

class Int8Matmul {
  public:
    Int8Matmul(const std::int8_t* weight, int n, int k);
    ~Int8Matmul();
    Int8Matmul(const Int8Matmul&) = delete;
    Int8Matmul& operator=(const Int8Matmul&) = delete;

    // c = a * W^T where a holds q + 128; the caller adds compensation() to undo the shift.
    void run(int m, const std::uint8_t* a, std::int32_t* c) const;
    // -128 * sum_k W[n][k] per output column.
    const std::vector<std::int32_t>& compensation() const { return compensation_; }
    std::size_t bytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::int32_t> compensation_;
};

}  // namespace quillora::whisper
