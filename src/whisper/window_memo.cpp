/*
 * Answers encoder, language and decode requests for 30-second windows from entries kept across
 * transcription passes. entry_for finds or adds the entry whose features match bit for bit and
 * marks it used. encoded runs the model's encoder for an entry at most once per pass. generate and
 * detect_language return a stored answer when the prompt and options, or the allowed ids, match
 * exactly; otherwise they compute, count and store one. begin_pass drops entries no call touched
 * and frees encoder outputs, so only decodes and language rankings outlive a pass.
 */
#include "whisper/window_memo.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "whisper/mel.h"

namespace quillora::whisper {
namespace {

// Hashes the raw bytes of the features; equal hashes are only a first filter before same_bits.
std::size_t hash_of(const std::vector<float>& features) {
    return std::hash<std::string_view>{}(std::string_view(
        reinterpret_cast<const char*>(features.data()), features.size() * sizeof(float)));
}

// Bit for bit: -0.0 and 0.0 (or two NaNs) are not the same input to the encoder's arithmetic.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Compares the listed fields exactly, floats included, so options that differ even slightly decode
// afresh.
bool same_options(const GenerationOptions& a, const GenerationOptions& b) {
    return a.beam_size == b.beam_size && a.patience == b.patience &&
           a.num_hypotheses == b.num_hypotheses && a.length_penalty == b.length_penalty &&
           a.repetition_penalty == b.repetition_penalty &&
           a.no_repeat_ngram_size == b.no_repeat_ngram_size && a.max_length == b.max_length &&
           a.return_scores == b.return_scores &&
           a.return_no_speech_prob == b.return_no_speech_prob &&
           a.max_initial_timestamp_index == b.max_initial_timestamp_index &&
           a.suppress_blank == b.suppress_blank && a.suppress_tokens == b.suppress_tokens &&
           a.sampling_topk == b.sampling_topk && a.sampling_temperature == b.sampling_temperature &&
           a.seed == b.seed;
}

}  // namespace

// The loop calls encode() and then generate() for the same window: encode() only finds the
// window's entry, generate() runs the encoder when the decode is not known.
class WindowMemo::Backend : public WindowBackend {
  public:
    explicit Backend(WindowMemo& memo) : memo_(memo) {}
    // Returns an empty output: the encoder output lives in the entry and is made by generate only
    // when a decode must run.
    EncoderOutput encode(const std::vector<float>& features) override {
        current_ = &memo_.entry_for(features);
        return {};
    }
    GenerationResult generate(const EncoderOutput&, const std::vector<int>& prompt,
                              const GenerationOptions& options) override {
        // encode must have picked the window's entry before generate is called.
        if (!current_) throw Error("a window was decoded before it was encoded");
        return memo_.generate(*current_, prompt, options);
    }

  private:
    WindowMemo& memo_;
    Entry* current_ = nullptr;
};

WindowMemo::WindowMemo(const Model& model) : model_(model) {}

std::unique_ptr<WindowBackend> WindowMemo::backend() {
    return std::make_unique<Backend>(*this);
}

void WindowMemo::begin_pass() {
    // Unused entries go, and the kept ones start the new pass unmarked and without encoder
    // outputs.
    std::erase_if(entries_, [](const auto& e) { return !e->used; });
    for (auto& e : entries_) {
        e->used = false;
        e->encoded.reset();
    }
}

WindowMemo::Entry& WindowMemo::entry_for(const std::vector<float>& features) {
    const std::size_t hash = hash_of(features);
    for (auto& e : entries_)
        if (e->hash == hash && same_bits(e->features, features)) {
            e->used = true;
            return *e;
        }
    // Entries are held through unique_ptr, so references from entry_for stay valid while entries_
    // grows.
    auto e = std::make_unique<Entry>();
    e->hash = hash;
    e->features = features;
    e->used = true;
    entries_.push_back(std::move(e));
    return *entries_.back();
}

const EncoderOutput& WindowMemo::encoded(Entry& entry) {
    // counts_.encodes rises only when the encoder actually runs.
    if (!entry.encoded) {
        entry.encoded = model_.encode(entry.features, kWindowFrames);
        ++counts_.encodes;
    }
    return *entry.encoded;
}

GenerationResult WindowMemo::generate(Entry& entry, const std::vector<int>& prompt,
                                      const GenerationOptions& options) {
    for (const Decode& d : entry.decodes)
        if (d.prompt == prompt && same_options(d.options, options)) {
            ++counts_.reused_decodes;
            return d.result;
        }
    // The encoder runs only for a decode not found above, so a fully reused window costs no
    // encoder pass.
    GenerationResult result = model_.generate(encoded(entry), prompt, options);
    ++counts_.decodes;
    entry.decodes.push_back({prompt, options, result});
    return result;
}

std::vector<LanguageProbability> WindowMemo::detect_language(const std::vector<float>& features,
                                                             const std::vector<int>& allowed_ids) {
    // Shares entries with the backend, so a window decoded in the same pass reuses this entry and
    // its encoder output.
    Entry& entry = entry_for(features);
    for (const auto& [allowed, ranked] : entry.languages)
        if (allowed == allowed_ids) return ranked;
    auto ranked = model_.detect_language(encoded(entry), allowed_ids);
    entry.languages.emplace_back(allowed_ids, ranked);
    return ranked;
}

}  // namespace quillora::whisper
