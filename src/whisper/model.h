#pragma once
// A Whisper model in the CTranslate2 folder format: load, encode 30-second feature windows,
// detect the language, and generate token sequences under the reference library's decoding
// rules (greedy, beam search, sampling, suppression and timestamp rules).
//
// Thread safety: one Model may run one encode/generate at a time; distinct models are
// independent. Matrix products use the thread count given at load (process-wide for OpenMP).
// Errors (missing or damaged files, wrong shapes, bad prompts) throw whisper::Error.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "whisper/transcriber.h"  // whisper::Error

namespace quillora::whisper {

struct ModelOptions {
    std::string compute_type = "int8";  // "int8" or "float32"
    int threads = 0;                    // 0: every core
    // Folder of prepared-weights files: the first load writes one there, later loads map it.
    // Empty: every load converts model.bin.
    std::string prepared_dir{};
    // Receives a line about the prepared file when it is written or rebuilt (and why).
    std::function<void(const std::string&)> log{};
};

// Token strings by id, from vocabulary.json (preferred) or vocabulary.txt.
class Vocabulary {
  public:
    explicit Vocabulary(std::vector<std::string> tokens);
    int size() const { return static_cast<int>(tokens_.size()); }
    const std::string& token(int id) const;  // throws Error for an id out of range
    std::optional<int> find(const std::string& text) const;
    bool contains(const std::string& text) const { return find(text).has_value(); }

  private:
    std::vector<std::string> tokens_;
    std::vector<int> by_text_;  // ids sorted by token text, for lookups
};

// Control tokens, looked up by their text in the vocabulary.
struct SpecialTokens {
    int eot = -1;              // <|endoftext|>
    int sot = -1;              // <|startoftranscript|>
    int translate = -1;        // <|translate|>
    int transcribe = -1;       // <|transcribe|>
    int sot_prev = -1;         // <|startofprev|>
    int sot_lm = -1;           // <|startoflm|>
    int no_speech = -1;        // <|nospeech|> or <|nocaptions|>
    int no_timestamps = -1;    // <|notimestamps|>
    int timestamp_begin = -1;  // <|0.00|> = <|notimestamps|> + 1
};

// config.json values the decoder uses.
struct ModelConfig {
    std::vector<int> suppress_ids;
    std::vector<int> suppress_ids_begin;
    std::vector<int> lang_ids;
    std::vector<std::pair<int, int>> alignment_heads;  // (layer, head)
};

// Encoder output for one window: [frames][d_model] row-major.
struct EncoderOutput {
    int frames = 0;
    int d_model = 0;
    std::vector<float> data;
};

// Option names and defaults follow the reference library's generate().
struct GenerationOptions {
    int beam_size = 5;
    float patience = 1.0f;
    int num_hypotheses = 1;
    float length_penalty = 1.0f;
    float repetition_penalty = 1.0f;
    int no_repeat_ngram_size = 0;
    int max_length = 448;  // prompt included; new tokens are at most max_length / 2
    bool return_scores = false;
    bool return_no_speech_prob = false;
    int max_initial_timestamp_index = 50;
    bool suppress_blank = true;
    std::vector<int> suppress_tokens = {-1};  // -1 stands for config.json's suppress_ids
    int sampling_topk = 1;                    // 0: the whole vocabulary
    float sampling_temperature = 1.0f;
    std::optional<std::uint64_t> seed;  // sampling seed; random when absent
};

struct GenerationResult {
    // Best first; the prompt and the final <|endoftext|> are left out, a forced prefix is kept.
    std::vector<std::vector<int>> sequences_ids;
    std::vector<float> scores;    // filled when return_scores
    float no_speech_prob = 0.0f;  // filled when return_no_speech_prob
};

struct LanguageProbability {
    std::string token;  // "<|en|>"
    int id = -1;
    float probability = 0.0f;
};

class Model {
  public:
    class Impl;
    // model_dir holds model.bin, config.json, vocabulary.json or vocabulary.txt.
    static std::unique_ptr<Model> load(const std::string& model_dir,
                                       const ModelOptions& options = {});
    explicit Model(std::unique_ptr<Impl> impl);
    ~Model();

    int n_mels() const;
    int d_model() const;
    int n_audio_ctx() const;  // encoder positions (1500): frames after the stride-2 conv
    int n_text_ctx() const;   // decoder positions (448)
    bool is_multilingual() const;
    int num_languages() const;
    const std::string& compute_type() const;
    const Vocabulary& vocabulary() const;
    const SpecialTokens& special_tokens() const;
    const ModelConfig& config() const;

    // features: [n_mels][frames] row-major, frames even and at most 2 * n_audio_ctx() (3000).
    EncoderOutput encode(const float* features, int n_mels, int frames) const;
    EncoderOutput encode(const std::vector<float>& features, int frames) const;

    // All languages, most probable first. Throws Error for an English-only model.
    std::vector<LanguageProbability> detect_language(const EncoderOutput& encoded) const;
    // The same among allowed_ids (language token ids) only: their scores alone go through the
    // softmax, so the probabilities sum to 1 over them. Empty: all languages, as above. Throws
    // Error for an id that is not a language token.
    std::vector<LanguageProbability> detect_language(const EncoderOutput& encoded,
                                                     const std::vector<int>& allowed_ids) const;

    // prompt: e.g. [<|startofprev|>, previous text..., sot, language, task, (notimestamps),
    // (forced prefix...)]; it must contain <|startoftranscript|>.
    GenerationResult generate(const EncoderOutput& encoded, const std::vector<int>& prompt,
                              const GenerationOptions& options = {}) const;

    // One encoder pass over a silent window and a short beam search: the first use of every
    // buffer and kernel at a window's sizes, which the first transcription would otherwise pay
    // for. Throws Error.
    void warm_up() const;

    Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::whisper
