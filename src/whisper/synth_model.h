#pragma once
// Writes seeded random Whisper models in the CTranslate2 folder format (model.bin, config.json,
// vocabulary.json, tokenizer.json, preprocessor_config.json) with the real token layout, so
// tests and benchmarks get tiny-, base- or small-shaped models without downloads.
#include <cstdint>
#include <string>
#include <vector>

namespace quillora::whisper {

struct SynthShape {
    int n_mels = 80;
    int d_model = 64;
    int heads = 4;
    int encoder_layers = 2;
    int decoder_layers = 2;
    int ffn = 256;
    int n_audio_ctx = 1500;
    int n_text_ctx = 448;
    bool multilingual = true;  // 51865 tokens (99 languages); false: English-only, 51864
    bool float16 = true;       // storage type of the float variables, as the published repos
    // The 256 byte tokens, the control tokens, one language and 51 timestamps only: models of a
    // few kilobytes (fuzzing seeds).
    bool tiny_vocabulary = false;
    std::uint64_t seed = 1;
};

// "tiny", "base", "small", "medium", "large-v3", "large-v3-turbo" (Whisper's dimensions; the
// vocabulary is always the 99-language one) or "test" (the small default above).
// Throws Error for another name.
SynthShape synth_shape(const std::string& name);

// Creates dir when needed. Throws Error.
void write_synthetic_model(const std::string& dir, const SynthShape& shape);

// Speech-like log-mel features [n_mels][frames] in Whisper's value range, seeded.
std::vector<float> synthetic_features(int n_mels, int frames, std::uint64_t seed);

}  // namespace quillora::whisper
