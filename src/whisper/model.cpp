/*
 * Loads a model folder into a Model and runs it. load reads the vocabulary and config, resolves
 * the control tokens, loads the weights and cross-checks them, and turns any failure there into
 * ModelDamaged. encode checks a feature block and runs the encoder. detect_language and generate
 * each restart the shared decoder state on an encoder output, feed it a prompt and read the
 * logits. Each call that touches the encoder workspace or the decoder state holds the Impl's work
 * mutex, so one Model runs one such call at a time. generate passes the decoder to the search
 * through a small StepRunner adapter.
 */
#include "whisper/model.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "whisper/decoding.h"
#include "whisper/model_folder.h"
#include "whisper/model_impl.h"
#include "whisper/model_weights.h"

namespace quillora::whisper {

namespace fs = std::filesystem;

// Required tokens throw Error, which load turns into ModelDamaged, and optional ones are -1 when
// absent. <|nospeech|> wins over <|nocaptions|>; with neither, no_speech is -1, which load later
// refuses.
void Model::Impl::find_special_tokens() {
    const Vocabulary& v = *vocabulary;
    auto require = [&](const char* text) {
        auto id = v.find(text);
        if (!id) throw Error(std::string("the vocabulary has no ") + text + " token");
        return *id;
    };
    auto optional = [&](const char* text) { return v.find(text).value_or(-1); };
    special.eot = require("<|endoftext|>");
    special.sot = require("<|startoftranscript|>");
    special.no_timestamps = require("<|notimestamps|>");
    special.translate = optional("<|translate|>");
    special.transcribe = optional("<|transcribe|>");
    special.sot_prev = optional("<|startofprev|>");
    special.sot_lm = optional("<|startoflm|>");
    special.no_speech = v.find("<|nospeech|>").value_or(optional("<|nocaptions|>"));
    // Timestamp tokens are taken to follow <|notimestamps|> directly, and load checks that this id
    // still lies inside the embeddings.
    special.timestamp_begin = special.no_timestamps + 1;
    multilingual = v.contains("");
    // Without a no-speech token the language count is 0; otherwise it is read off the distance
    // between the no-speech and start-of-transcript ids.
    num_languages = special.no_speech >= 0 ? special.no_speech - special.sot - 5 : 0;
}

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;

std::unique_ptr<Model> Model::load(const std::string& model_dir, const ModelOptions& options) {
    // These option checks run before any file is read, so a bad compute type surfaces as a plain
    // Error rather than ModelDamaged.
    if (options.compute_type != "int8" && options.compute_type != "float32")
        throw Error("unknown compute type \"" + options.compute_type + "\" (int8 or float32)");
    const fs::path dir(model_dir);
    if (!fs::is_directory(dir)) throw Error("model folder " + model_dir + " does not exist");
    set_compute_threads(options.threads);
    auto impl = std::make_unique<Impl>();
    impl->compute_type = options.compute_type;
    try {
        // The vocabulary must exist before find_special_tokens runs, and the weights load after
        // it, so the checks below can compare the two.
        impl->vocabulary = std::make_unique<Vocabulary>(read_vocabulary(dir));
        impl->config = read_config(dir);
        impl->find_special_tokens();
        load_weights(dir, options, *impl);
        // The decoder's embedding rows fix the vocabulary size, and every token id check below is
        // made against this count.
        const int vocab = impl->decoder.vocab;
        if (impl->vocabulary->size() != vocab)
            throw Error("the vocabulary has " + std::to_string(impl->vocabulary->size()) +
                        " tokens but model.bin's embeddings have " + std::to_string(vocab) +
                        " rows");
        if (impl->special.timestamp_begin >= vocab)
            throw Error("the vocabulary has no timestamp tokens after <|notimestamps|>");
        // find_special_tokens treats the no-speech token as optional, but a loadable model must
        // have one, because generate reads its probability and num_languages is derived from it.
        if (impl->special.no_speech < 0) throw Error("the vocabulary has no <|nospeech|> token");
        // lang_ids index the logits directly in detect_language, and the suppress lists name
        // tokens of the same vocabulary, so each id must lie in [0, vocab).
        for (const auto* list :
             {&impl->config.suppress_ids, &impl->config.suppress_ids_begin, &impl->config.lang_ids})
            for (int id : *list)
                if (id < 0 || id >= vocab)
                    throw Error("config.json names token id " + std::to_string(id) +
                                ", outside the vocabulary");
    } catch (const ModelDamaged&) {
        // This handler comes first so that a ModelDamaged raised inside passes on unchanged
        // instead of being wrapped again by the Error handler below.
        throw;
    } catch (const Error& e) {
        // Past the checks of the call itself, every refusal is about the folder's files.
        throw ModelDamaged(e.what());
    }
    return std::make_unique<Model>(std::move(impl));
}

void Model::warm_up() const {
    // The silent input is one full window of 2 * n_audio_ctx frames, e.g. 3000 frames for a
    // 1500-position encoder, since the encoder halves the frame count.
    const int frames = 2 * n_audio_ctx();
    const std::vector<float> silence(static_cast<std::size_t>(n_mels()) * frames, 0.0f);
    const EncoderOutput encoded = encode(silence, frames);
    // max_length 8 leaves the search at most 4 new tokens (max_length / 2), which reaches the beam
    // steps while keeping the pass short.
    GenerationOptions g;  // beam search over a step's five rows, as transcription decodes
    g.max_length = 8;
    generate(encoded, {special_tokens().sot}, g);
}

int Model::n_mels() const {
    return impl_->encoder.n_mels;
}
int Model::d_model() const {
    return impl_->encoder.d;
}
int Model::n_audio_ctx() const {
    return impl_->encoder.n_ctx;
}
int Model::n_text_ctx() const {
    return impl_->decoder.n_ctx;
}
bool Model::is_multilingual() const {
    return impl_->multilingual;
}
int Model::num_languages() const {
    return impl_->num_languages;
}
const std::string& Model::compute_type() const {
    return impl_->compute_type;
}
const Vocabulary& Model::vocabulary() const {
    return *impl_->vocabulary;
}
const SpecialTokens& Model::special_tokens() const {
    return impl_->special;
}
const ModelConfig& Model::config() const {
    return impl_->config;
}

EncoderOutput Model::encode(const float* features, int n_mels, int frames) const {
    if (n_mels != impl_->encoder.n_mels)
        throw Error("the model expects " + std::to_string(impl_->encoder.n_mels) +
                    " mel bins, the features have " + std::to_string(n_mels));
    // Frames must be even because the output has frames / 2 positions, and they can be at most
    // twice the encoder's positions; e.g. 3000 frames give 1500 rows.
    if (frames <= 0 || frames % 2 != 0 || frames > 2 * impl_->encoder.n_ctx)
        throw Error("the features must have an even number of frames up to " +
                    std::to_string(2 * impl_->encoder.n_ctx) + ", not " + std::to_string(frames));
    const std::size_t n = static_cast<std::size_t>(n_mels) * frames;
    // Input is checked before the lock is taken, so bad input is refused without waiting on a
    // running call.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(features[i])) throw Error("the features hold NaN or infinite values");
    EncoderOutput out;
    out.frames = frames / 2;
    out.d_model = impl_->encoder.d;
    // Every call on this Model shares the encoder workspace, and the mutex keeps two encodes from
    // writing it at once.
    std::lock_guard lock(impl_->work_mutex);
    impl_->encoder.forward(features, frames, out.data, impl_->encoder_workspace);
    return out;
}

EncoderOutput Model::encode(const std::vector<float>& features, int frames) const {
    // frames <= 0 is caught before the size product is taken; the pointer overload then repeats
    // the shape and finiteness checks.
    if (frames <= 0 || features.size() != static_cast<std::size_t>(frames) * n_mels())
        throw Error("the features do not hold n_mels x frames values");
    return encode(features.data(), n_mels(), frames);
}

namespace {

// Refuses an output from a model of a different width, or one whose data does not hold frames x
// d_model values, before dec.start reads it.
void check_encoded(const EncoderOutput& e, const Decoder& dec) {
    if (e.d_model != dec.d || e.frames <= 0 ||
        e.data.size() != static_cast<std::size_t>(e.frames) * e.d_model)
        throw Error("the encoder output does not match this model");
}

// Adapts the decoder to the search's StepRunner interface. Each step feeds one token per row into
// the shared decoder state and returns one logits row per token, and select_rows passes the
// search's row choice on to the decoder state.
class NetworkRunner : public StepRunner {
  public:
    NetworkRunner(const Decoder& dec, DecoderState& state) : dec_(dec), state_(state) {}
    void step(const std::vector<int>& tokens, std::vector<float>& logits) override {
        dec_.forward(state_, tokens, 1, hidden_);
        dec_.logits(hidden_.data(), static_cast<int>(tokens.size()), logits);
    }
    void select_rows(const std::vector<int>& rows) override { Decoder::select_rows(state_, rows); }

  private:
    const Decoder& dec_;
    DecoderState& state_;
    std::vector<float> hidden_;
};

}  // namespace

std::vector<LanguageProbability> Model::detect_language(const EncoderOutput& encoded) const {
    return detect_language(encoded, {});
}

std::vector<LanguageProbability> Model::detect_language(const EncoderOutput& encoded,
                                                        const std::vector<int>& allowed_ids) const {
    if (!impl_->multilingual) throw Error("an English-only model cannot detect the language");
    if (impl_->config.lang_ids.empty()) throw Error("config.json lists no language ids");
    const Decoder& dec = impl_->decoder;
    check_encoded(encoded, dec);
    std::lock_guard lock(impl_->work_mutex);
    DecoderState& state = impl_->decoder_state;
    // Restarting the state drops whatever an earlier generate or detection left in it, and the
    // lock above keeps another call from doing so midway.
    dec.start(state, encoded.data.data(), encoded.frames);
    std::vector<float> hidden, logits;
    // Only <|startoftranscript|> is fed, and the logits at the next position are the language
    // scores.
    dec.forward(state, {impl_->special.sot}, 1, hidden);
    dec.logits(hidden.data(), 1, logits);
    const auto& all = impl_->config.lang_ids;
    // Allowed ids are checked against config.json's language list, so only language tokens can be
    // scored.
    for (int id : allowed_ids)
        if (std::find(all.begin(), all.end(), id) == all.end())
            throw Error("token " + std::to_string(id) + " is not a language token");
    const auto& ids = allowed_ids.empty() ? all : allowed_ids;
    std::vector<float> lang(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) lang[i] = logits[ids[i]];
    // The softmax runs over the chosen ids alone; e.g. logits 2.0 and 0.0 give about 0.88 and
    // 0.12.
    softmax_rows(lang.data(), 1, static_cast<int>(lang.size()));
    std::vector<LanguageProbability> out;
    for (std::size_t i = 0; i < ids.size(); ++i)
        out.push_back({impl_->vocabulary->token(ids[i]), ids[i], lang[i]});
    // stable_sort keeps the config's order among equal probabilities.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.probability > b.probability; });
    return out;
}

GenerationResult Model::generate(const EncoderOutput& encoded, const std::vector<int>& prompt,
                                 const GenerationOptions& options) const {
    const Decoder& dec = impl_->decoder;
    check_encoded(encoded, dec);
    validate_options(options, dec.vocab);
    const PromptSplit split = split_prompt(prompt, impl_->special, dec.vocab);
    const int start_step = static_cast<int>(split.context.size());
    SearchSetup setup;
    setup.special = &impl_->special;
    setup.config = &impl_->config;
    setup.vocab = dec.vocab;
    setup.start_token = split.start_token;
    setup.prefix = split.prefix;
    // New tokens are capped at half of max_length, at what the prompt leaves of max_length, and at
    // the decoder's free positions. For example, max_length 448 and a 5-token context with n_ctx
    // 448 give min(224, 443, 443) = 224 steps.
    setup.max_steps = std::min(options.max_length / 2, options.max_length - start_step);
    // The decoder has n_text_ctx positions: the context, the start token and the steps after it.
    setup.max_steps = std::min(setup.max_steps, dec.n_ctx - start_step);
    // start_step >= n_ctx also catches a context that fills the decoder by itself.
    if (setup.max_steps <= 0 || start_step >= dec.n_ctx)
        throw Error("the prompt leaves no room to decode within max_length");

    std::lock_guard lock(impl_->work_mutex);
    DecoderState& state = impl_->decoder_state;
    // Every generate restarts the shared state from this encoder output, so no earlier call's
    // tokens carry over.
    dec.start(state, encoded.data.data(), encoded.frames);
    if (!split.context.empty()) {
        std::vector<float> hidden, logits;
        // The whole context goes through in one forward pass of start_step positions, which fills
        // the state before the search's first step.
        dec.forward(state, split.context, start_step, hidden);
        if (options.return_no_speech_prob) {
            // The no-speech probability is read from the hidden row at the start-of-transcript
            // token's position, with the softmax taken over the whole vocabulary.
            dec.logits(hidden.data() + static_cast<std::size_t>(split.sot_index) * dec.d, 1,
                       logits);
            setup.context_no_speech_prob =
                softmax_at(logits.data(), dec.vocab, impl_->special.no_speech);
        }
    }
    // The lock stays held through the search, because the search drives the same decoder state
    // through the runner.
    NetworkRunner runner(dec, state);
    return search(runner, setup, options);
}

}  // namespace quillora::whisper
