#pragma once
// The decoder's cross-attention to one window's encoder output. A decoding step has only a few
// query rows (one per beam), so a step's time goes almost entirely to streaming the window's
// keys and values from memory; they are laid out so that one contiguous pass over them serves
// every row at once.
#include <cstddef>
#include <vector>

namespace quillora::whisper {

class CrossCache {
  public:
    // Frames (for keys) or channels (for values) per panel: two 16-float vectors.
    static constexpr int kPanel = 32;
    // Query rows that one pass serves; more rows go in groups of this many.
    static constexpr int kRowGroup = 8;

    // Sizes the cache for a window; fill_head() then writes every element.
    void reset(int frames, int heads, int dh);
    // Head h's keys and values of frames [first, first + count) from rows kv + (t - first) * ld,
    // each the keys of every head then their values. first is a multiple of kPanel, and so is
    // count unless the block ends the window.
    void fill_head(int h, const float* kv, int ld, int first, int count);
    // The whole window at once: kv [frames][2 * heads * dh].
    void fill(const float* kv, int frames, int heads, int dh);
    int frames() const { return frames_; }

    // out[r][h * dh ..] = softmax(q_r,h . k * scale) v for every head h and row r < m, where
    // q_r,h is q[r * ld_q + h * dh ..]. Heads run in parallel.
    void attend(const float* q, int ld_q, int m, float scale, float* out, int ld_out) const;

    // Tests: use the plain loops even where the CPU has the vector kernels.
    static void use_portable_kernels(bool portable);

  private:
    int frames_ = 0, heads_ = 0, dh_ = 0;
    int key_panels_ = 0, value_panels_ = 0;
    // Per head, keys as [frame panel][dh][kPanel] and values as [channel panel][frames][kPanel],
    // zero padded.
    std::vector<float> keys_, values_;

    std::size_t key_head_size() const;
    std::size_t value_head_size() const;
};

}  // namespace quillora::whisper
