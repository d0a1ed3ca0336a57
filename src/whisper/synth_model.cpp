/*
 * Generates a complete Whisper model directory with random weights: model.bin through
 * write_model_file, plus config.json, vocabulary.json, preprocessor_config.json and a byte-level
 * tokenizer.json. synth_shape turns a preset name into a SynthShape, write_synthetic_model
 * validates it and emits the tensors through Writer, and synthetic_features makes a speech-like
 * feature matrix to feed such a model. Writer draws every value from one mt19937_64 seeded by the
 * shape, so a seed reproduces the same weights only while tensors are written in the same order.
 * The token ids written to config.json and tokenizer.json are computed from the vocabulary's
 * layout, so they must change together.
 */
#include "whisper/synth_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "whisper/model_file.h"
#include "whisper/transcriber.h"

namespace quillora::whisper {

namespace {

namespace fs = std::filesystem;

// 99 language codes in the order their tokens follow <|startoftranscript|>; kNumLanguages must
// equal this count.
const char* const kLanguages[] = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
constexpr int kNumLanguages = 99;
// Timestamp tokens after <|0.00|> in the tiny vocabulary: 51 in all, 0.00 through 1.00 in steps of
// 0.02.
constexpr int kTinyTimestamps = 50;

// GPT-2's byte-to-character table: printable bytes keep their code point, the rest move
// to 256 and up.
std::vector<std::string> byte_tokens() {
    // 94 bytes from '!' to '~', 12 from 0xA1 to 0xAC and 82 from 0xAE to 0xFF: 188 bytes keep
    // their own code point.
    std::vector<int> printable;
    for (int b = '!'; b <= '~'; ++b) printable.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) printable.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) printable.push_back(b);
    std::vector<int> code(256, -1);
    for (int b : printable) code[b] = b;
    int next = 256;
    // The remaining 68 bytes take 256 upwards in byte order; the space byte 0x20, the 33rd of
    // them, gets 288.
    for (int b = 0; b < 256; ++b)
        if (code[b] < 0) code[b] = next++;
    // Code points never exceed 323 here, so one or two UTF-8 bytes suffice; 256 becomes 0xC4 0x80.
    auto utf8 = [](int cp) {
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return s;
    };
    // Kept bytes first, then the remapped ones, 256 entries in all; the small ids in config.json's
    // suppress list index into this order.
    std::vector<std::string> out;
    for (int b : printable) out.push_back(utf8(code[b]));
    for (int b = 0; b < 256; ++b)
        if (code[b] >= 256) out.push_back(utf8(code[b]));
    return out;
}

std::vector<std::string> vocabulary(bool multilingual, bool tiny) {
    std::vector<std::string> v = byte_tokens();
    char buf[32];
    // Non-tiny vocabularies are padded with placeholder names to 50256 entries, so the special
    // tokens start at id 50256, or 50257 when multilingual.
    while (!tiny && v.size() < 50256) {
        std::snprintf(buf, sizeof buf, "[unused%05zu]", v.size());
        v.push_back(buf);
    }
    // This token shifts every later id up by one.
    if (multilingual) v.push_back("");  // the real multilingual vocabulary's empty token
    v.push_back("<|endoftext|>");
    v.push_back("<|startoftranscript|>");
    // A non-tiny English vocabulary still carries all 99 language tokens; only the tiny one keeps
    // a single language.
    for (int i = 0; i < (tiny ? 1 : kNumLanguages); ++i)
        v.push_back(std::string("<|") + kLanguages[i] + "|>");
    v.push_back("<|translate|>");
    v.push_back("<|transcribe|>");
    v.push_back("<|startoflm|>");
    v.push_back("<|startofprev|>");
    v.push_back(multilingual ? "<|nospeech|>" : "<|nocaptions|>");
    v.push_back("<|notimestamps|>");
    // Inclusive bound: 1501 timestamps from 0.00 to 30.00, so a non-tiny multilingual vocabulary
    // totals 50257 + 2 + 99 + 6 + 1501 = 51865 tokens.
    for (int i = 0; i <= (tiny ? kTinyTimestamps : 1500); ++i) {
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        v.push_back(buf);
    }
    return v;
}

// Collects tensors and scalars into the ModelFile, storing floats as float16 or float32 per the
// shape; every random draw advances the one shared generator.
class Writer {
  public:
    Writer(ModelFile& file, const SynthShape& shape)
        : f_(file), float16_(shape.float16), rng_(shape.seed) {}

    // dims are not checked against values.size(); a variable already stored under the same name is
    // replaced.
    void tensor(const std::string& name, std::vector<std::int64_t> dims,
                const std::vector<float>& values) {
        Variable v;
        v.dims = std::move(dims);
        v.dtype = float16_ ? DType::float16 : DType::float32;
        v.bytes.resize(values.size() * dtype_size(v.dtype));
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (float16_) {
                const std::uint16_t h = float_to_half(values[i]);
                std::memcpy(v.bytes.data() + 2 * i, &h, 2);
            } else {
                std::memcpy(v.bytes.data() + 4 * i, &values[i], 4);
            }
        }
        f_.variables[name] = std::move(v);
    }
    std::vector<float> random(std::size_t n, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> out(n);
        for (auto& x : out) x = dist(rng_);
        return out;
    }
    // Weight stddev 1 / sqrt(in) keeps each output's variance near its inputs'; biases get stddev
    // 0.05. Entries in [zero_bias_from, zero_bias_to) are zeroed; the default -1, -1 zeroes none.
    void linear(const std::string& scope, int out, int in, bool bias = true,
                int zero_bias_from = -1, int zero_bias_to = -1) {
        tensor(
            scope + "/weight", {out, in},
            random(static_cast<std::size_t>(out) * in, 1.0f / std::sqrt(static_cast<float>(in))));
        if (!bias) return;
        auto b = random(out, 0.05f);
        for (int i = std::max(zero_bias_from, 0); i < zero_bias_to; ++i)
            b[i] = 0.0f;  // no key bias
        tensor(scope + "/bias", {out}, b);
    }
    void norm(const std::string& scope, int d) {
        // Gamma centred on 1 and beta on 0 with small spread, so each norm stays close to plain
        // normalisation.
        tensor(scope + "/gamma", {d}, random(d, 0.1f, 1.0f));
        tensor(scope + "/beta", {d}, random(d, 0.05f));
    }
    template <typename T>
    void scalar(const std::string& name, DType type, T value) {
        // No dims and the raw bytes of T in host order; the caller passes the DType that matches
        // T.
        Variable v;
        v.dtype = type;
        v.bytes.resize(sizeof(T));
        std::memcpy(v.bytes.data(), &value, sizeof(T));
        f_.variables[name] = std::move(v);
    }

  private:
    ModelFile& f_;
    bool float16_;
    std::mt19937_64 rng_;
};

// Whisper's encoder positions: sin over the first half of the channels, cos over the second.
std::vector<float> sinusoids(int length, int channels) {
    std::vector<float> out(static_cast<std::size_t>(length) * channels);
    const int half = channels / 2;
    // Channel i of each half uses frequency exp(-increment * i), falling geometrically from 1 at i
    // = 0 to 1/10000 at i = half - 1. At t = 0 the sin half is all 0 and the cos half all 1.
    const double increment = std::log(10000.0) / (half - 1);
    for (int t = 0; t < length; ++t)
        for (int i = 0; i < half; ++i) {
            const double angle = t * std::exp(-increment * i);
            out[static_cast<std::size_t>(t) * channels + i] = static_cast<float>(std::sin(angle));
            out[static_cast<std::size_t>(t) * channels + half + i] =
                static_cast<float>(std::cos(angle));
        }
    return out;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Checks the stream after writing, so a failed open and a failed write both throw.
    if (!out) throw Error("cannot write " + path.string());
}

}  // namespace

SynthShape synth_shape(const std::string& name) {
    SynthShape s;
    // "test" returns SynthShape's defaults untouched.
    if (name == "test") return s;
    if (name == "tiny") {
        s.d_model = 384, s.heads = 6, s.encoder_layers = s.decoder_layers = 4, s.ffn = 1536;
    } else if (name == "base") {
        s.d_model = 512, s.heads = 8, s.encoder_layers = s.decoder_layers = 6, s.ffn = 2048;
    } else if (name == "small") {
        s.d_model = 768, s.heads = 12, s.encoder_layers = s.decoder_layers = 12, s.ffn = 3072;
    } else if (name == "medium") {
        s.d_model = 1024, s.heads = 16, s.encoder_layers = s.decoder_layers = 24, s.ffn = 4096;
    } else if (name == "large-v3") {
        // Both large presets also use 128 mel bins; turbo differs only in having 4 decoder layers.
        s.d_model = 1280, s.heads = 20, s.encoder_layers = s.decoder_layers = 32, s.ffn = 5120;
        s.n_mels = 128;
    } else if (name == "large-v3-turbo") {
        s.d_model = 1280, s.heads = 20, s.encoder_layers = 32, s.decoder_layers = 4, s.ffn = 5120;
        s.n_mels = 128;
    } else {
        throw Error("unknown model shape \"" + name +
                    "\" (test, tiny, base, small, medium, large-v3, large-v3-turbo)");
    }
    return s;
}

void write_synthetic_model(const std::string& dir_name, const SynthShape& s) {
    // d_model must divide evenly by heads for the per-head split and be even for the sin and cos
    // halves of the position table.
    if (s.d_model <= 0 || s.heads <= 0 || s.d_model % s.heads != 0 || s.d_model % 2 != 0 ||
        s.encoder_layers <= 0 || s.decoder_layers <= 0 || s.ffn <= 0 || s.n_mels <= 0 ||
        s.n_audio_ctx <= 0 || s.n_text_ctx <= 0)
        throw Error("invalid synthetic model shape");
    const fs::path dir(dir_name);
    // Files of the same names already in the directory are overwritten.
    fs::create_directories(dir);
    const auto vocab = vocabulary(s.multilingual, s.tiny_vocabulary);
    const int languages = s.tiny_vocabulary ? 1 : kNumLanguages;
    // V, the full vocabulary size, is the row count of the embedding that also serves as the
    // output projection.
    const int V = static_cast<int>(vocab.size()), d = s.d_model;

    ModelFile file;
    file.spec_name = "WhisperSpec";
    file.spec_revision = 3;
    // The order of the Writer calls below fixes which random values each tensor receives for a
    // given seed.
    Writer w(file, s);
    w.scalar<std::int16_t>("encoder/num_heads", DType::int16, static_cast<std::int16_t>(s.heads));
    w.scalar<std::int16_t>("decoder/num_heads", DType::int16, static_cast<std::int16_t>(s.heads));
    w.scalar<std::int8_t>("decoder/pre_norm", DType::int8, 1);
    w.scalar<std::int8_t>("decoder/activation", DType::int8, 3);
    w.scalar<std::int16_t>("decoder/alignment_layer", DType::int16, -1);
    w.scalar<std::int16_t>("decoder/alignment_heads", DType::int16, 1);
    for (const char* flag : {"scale_embeddings", "alibi", "alibi_use_positive_positions",
                             "scale_alibi", "start_from_zero_embedding"})
        w.scalar<std::int8_t>(std::string("decoder/") + flag, DType::int8, 0);

    w.tensor(
        "encoder/conv1/weight", {d, s.n_mels, 3},
        w.random(static_cast<std::size_t>(d) * s.n_mels * 3, 1.0f / std::sqrt(3.0f * s.n_mels)));
    w.tensor("encoder/conv1/bias", {d}, w.random(d, 0.05f));
    w.tensor("encoder/conv2/weight", {d, d, 3},
             w.random(static_cast<std::size_t>(d) * d * 3, 1.0f / std::sqrt(3.0f * d)));
    w.tensor("encoder/conv2/bias", {d}, w.random(d, 0.05f));
    w.tensor("encoder/position_encodings/encodings", {s.n_audio_ctx, d},
             sinusoids(s.n_audio_ctx, d));
    for (int i = 0; i < s.encoder_layers; ++i) {
        const std::string p = "encoder/layer_" + std::to_string(i);
        w.norm(p + "/self_attention/layer_norm", d);
        // Fused query, key and value projection of 3d rows; rows d to 2d - 1, the key part, get
        // zero bias.
        w.linear(p + "/self_attention/linear_0", 3 * d, d, true, d, 2 * d);
        w.linear(p + "/self_attention/linear_1", d, d);
        w.norm(p + "/ffn/layer_norm", d);
        w.linear(p + "/ffn/linear_0", s.ffn, d);
        w.linear(p + "/ffn/linear_1", d, s.ffn);
    }
    w.norm("encoder/layer_norm", d);
    w.tensor("decoder/embeddings/weight", {V, d}, w.random(static_cast<std::size_t>(V) * d, 0.5f));
    w.tensor("decoder/position_encodings/encodings", {s.n_text_ctx, d},
             w.random(static_cast<std::size_t>(s.n_text_ctx) * d, 0.1f));
    for (int i = 0; i < s.decoder_layers; ++i) {
        const std::string p = "decoder/layer_" + std::to_string(i);
        w.norm(p + "/self_attention/layer_norm", d);
        w.linear(p + "/self_attention/linear_0", 3 * d, d, true, d, 2 * d);
        w.linear(p + "/self_attention/linear_1", d, d);
        w.norm(p + "/attention/layer_norm", d);
        w.linear(p + "/attention/linear_0", d, d);
        // Cross-attention's fused key and value projection: rows 0 to d - 1 are the keys, so their
        // bias entries are zeroed.
        w.linear(p + "/attention/linear_1", 2 * d, d, true, 0, d);
        w.linear(p + "/attention/linear_2", d, d);
        w.norm(p + "/ffn/layer_norm", d);
        w.linear(p + "/ffn/linear_0", s.ffn, d);
        w.linear(p + "/ffn/linear_1", d, s.ffn);
    }
    w.norm("decoder/layer_norm", d);
    // The output projection reuses the embedding matrix instead of storing its own.
    file.aliases["decoder/projection/weight"] = "decoder/embeddings/weight";
    write_model_file((dir / "model.bin").string(), file);

    // eot is 50256, or 50257 with the multilingual empty token, and 256 or 257 for a tiny
    // vocabulary; sot follows it directly.
    const int eot = static_cast<int>(std::find(vocab.begin(), vocab.end(), "<|endoftext|>") -
                                     vocab.begin()),
              sot = eot + 1;
    nlohmann::ordered_json config;
    nlohmann::json heads = nlohmann::json::array();
    // Every head of the upper half of the decoder layers: 4 layers and 6 heads give layers 2 and
    // 3, 12 pairs.
    for (int l = s.decoder_layers / 2; l < s.decoder_layers; ++l)
        for (int h = 0; h < s.heads; ++h) heads.push_back({l, h});
    config["alignment_heads"] = heads;
    std::vector<int> langs;
    for (int i = 0; i < languages; ++i) langs.push_back(sot + 1 + i);
    config["lang_ids"] = langs;
    std::vector<int> suppress = {1,  2,  7,  8,  9,  10, 14, 25, 26, 27, 28, 29,
                                 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93};
    suppress.push_back(sot);
    // Suppresses the five tokens after the languages: translate, transcribe, startoflm,
    // startofprev and nospeech or nocaptions; notimestamps, the sixth, stays allowed.
    for (int id = sot + 1 + languages; id < sot + 1 + languages + 5; ++id) suppress.push_back(id);
    config["suppress_ids"] = suppress;
    config["suppress_ids_begin"] = {220, eot};
    write_text(dir / "config.json", config.dump(2));
    write_text(dir / "vocabulary.json", nlohmann::json(vocab).dump(2, ' ', true));

    nlohmann::ordered_json pre;
    pre["chunk_length"] = 30;
    pre["feature_extractor_type"] = "WhisperFeatureExtractor";
    pre["feature_size"] = s.n_mels;
    pre["hop_length"] = 160;
    pre["n_fft"] = 400;
    pre["n_samples"] = 480000;
    pre["nb_max_frames"] = 3000;
    pre["sampling_rate"] = 16000;
    write_text(dir / "preprocessor_config.json", pre.dump(2));

    // A byte-level tokenizer without merges: every byte is its own token.
    nlohmann::ordered_json tok;
    tok["version"] = "1.0";
    tok["truncation"] = nullptr;
    tok["padding"] = nullptr;
    nlohmann::json added = nlohmann::json::array();
    // Every id from eot up becomes an added token; special covers eot through notimestamps, so the
    // timestamp tokens are added but not special.
    for (int id = eot; id < V; ++id)
        added.push_back({{"id", id},
                         {"content", vocab[id]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", id < sot + 1 + languages + 6}});
    tok["added_tokens"] = added;
    tok["normalizer"] = nullptr;
    tok["pre_tokenizer"] = {{"type", "ByteLevel"},
                            {"add_prefix_space", false},
                            {"trim_offsets", true},
                            {"use_regex", true}};
    tok["post_processor"] = nullptr;
    tok["decoder"] = {{"type", "ByteLevel"},
                      {"add_prefix_space", true},
                      {"trim_offsets", true},
                      {"use_regex", true}};
    nlohmann::ordered_json model_vocab;
    // The BPE vocabulary holds only the ids below eot plus eot itself; with no merges each byte
    // character stays a token of its own.
    for (int id = 0; id < eot; ++id) model_vocab[vocab[id]] = id;
    model_vocab["<|endoftext|>"] = eot;
    tok["model"] = {{"type", "BPE"},
                    {"dropout", nullptr},
                    {"unk_token", nullptr},
                    {"continuing_subword_prefix", ""},
                    {"end_of_word_suffix", ""},
                    {"fuse_unk", false},
                    {"vocab", model_vocab},
                    {"merges", nlohmann::json::array()}};
    write_text(dir / "tokenizer.json", tok.dump(2));
}

std::vector<float> synthetic_features(int n_mels, int frames, std::uint64_t seed) {
    // Formant-like bands that drift over time, syllable-rate loudness, a little noise, then
    // Whisper's clamp to [max - 2, max] after the (x + 4) / 4 scaling.
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.08f);
    std::vector<float> out(static_cast<std::size_t>(n_mels) * frames);
    for (int t = 0; t < frames; ++t) {
        const double time = t * 0.01;
        // Frames are 10 ms apart, and loudness swings between 0 and 1 four times a second.
        const double loud = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * time);
        for (int m = 0; m < n_mels; ++m) {
            const double pos = static_cast<double>(m) / n_mels;
            double energy = 0.0;
            for (int f = 0; f < 3; ++f) {
                // Three bands centred near 0.15, 0.40 and 0.65 of the mel axis, each drifting by
                // up to 0.05 at its own rate.
                const double centre =
                    0.15 + 0.25 * f + 0.05 * std::sin(2 * M_PI * (0.3 + 0.2 * f) * time);
                energy += std::exp(-std::pow((pos - centre) / 0.04, 2));
            }
            // At t = 0 and pos = 0.15, loud is 0.5 and energy about 1, so v is about -1 + 0.8 -
            // 0.09 = -0.29 before noise; the clamp range spans 2, matching the max - 2 to max
            // spread.
            const double v = -1.0 + 1.6 * loud * energy - 0.6 * pos;
            // Stored [mel][frame]; the same seed yields the same noise and so the same matrix.
            out[static_cast<std::size_t>(m) * frames + t] =
                static_cast<float>(std::clamp(v + noise(rng), -0.7, 1.3));
        }
    }
    return out;
}

}  // namespace quillora::whisper
