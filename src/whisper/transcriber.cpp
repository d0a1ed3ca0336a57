/*
 * Loads a Whisper model directory and turns audio into a lazily decoded stream of segments. load
 * builds the Model, reads the Tokenizer from tokenizer.json and precomputes the default suppressed
 * tokens. transcribe validates the input, optionally keeps only the speech found by a voice
 * detector (recording a map back to original times), computes log-mel features, fixes the language
 * and prompt tokens, and hands everything to a SegmentStream. No window is decoded until the
 * caller pulls segments through SegmentStream::next, which drives a WindowLoop over a
 * WindowBackend. A WindowMemo, when given, supplies cached mel and speech data and its own
 * backend. The tokenizer and Model are held by reference, so the WhisperModel must outlive its
 * streams.
 */
#include "whisper/transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/silero_vad.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber_loop.h"
#include "whisper/vad.h"
#include "whisper/window_memo.h"

namespace quillora::whisper {
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Adapts Model to the WindowBackend interface used by WindowLoop; it holds only a reference, so
// the Model must outlive it.
class ModelBackend : public WindowBackend {
  public:
    explicit ModelBackend(const Model& model) : model_(model) {}
    EncoderOutput encode(const std::vector<float>& features) override {
        return model_.encode(features, kWindowFrames);
    }
    GenerationResult generate(const EncoderOutput& encoded, const std::vector<int>& prompt,
                              const GenerationOptions& options) override {
        return model_.generate(encoded, prompt, options);
    }

  private:
    const Model& model_;
};

// Trims ASCII whitespace at both ends; an all-whitespace string becomes empty.
std::string strip(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

// "<|de|>" -> "de".
std::string _language_code(const std::string& token) {
    // "<|de|>" has 6 characters, so substr(2, 2) gives "de"; tokens of 4 characters or fewer are
    // returned unchanged.
    return token.size() > 4 ? token.substr(2, token.size() - 4) : token;
}

// The language token ids of codes, in their order, once each; codes the model does not know
// (a list kept from a model with more languages) are left out.
std::vector<int> _known_language_ids(const Model& model, const std::vector<std::string>& codes) {
    std::vector<int> ids;
    // English-only models return no ids, so transcribe never narrows detection for them.
    if (!model.is_multilingual()) return ids;
    const auto& lang_ids = model.config().lang_ids;
    for (const std::string& code : codes) {
        const auto id = model.vocabulary().find("<|" + code + "|>");
        if (id && std::find(lang_ids.begin(), lang_ids.end(), *id) != lang_ids.end() &&
            std::find(ids.begin(), ids.end(), *id) == ids.end())
            ids.push_back(*id);
    }
    return ids;
}

}  // namespace

class WhisperModel::Impl {
  public:
    std::unique_ptr<Model> model;
    std::unique_ptr<Tokenizer> tokenizer;
    fs::path dir;
    std::vector<int> suppress_tokens;
};

// Owns the backend, the feature buffer and the time map for one transcription, and turns
// WindowLoop output into caller-facing segments.
class SegmentStream::Impl {
  public:
    Impl(std::unique_ptr<WindowBackend> backend, const Tokenizer& tokenizer, LogMel features,
         int content_frames, LoopTokens tokens, LoopOptions options,
         std::optional<EncoderOutput> first_window, std::optional<SpeechTimestampsMap> map,
         TranscribeTimings timings, int frame_limit)
        : backend_(std::move(backend)),
          loop_(
              *backend_,
              [&tokenizer](const std::vector<int>& ids) { return tokenizer.decode(ids); },
              std::move(features), content_frames, std::move(tokens), std::move(options),
              std::move(first_window)),
          map_(std::move(map)),
          timings_(timings),
          frame_limit_(frame_limit) {
        loop_.set_frame_limit(frame_limit);
    }

    std::optional<Segment> next() {
        std::optional<Segment> s = loop_.next();
        // After VAD filtering, times count only the kept audio; the map turns them back into times
        // of the original input, with end mapped using the flag set.
        if (s && map_) {
            s->start = map_->original_time(s->start);
            s->end = map_->original_time(s->end, true);
        }
        return s;
    }
    double done_seconds() const {
        // seek is in feature frames; each frame advances kHopLength samples, so frames times
        // kHopLength divided by kSampleRate gives seconds.
        const double seconds = loop_.seek() * static_cast<double>(kHopLength) / kSampleRate;
        return map_ ? map_->original_time(seconds) : seconds;
    }
    std::optional<std::size_t> samples_short() const {
        if (frame_limit_ == std::numeric_limits<int>::max() || loop_.done()) return std::nullopt;
        // The loop takes a window once frame_limit >= seek + kWindowFrames.
        const int frames = std::max(1, loop_.seek() + kWindowFrames - frame_limit_);
        return static_cast<std::size_t>(frames) * kHopLength;
    }
    TranscribeTimings timings() const {
        // Adds the loop's own encoder and decoder times to those measured before streaming began
        // (VAD, features and any language detection).
        TranscribeTimings t = timings_;
        t.encode_s += loop_.timings().encode_s;
        t.decode_s += loop_.timings().decode_s;
        t.decoded_tokens += loop_.timings().decoded_tokens;
        return t;
    }

  private:
    std::unique_ptr<WindowBackend> backend_;
    WindowLoop loop_;
    std::optional<SpeechTimestampsMap> map_;
    TranscribeTimings timings_;
    int frame_limit_;
};

SegmentStream::SegmentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SegmentStream::SegmentStream(SegmentStream&&) noexcept = default;
SegmentStream& SegmentStream::operator=(SegmentStream&&) noexcept = default;
SegmentStream::~SegmentStream() = default;
std::optional<Segment> SegmentStream::next() {
    // A stream built from nullptr, as transcribe returns when there is not yet a whole window,
    // yields no segments and zero timings.
    return impl_ ? impl_->next() : std::nullopt;
}
TranscribeTimings SegmentStream::timings() const {
    return impl_ ? impl_->timings() : TranscribeTimings{};
}
double SegmentStream::done_seconds() const {
    return impl_ ? impl_->done_seconds() : 0.0;
}
std::optional<std::size_t> SegmentStream::samples_short() const {
    return impl_ ? impl_->samples_short() : std::nullopt;
}

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperModel::~WhisperModel() = default;

std::unique_ptr<WhisperModel> WhisperModel::load(const std::string& model_dir,
                                                 const LoadOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->dir = model_dir;
    // Model::load errors propagate as they are; only tokenizer errors below are turned into
    // ModelDamaged.
    impl->model = Model::load(
        model_dir, {options.compute_type, options.threads, options.prepared_dir, options.log});
    const fs::path tokenizer_path = impl->dir / "tokenizer.json";
    try {
        if (!fs::exists(tokenizer_path)) throw Error("the model folder has no tokenizer.json");
        impl->tokenizer = std::make_unique<Tokenizer>(Tokenizer::load(tokenizer_path.string()));
    } catch (const Error& e) {
        const std::string why = e.what();
        // The message names tokenizer.json exactly once: it is prefixed only when the original
        // text does not already contain it.
        throw ModelDamaged(
            why.find("tokenizer.json") == std::string::npos ? "tokenizer.json: " + why : why);
    }

    // The default suppression: blank symbols plus the control tokens that are never text.
    const SpecialTokens& sp = impl->model->special_tokens();
    std::vector<int> suppress = impl->tokenizer->non_speech_tokens();
    // Control ids below zero are taken as tokens the model lacks and are skipped.
    for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech})
        if (id >= 0) suppress.push_back(id);
    std::sort(suppress.begin(), suppress.end());
    suppress.erase(std::unique(suppress.begin(), suppress.end()), suppress.end());
    const int vocab = impl->model->vocabulary().size();
    // After sorting and removing duplicates, ids beyond the model's vocabulary are removed, since
    // a tokenizer.json may list tokens the model has no row for.
    std::erase_if(suppress, [vocab](int id) { return id >= vocab; });
    impl->suppress_tokens = std::move(suppress);
    return std::make_unique<WhisperModel>(std::move(impl));
}

void WhisperModel::warm_up() {
    // d_model of the small shape: wider models skip the warm-up.
    constexpr int kWidestWarmedUp = 768;
    if (impl_->model->d_model() <= kWidestWarmedUp) impl_->model->warm_up();
}

std::unique_ptr<WindowMemo> WhisperModel::make_memo() const {
    return std::make_unique<WindowMemo>(*impl_->model);
}

Transcription WhisperModel::transcribe(std::vector<float> audio, const TranscribeOptions& options) {
    return transcribe(std::move(audio), options, nullptr, std::nullopt);
}

// Forwards to the pointer form; the memo supplies cached mel and speech data and its own backend.
Transcription WhisperModel::transcribe(std::vector<float> audio, const TranscribeOptions& options,
                                       WindowMemo& memo, std::optional<size_t> stable_samples) {
    return transcribe(std::move(audio), options, &memo, stable_samples);
}

Transcription WhisperModel::transcribe(std::vector<float> audio, const TranscribeOptions& options,
                                       WindowMemo* memo, std::optional<size_t> stable_samples) {
    Impl& m = *impl_;
    const Model& model = *m.model;
    // Invalid input is rejected before any work, and the first non-finite sample is reported by
    // its index.
    if (options.beam_size < 1) throw Error("beam size must be at least 1");
    for (size_t i = 0; i < audio.size(); ++i)
        if (!std::isfinite(audio[i]))
            throw Error("audio sample " + std::to_string(i) + " is not a finite number");

    // Starts with an empty stream; an early return leaves no segments and an empty language.
    Transcription out{{}, SegmentStream(nullptr)};
    TranscribeTimings timings;
    out.info.duration = static_cast<double>(audio.size()) / kSampleRate;
    out.info.duration_after_vad = out.info.duration;

    // Feature frames of the (filtered) input that will not change: a frame reads 200 samples
    // past its centre.
    std::optional<size_t> stable = stable_samples;
    std::optional<SpeechTimestampsMap> map;
    if (options.vad_filter) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string weights = options.vad_model;
        // The weights come from vad_model, else from the Silero file in the model folder. Without
        // either, the built-in detector runs, using the memo's speech cache when there is one.
        if (weights.empty() && fs::exists(m.dir / kSileroWeightsFile))
            weights = (m.dir / kSileroWeightsFile).string();
        std::vector<float> probabilities;
        if (!weights.empty())
            probabilities =
                SileroSpeechDetector::load(weights)->probabilities(audio.data(), audio.size());
        else if (memo)
            probabilities = BuiltinSpeechDetector().probabilities(audio.data(), audio.size(),
                                                                  memo->speech_cache());
        else
            probabilities = BuiltinSpeechDetector().probabilities(audio.data(), audio.size());
        const auto chunks = speech_chunks(probabilities, audio.size(), VadOptions{});
        if (stable) {
            // Moves the stable boundary into filtered time: with chunks [0,100) and [300,500) and
            // stable 400, kept is 100 + 100 = 200 samples.
            size_t kept = 0;
            for (const SpeechChunk& c : chunks)
                if (c.start < *stable) kept += std::min(c.end, *stable) - c.start;
            stable = kept;
        }
        audio = collect_chunks(audio, chunks);
        out.info.duration_after_vad = static_cast<double>(audio.size()) / kSampleRate;
        map.emplace(chunks);
        timings.vad_s = seconds_since(t0);
    }

    auto t0 = std::chrono::steady_clock::now();
    // One hop of padding: the last frame is the partial one and is not content.
    LogMel features =
        memo ? log_mel_spectrogram(audio.data(), audio.size(), model.n_mels(), kHopLength,
                                   memo->mel_cache())
             : log_mel_spectrogram(audio.data(), audio.size(), model.n_mels(), kHopLength);
    const int content_frames = features.frames - 1;
    // Drops the samples: nothing after this point reads audio, only the features.
    audio = {};
    timings.features_s = seconds_since(t0);
    const int frame_limit =
        stable ? static_cast<int>(*stable / kHopLength) - 2 : std::numeric_limits<int>::max();
    // Not one whole window yet: nothing to do ahead, not even the language.
    if (frame_limit < kWindowFrames) return out;

    const SpecialTokens& sp = model.special_tokens();
    std::unique_ptr<WindowBackend> backend;
    if (memo)
        backend = memo->backend();
    else
        backend = std::make_unique<ModelBackend>(model);
    std::optional<EncoderOutput> first_window;
    std::string language;
    double probability = 1.0;
    const std::string requested = options.language.value_or("");
    // Unknown codes in options.languages are dropped, and an empty list leaves detection
    // unrestricted.
    const std::vector<int> allowed = _known_language_ids(model, options.languages);
    if (!model.is_multilingual()) {
        language = "en";  // English-only models know no other language
    } else if (!requested.empty()) {
        // A requested code must be a vocabulary token that is also one of the model's language
        // ids, else an Error is thrown.
        const auto id = model.vocabulary().find("<|" + requested + "|>");
        const auto& lang_ids = model.config().lang_ids;
        if (!id || std::find(lang_ids.begin(), lang_ids.end(), *id) == lang_ids.end())
            throw Error("unknown language code \"" + requested + "\"");
        language = requested;
    } else if (allowed.size() == 1) {
        language = _language_code(model.vocabulary().token(allowed.front()));
    } else if (content_frames <= 0) {
        // Nothing left to decode (empty input, or no speech found): no encoder pass to detect
        // a language nobody will hear; the language stays empty.
        probability = 0.0;
    } else {
        // Detected on the first window, whose encoder output then serves its decoding too.
        t0 = std::chrono::steady_clock::now();
        std::vector<float> window =
            window_features(features, 0, std::min(kWindowFrames, std::max(0, content_frames)));
        std::vector<LanguageProbability> ranked;
        // With a memo, the memo detects the language itself and first_window stays empty;
        // otherwise the encoder output is kept and handed to the loop, so window 0 is not encoded
        // twice.
        if (memo) {
            ranked = memo->detect_language(window, allowed);
        } else {
            first_window = backend->encode(window);
            ranked = model.detect_language(*first_window, allowed);
        }
        timings.encode_s += seconds_since(t0);
        // The first ranked entry is taken as the detected language and its probability.
        if (ranked.empty()) throw Error("language detection gave no result");
        language = _language_code(ranked.front().token);
        probability = ranked.front().probability;
    }
    out.info.language = language;
    out.info.language_probability = probability;

    LoopTokens tokens;
    tokens.special = sp;
    tokens.sot_sequence = {sp.sot};
    // Multilingual models get sot, language, transcribe; English-only models, or a multilingual
    // one with no language, start with sot alone.
    if (model.is_multilingual() && !language.empty()) {
        tokens.sot_sequence.push_back(*model.vocabulary().find("<|" + language + "|>"));
        tokens.sot_sequence.push_back(sp.transcribe);
    }
    LoopOptions loop;
    loop.beam_size = options.beam_size;
    loop.without_timestamps = options.without_timestamps;
    loop.condition_on_previous_text = options.condition_on_previous_text;
    loop.suppress_tokens = m.suppress_tokens;
    // Capped at 448 text positions, or at the model's text context when that is smaller.
    loop.max_length = std::min(448, model.n_text_ctx());
    loop.seed = options.sampling_seed;
    const std::string prompt = strip(options.initial_prompt.value_or(""));
    // The stripped prompt is encoded with one leading space; an empty or all-whitespace prompt
    // adds no tokens.
    if (!prompt.empty()) loop.initial_prompt_tokens = m.tokenizer->encode(" " + prompt);

    // The stream takes ownership of the backend, features, first window and map. Decoding happens
    // only as the caller pulls segments.
    out.segments = SegmentStream(std::make_unique<SegmentStream::Impl>(
        std::move(backend), *m.tokenizer, std::move(features), content_frames, std::move(tokens),
        std::move(loop), std::move(first_window), std::move(map), timings, frame_limit));
    return out;
}

}  // namespace quillora::whisper
