#pragma once
// Voice-activity detection ahead of decoding: per-window speech probabilities (a built-in
// detector without learned weights, or the Silero network), the speech chunks they give, and the
// map from the speech-only timeline back to the original one.
#include <cstddef>
#include <limits>
#include <vector>

namespace quillora::whisper {

inline constexpr int kVadWindow = 512;  // samples per probability (32 ms at 16 kHz)

struct VadOptions {
    float threshold = 0.5f;
    float neg_threshold = -1.0f;  // below 0: max(threshold - 0.15, 0.01)
    int min_speech_duration_ms = 0;
    double max_speech_duration_s = std::numeric_limits<double>::infinity();
    int min_silence_duration_ms = 2000;
    int speech_pad_ms = 400;
};

struct SpeechChunk {
    size_t start = 0;  // samples, end exclusive
    size_t end = 0;
    bool operator==(const SpeechChunk&) const = default;
};

// One speech probability per 512-sample window (ceil(n / 512) windows).
class SpeechDetector {
  public:
    virtual ~SpeechDetector() = default;
    virtual std::vector<float> probabilities(const float* audio, size_t n) const = 0;
};

// The default detector: loudness against the clip's own noise floor, plus how tonal the
// window's spectrum is, so steady noise is not taken for speech.
class BuiltinSpeechDetector : public SpeechDetector {
  public:
    // Each window's loudness and spectral flatness for an earlier input: a later input that
    // begins with the same samples (a recording that grew) reuses its whole windows' measures.
    struct Cache {
        std::vector<float> samples;
        std::vector<double> level, flatness;
    };
    std::vector<float> probabilities(const float* audio, size_t n) const override;
    // The same probabilities, bit for bit.
    std::vector<float> probabilities(const float* audio, size_t n, Cache& cache) const;
};

// Speech chunks from window probabilities (hysteresis between the two thresholds, pauses
// shorter than the minimum silence kept inside a chunk, padding split across short gaps).
std::vector<SpeechChunk> speech_chunks(const std::vector<float>& probabilities, size_t n_samples,
                                       const VadOptions& options);

// The chunks' audio, concatenated.
std::vector<float> collect_chunks(const std::vector<float>& audio,
                                  const std::vector<SpeechChunk>& chunks);

// Maps times in the concatenated speech back to the original audio.
class SpeechTimestampsMap {
  public:
    explicit SpeechTimestampsMap(const std::vector<SpeechChunk>& chunks);
    // Rounded to 10 ms. An end time exactly on a chunk's end stays in that chunk.
    double original_time(double seconds, bool is_end = false) const;

  private:
    std::vector<size_t> chunk_end_sample_;
    std::vector<double> silence_before_;
};

}  // namespace quillora::whisper
