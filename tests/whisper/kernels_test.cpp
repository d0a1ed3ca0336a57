// The engine's numeric kernels against plain loops: the int8 products in both weight layouts,
// with and without dequantization, and the beam search's top log-probabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "whisper/int8_matmul.h"
#include "whisper/kernels.h"

namespace quillora::test {
namespace {

using whisper::Int8Matmul;

// The kernel reads unsigned activations, a + 128, which maps -127..127 to 1..255. Adding
// compensation()[c] to its int32 result must give exactly the signed dot product. This is checked
// for both RowCount choices.
TEST(Int8Kernel, ProductsAreExactInEveryLayoutAndRowCount) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> value(-127, 127);
    std::uniform_real_distribution<float> real(0.5f, 2.0f);
    // 67 columns: one full group of 64 and a partial one.
    const int n = 67, k = 96;
    std::vector<std::int8_t> w(static_cast<std::size_t>(n) * k);
    for (auto& x : w) x = static_cast<std::int8_t>(value(rng));
    std::vector<float> w_scale(n), bias(n);
    // Weight scales fall in 50..200 and biases in -0.5..1.
    for (int c = 0; c < n; ++c) w_scale[c] = real(rng) * 100.0f, bias[c] = real(rng) - 1.0f;
    for (const auto rows : {whisper::RowCount::many, whisper::RowCount::few}) {
        const Int8Matmul matmul(w.data(), n, k, rows);
        // Row counts below, at and above what one pass of the few-row kernel keeps.
        for (int m : {1, 3, 5, 6, 7, 13, 40}) {
            SCOPED_TRACE(::testing::Message() << "few " << matmul.few_rows() << " m " << m);
            std::vector<std::int8_t> a(static_cast<std::size_t>(m) * k);
            std::vector<std::uint8_t> shifted(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                a[i] = static_cast<std::int8_t>(value(rng));
                shifted[i] = static_cast<std::uint8_t>(a[i] + 128);
            }
            std::vector<std::int32_t> got(static_cast<std::size_t>(m) * n);
            matmul.run(m, shifted.data(), got.data());
            std::vector<std::int32_t> want(got.size());
            for (int r = 0; r < m; ++r)
                for (int c = 0; c < n; ++c) {
                    // The plain sum cannot overflow int: at most 96 * 127 * 127 = 1,548,384 in
                    // magnitude.
                    for (int i = 0; i < k; ++i) want[r * n + c] += a[r * k + i] * w[c * k + i];
                    ASSERT_EQ(got[r * n + c] + matmul.compensation()[c], want[r * n + c]);
                }
            // The dequantized product is checked only for a matmul that reports few_rows(),
            // reusing the exact integer products just verified.
            if (!matmul.few_rows()) continue;
            std::vector<float> inv_a(m);
            for (float& x : inv_a) x = 1.0f / real(rng);
            const float* no_bias = nullptr;
            // Each row count is run once without a bias (null) and once with one.
            for (const float* b : {no_bias, static_cast<const float*>(bias.data())}) {
                // The -9 fill makes any output the kernel failed to write show up as a mismatch.
                std::vector<float> y(static_cast<std::size_t>(m) * n, -9.0f);
                matmul.run_dequantized(m, shifted.data(), inv_a.data(), w_scale.data(), b,
                                       y.data());
                for (int r = 0; r < m; ++r)
                    for (int c = 0; c < n; ++c) {
                        // The plain dequantization's operations, in its order: equal floats.
                        float expect = static_cast<float>(want[r * n + c]) * inv_a[r] / w_scale[c];
                        if (b) expect += b[c];
                        // Exact float equality holds only because the reference repeats the
                        // kernel's operations in the same order.
                        ASSERT_EQ(y[r * n + c], expect) << r << " " << c;
                    }
            }
        }
    }
}

// Ties are broken by the lower index: stable_sort keeps equal log-probabilities in index order,
// and top_log_probs must return ids in that same order.
TEST(RowKernels, TopLogProbsEqualTheSortedLogSoftmax) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> level(-40, 40);
    // k = 10 with n = 7 must return all 7 ids. 51865 is the vocabulary size checked in the engine
    // tests.
    for (int n : {7, 16, 51865}) {
        // Few distinct values, so ties are everywhere; some entries disabled as the
        // decoding's suppression does.
        std::vector<float> row(n);
        // Values lie in -5..5 in steps of 1/8, so there are 81 distinct levels and many repeats in
        // every row.
        for (float& x : row) x = static_cast<float>(level(rng)) / 8.0f;
        // Every fifth entry is set to lowest(), the same disabled marker the sampling test uses.
        for (int i = 0; i < n; i += 5) row[i] = std::numeric_limits<float>::lowest();
        std::vector<float> log_probs = row;
        whisper::log_softmax(log_probs.data(), n);
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return log_probs[a] > log_probs[b]; });
        for (int k : {1, 10}) {
            std::vector<int> ids;
            std::vector<float> values;
            whisper::top_log_probs(row.data(), n, k, ids, values);
            ASSERT_EQ(static_cast<int>(ids.size()), std::min(k, n)) << n;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(ids[i], order[i]) << n << " " << k << " " << i;
                EXPECT_EQ(values[i], log_probs[order[i]]);
            }
        }
    }
}

// Each weight must equal exp((x - max) / t), disabled entries must get exactly 0, and the returned
// total must equal their sum.
TEST(RowKernels, SamplingWeightsFollowTheTemperatureAndLeaveDisabledOut) {
    const float disabled = std::numeric_limits<float>::lowest();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> level(-30.0f, 0.0f);
    std::vector<float> row(1000);
    for (float& x : row) x = level(rng);
    for (int i = 0; i < 1000; i += 7) row[i] = disabled;
    for (float t : {0.2f, 1.0f}) {
        // The -1 fill makes any unwritten entry spoil both the per-entry checks and the sum.
        std::vector<float> w(row.size(), -1.0f);
        const double total = whisper::sampling_weights(row.data(), 1000, t, disabled, w.data());
        // The disabled entries are lowest(), so they cannot affect the maximum while any real
        // value remains.
        const float mx = *std::max_element(row.begin(), row.end());
        double sum = 0.0;
        for (int i = 0; i < 1000; ++i) {
            sum += w[i];
            if (row[i] == disabled) {
                EXPECT_EQ(w[i], 0.0f) << i;
                continue;
            }
            // At t = 0.2, an entry 30 below the maximum gives exp(-150), about 7e-66. The 1e-30
            // absolute term keeps such tiny weights from failing on their relative rounding alone.
            const double want = std::exp((row[i] - mx) / t);
            // float arguments: exp(-150) carries the rounding of -150 (about 1e-5 relative)
            EXPECT_NEAR(w[i], want, 1e-4 * want + 1e-30) << t << " " << i;
        }
        EXPECT_NEAR(total, sum, 1e-5 * sum);
    }
}

}  // namespace
}  // namespace quillora::test
