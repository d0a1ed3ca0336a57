// The decoder's cross-attention kernels against a plain softmax(q k^T) v, for shapes that leave
// partial panels and for more rows than one pass serves, with the vector and the portable loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "whisper/cross_attention.h"

namespace quillora::test {
namespace {

using whisper::CrossCache;

struct Shape {
    int frames, heads, dh, rows;
};

// out[r][h * dh + c] by the definition, in double.
std::vector<double> plain_attention(const std::vector<float>& kv, const std::vector<float>& q,
                                    const Shape& s, double scale) {
    const int d = s.heads * s.dh;
    std::vector<double> out(static_cast<std::size_t>(s.rows) * d, 0.0);
    for (int r = 0; r < s.rows; ++r)
        for (int h = 0; h < s.heads; ++h) {
            std::vector<double> p(s.frames);
            double mx = -1e300, sum = 0.0;
            for (int t = 0; t < s.frames; ++t) {
                double dot = 0.0;
                for (int c = 0; c < s.dh; ++c)
                    dot += double(q[r * d + h * s.dh + c]) * kv[t * 2 * d + h * s.dh + c];
                p[t] = dot * scale;
                mx = std::max(mx, p[t]);
            }
            for (double& x : p) sum += (x = std::exp(x - mx));
            for (int t = 0; t < s.frames; ++t)
                for (int c = 0; c < s.dh; ++c)
                    out[r * d + h * s.dh + c] += p[t] / sum * kv[t * 2 * d + d + h * s.dh + c];
        }
    return out;
}

TEST(CrossAttentionTest, MatchesThePlainDefinition) {
    const Shape shapes[] = {
        {1500, 8, 64, 5},  // a base-sized window with five beams
        {37, 3, 20, 1},    // partial frame and channel panels, one row
        {70, 2, 48, 13},   // more rows than one pass serves
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    for (bool portable : {false, true}) {
        CrossCache::use_portable_kernels(portable);
        for (const Shape& s : shapes) {
            SCOPED_TRACE(::testing::Message() << "frames " << s.frames << " dh " << s.dh << " rows "
                                              << s.rows << " portable " << portable);
            const int d = s.heads * s.dh;
            std::vector<float> kv(static_cast<std::size_t>(s.frames) * 2 * d), q(s.rows * d);
            for (float& x : kv) x = normal(rng);
            for (float& x : q) x = normal(rng);
            CrossCache cache;
            // A bigger window first: the cache must not keep anything of it.
            std::vector<float> bigger(static_cast<std::size_t>(s.frames + 40) * 2 * d, 9.0f);
            cache.fill(bigger.data(), s.frames + 40, s.heads, s.dh);
            cache.fill(kv.data(), s.frames, s.heads, s.dh);
            const double scale = 1.0 / std::sqrt(double(s.dh));
            // The output row stride is wider than the heads: nothing may land in the gap.
            const int ld_out = d + 5;
            std::vector<float> out(static_cast<std::size_t>(s.rows) * ld_out, -7.0f);
            cache.attend(q.data(), d, s.rows, float(scale), out.data(), ld_out);
            const auto want = plain_attention(kv, q, s, scale);
            for (int r = 0; r < s.rows; ++r) {
                for (int i = 0; i < d; ++i) ASSERT_NEAR(out[r * ld_out + i], want[r * d + i], 2e-4);
                for (int i = d; i < ld_out; ++i) ASSERT_EQ(out[r * ld_out + i], -7.0f);
            }
        }
    }
    CrossCache::use_portable_kernels(false);
}

// The decoder lays out a window block by block, from rows wider than one layer's keys and
// values: the result must be the same cache.
TEST(CrossAttentionTest, FillingInBlocksEqualsFillingAtOnce) {
    const Shape s{1500, 8, 64, 5};
    const int d = s.heads * s.dh, ld = 3 * d;  // as if a second layer's columns followed
    std::mt19937 rng(8);
    std::normal_distribution<float> normal;
    std::vector<float> wide(static_cast<std::size_t>(s.frames) * ld), q(s.rows * d);
    for (float& x : wide) x = normal(rng);
    for (float& x : q) x = normal(rng);
    std::vector<float> kv(static_cast<std::size_t>(s.frames) * 2 * d);
    for (int t = 0; t < s.frames; ++t)
        std::copy_n(wide.data() + static_cast<std::size_t>(t) * ld, 2 * d,
                    kv.data() + static_cast<std::size_t>(t) * 2 * d);
    CrossCache whole, blocks;
    whole.fill(kv.data(), s.frames, s.heads, s.dh);
    blocks.reset(s.frames, s.heads, s.dh);
    const int block = 4 * CrossCache::kPanel;
    for (int first = 0; first < s.frames; first += block)
        for (int h = 0; h < s.heads; ++h)
            blocks.fill_head(h, wide.data() + static_cast<std::size_t>(first) * ld, ld, first,
                             std::min(block, s.frames - first));
    std::vector<float> want(static_cast<std::size_t>(s.rows) * d), got(want.size());
    whole.attend(q.data(), d, s.rows, 0.125f, want.data(), d);
    blocks.attend(q.data(), d, s.rows, 0.125f, got.data(), d);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quillora::test
