#pragma once
// The speech engine's narrow entry: load a Whisper model in the CTranslate2 format, transcribe a
// 16 kHz mono float buffer into lazily decoded segments.
//
// Thread safety: a WhisperModel may be used by one transcription at a time; distinct models are
// independent. Errors are reported as whisper::Error with a describing text.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::whisper {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A model folder whose files do not hold a model this engine can use: their structure, sizes,
// types, shapes, aliases, vocabulary or configuration. Loading again will not help; a fresh copy
// of the files may.
struct ModelDamaged : Error {
    using Error::Error;
};

struct LoadOptions {
    std::string compute_type = "int8";  // "int8" (weights quantized per row at load) or "float32"
    int threads = 0;                    // 0: every core
    // Folder of prepared-weights files (the weights in the kernels' layout, mapped by every
    // load after the first); empty: none, model.bin is converted at every load.
    std::string prepared_dir{};
    // Receives a line when the prepared file is written or rebuilt, saying why.
    std::function<void(const std::string&)> log{};
};

struct TranscribeOptions {
    std::optional<std::string> language;  // absent or empty: detect
    // The languages detection may choose from, when language is not given: one is used without
    // detection, several restrict detection to them. Codes the model does not know are left
    // out; empty (or nothing known left): every language.
    std::vector<std::string> languages;
    std::optional<std::string> initial_prompt;  // absent or empty: none
    bool vad_filter = true;
    int beam_size = 5;
    bool without_timestamps = false;
    bool condition_on_previous_text = true;
    // Seed of the sampling at fallback temperatures; absent: a new random seed, as the reference
    // library does. A fixed seed makes a transcript repeatable.
    std::optional<std::uint64_t> sampling_seed;
    // Silero weights (safetensors) for the voice-activity filter; empty: the file
    // silero_vad_16k.safetensors beside the model when present, else the built-in detector.
    std::string vad_model;
};

struct Segment {
    double start = 0.0;  // seconds
    double end = 0.0;
    std::string text;  // keeps its own leading space
    std::vector<int> tokens;
    double avg_logprob = 0.0;
    double compression_ratio = 0.0;
    double no_speech_prob = 0.0;
    double temperature = 0.0;
};

struct TranscriptionInfo {
    std::string language;
    double language_probability = 0.0;
    double duration = 0.0;            // seconds of input
    double duration_after_vad = 0.0;  // seconds left after the voice-activity filter
};

// Seconds spent so far, for the developer tool.
struct TranscribeTimings {
    double vad_s = 0.0;
    double features_s = 0.0;
    double encode_s = 0.0;    // encoder passes, language detection's included
    double decode_s = 0.0;    // generation, fallbacks included
    long decoded_tokens = 0;  // tokens generated, over every attempt (beams count once)
};

// Produces segments one at a time; decoding happens as next() is called.
class SegmentStream {
  public:
    class Impl;
    explicit SegmentStream(std::unique_ptr<Impl> impl);
    SegmentStream(SegmentStream&&) noexcept;
    SegmentStream& operator=(SegmentStream&&) noexcept;
    ~SegmentStream();
    // The next segment, or nothing at the end. Throws Error on an engine failure.
    std::optional<Segment> next();
    TranscribeTimings timings() const;
    // Seconds of the input (its own timeline, before the speech filter) whose windows are done.
    double done_seconds() const;
    // Once next() has ended before a window that would reach into the input's unstable tail:
    // how many more stable samples (after the speech filter) that window needs; nothing when
    // the input is whole or every window is done.
    std::optional<std::size_t> samples_short() const;

  private:
    std::unique_ptr<Impl> impl_;
};

struct Transcription {
    TranscriptionInfo info;
    SegmentStream segments;
};

class WindowMemo;

class WhisperModel {
  public:
    class Impl;
    // model_dir holds model.bin, config.json, tokenizer.json, vocabulary.*,
    // preprocessor_config.json (optional). Throws Error.
    static std::unique_ptr<WhisperModel> load(const std::string& model_dir,
                                              const LoadOptions& options = {});
    ~WhisperModel();
    // Detects the language (when not given) before returning; segments decode lazily. When no
    // audio is left to decode (empty input, or no speech found) the language is left empty.
    // The model must outlive the returned stream. Throws Error (empty input is not an error:
    // it gives no segments).
    Transcription transcribe(std::vector<float> audio, const TranscribeOptions& options = {});
    // The same, with every window looked up in memo first. stable_samples: the input's samples
    // that will not change (absent: all of them, the input is whole); windows whose features
    // reach past them are left undecoded.
    Transcription transcribe(std::vector<float> audio, const TranscribeOptions& options,
                             WindowMemo& memo, std::optional<std::size_t> stable_samples);
    // A memo for this model's windows.
    std::unique_ptr<WindowMemo> make_memo() const;

    // Pays the first use of the kernels and buffers at a window's sizes, so that the first
    // transcription does not, where that pays: a silent window through the model costs about
    // twice what it saves the first transcription (base: 1.2 s of CPU to save 0.5 s), which is
    // worth it while the user speaks for small models, but on models wider than small one
    // encoder pass takes seconds and the warm-up would hold back the readiness for it; those
    // are left cold. Throws Error.
    void warm_up();

    explicit WhisperModel(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

  private:
    Transcription transcribe(std::vector<float> audio, const TranscribeOptions& options,
                             WindowMemo* memo, std::optional<std::size_t> stable_samples);

    std::unique_ptr<Impl> impl_;
};

// A transcription fed while its audio is still being recorded: each 30-second window is
// transcribed once its audio is in, and finish() gives what transcribe() of the whole recording
// gives, running only the windows whose inputs are new or changed (the log-mel floor and the
// speech chunks depend on the whole input: a window they changed is transcribed again).
// One thread at a time; the model must outlive the stream and the stream its finished segments.
class TranscriptionStream {
  public:
    struct Progress {
        double seconds = 0.0;        // audio appended
        double seconds_ahead = 0.0;  // of it, in windows done ahead
        int encodes = 0;             // encoder passes so far
        int reused_decodes = 0;      // window decodes answered from earlier passes
    };

    TranscriptionStream(WhisperModel& model, TranscribeOptions options);
    ~TranscriptionStream();
    TranscriptionStream(const TranscriptionStream&) = delete;
    TranscriptionStream& operator=(const TranscriptionStream&) = delete;

    // Throws Error on a non-finite sample (nothing of the block is kept then).
    void append(const float* samples, std::size_t n);
    // Does one step of the work that is ready (one window, or one look at the grown input);
    // false when nothing is ready. Throws Error on an engine failure.
    bool advance();
    // The transcription of all the audio appended. Throws Error.
    Transcription finish();
    Progress progress() const;
    const std::vector<float>& audio() const { return audio_; }

  private:
    WhisperModel& model_;
    TranscribeOptions options_;
    std::unique_ptr<WindowMemo> memo_;
    std::vector<float> audio_;
    std::optional<Transcription> pass_;  // the current look ahead, while it has windows
    std::size_t next_pass_at_ = 0;       // settled samples the next look waits for
    std::size_t pass_settled_ = 0;       // settled samples of the current look
    double seconds_ahead_ = 0.0;
};

}  // namespace quillora::whisper
