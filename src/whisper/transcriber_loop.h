#pragma once
// The 30-second window loop of the transcriber: seek through the features, build each window's
// prompt (previous text within the 223-token budget), decode with temperature fallback, skip
// windows judged silent, split the tokens into timed segments at timestamp pairs.
// The model is reached through WindowBackend so the loop's rules can be tested alone.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/transcriber.h"

namespace quillora::whisper {

class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    // features: one window, [n_mels][3000].
    virtual EncoderOutput encode(const std::vector<float>& features) = 0;
    virtual GenerationResult generate(const EncoderOutput& encoded, const std::vector<int>& prompt,
                                      const GenerationOptions& options) = 0;
};

// Decoding defaults of the reference front end.
struct LoopOptions {
    int beam_size = 5;
    int best_of = 5;
    float patience = 1.0f;
    float length_penalty = 1.0f;
    std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    double compression_ratio_threshold = 2.4;
    double log_prob_threshold = -1.0;
    double no_speech_threshold = 0.6;
    bool condition_on_previous_text = true;
    double prompt_reset_on_temperature = 0.5;
    bool without_timestamps = false;
    double max_initial_timestamp = 1.0;  // seconds
    int max_length = 448;
    bool suppress_blank = true;
    std::vector<int> suppress_tokens;  // already expanded
    std::vector<int> initial_prompt_tokens;
    std::optional<std::uint64_t> seed;  // for sampling at temperatures above zero
};

struct LoopTokens {
    SpecialTokens special;
    std::vector<int> sot_sequence;  // sot (, language, task)
};

// Time spent in the loop, for the developer tool.
struct LoopTimings {
    double encode_s = 0.0;
    double decode_s = 0.0;
    long decoded_tokens = 0;
};

class WindowLoop {
  public:
    using Decode = std::function<std::string(const std::vector<int>&)>;
    // first_window: encoder output of frames [0, min(3000, content)) when already computed.
    WindowLoop(WindowBackend& backend, Decode decode, LogMel features, int content_frames,
               LoopTokens tokens, LoopOptions options,
               std::optional<EncoderOutput> first_window = std::nullopt);
    // The next segment (times relative to the features' start), or nothing at the end.
    std::optional<Segment> next();
    // Windows reaching past frame `frames` are left undecoded: next() ends before them. For
    // features whose tail is not final yet.
    void set_frame_limit(int frames) { frame_limit_ = frames; }
    // Where the next window starts, in frames.
    int seek() const { return seek_; }
    // Every window of the content is decoded.
    bool done() const { return seek_ >= content_frames_; }
    const LoopTimings& timings() const { return timings_; }

  private:
    struct Attempt {
        GenerationResult result;
        double avg_logprob = 0.0;
        double temperature = 0.0;
        double compression_ratio = 0.0;
    };
    void decode_window();
    std::vector<int> prompt_for() const;
    Attempt generate_with_fallback(const EncoderOutput& encoded, const std::vector<int>& prompt);

    WindowBackend& backend_;
    Decode decode_;
    LogMel features_;
    int content_frames_;
    LoopTokens tokens_;
    LoopOptions options_;
    std::optional<EncoderOutput> first_window_;
    int seek_ = 0;
    int frame_limit_ = std::numeric_limits<int>::max();
    std::vector<int> all_tokens_;
    size_t prompt_reset_since_ = 0;
    std::vector<Segment> pending_;
    size_t pending_at_ = 0;
    LoopTimings timings_;
};

// len(text) / len(zlib(text)) of the UTF-8 bytes: high for repetitive output.
double compression_ratio(const std::string& text);

}  // namespace quillora::whisper
