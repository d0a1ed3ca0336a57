// Damaged model folders, bad inputs and options give clear errors (never a crash or a huge
// allocation); generated models of other shapes load and decode; the int8 kernel is exact.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/test_support.h"
#include "whisper/kernels.h"
#include "whisper/model.h"
#include "whisper/model_file.h"
#include "whisper/synth_model.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using whisper::Error;
using whisper::Model;

// A small generated model: 8 mels, d 32, 1+1 layers, 20 encoder positions.
whisper::SynthShape tiny_shape() {
    whisper::SynthShape s;
    s.n_mels = 8;
    s.d_model = 32;
    s.heads = 2;
    s.encoder_layers = 1;
    s.decoder_layers = 1;
    s.ffn = 64;
    s.n_audio_ctx = 20;
    s.n_text_ctx = 64;
    return s;
}

std::string bytes_of(const fs::path& path) {
    return read_file(path);
}

// damaged: the files are at fault (a fresh copy may mend them), not the call.
void expect_load_error(const fs::path& dir, const std::string& fragment, bool damaged = true) {
    try {
        Model::load(dir.string(), {"float32", 1});
        ADD_FAILURE() << "loading " << dir << " succeeded, expected an error with: " << fragment;
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        EXPECT_EQ(dynamic_cast<const whisper::ModelDamaged*>(&e) != nullptr, damaged) << e.what();
    }
}

class GeneratedModel : public ::testing::Test {
  protected:
    void SetUp() override { whisper::write_synthetic_model(dir_.path().string(), tiny_shape()); }
    fs::path model_bin() const { return dir_ / "model.bin"; }
    TempDir dir_;
};

TEST_F(GeneratedModel, TruncatedModelBinGivesAClearErrorAtEveryCut) {
    const std::string full = bytes_of(model_bin());
    // Cuts inside the header, a name, a shape, the data and the alias table.
    for (std::size_t cut : {std::size_t{2}, std::size_t{9}, std::size_t{40}, full.size() / 3,
                            full.size() / 2, full.size() - 20, full.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_file(model_bin(), full.substr(0, cut));
        expect_load_error(dir_.path(), "model");
    }
}

TEST_F(GeneratedModel, HugeOrInconsistentSizesAreRejectedBeforeAllocating) {
    whisper::ModelFile file = whisper::read_model_file(model_bin().string());
    // A shape claiming far more than the file holds.
    auto& conv = file.variables.at("encoder/conv1/bias");
    conv.dims = {0x7fffffff};
    whisper::write_model_file(model_bin().string(), file);
    expect_load_error(dir_.path(), "larger than the file");

    // Byte count and shape disagree: patch the stored size of the first variable.
    whisper::write_synthetic_model(dir_.path().string(), tiny_shape());
    std::string bytes = bytes_of(model_bin());
    file = whisper::read_model_file(model_bin().string());
    const std::string first = file.variables.begin()->first;
    const auto at = bytes.find(first);
    ASSERT_NE(at, std::string::npos);
    const std::size_t rank_pos = at + first.size() + 1;
    const std::size_t size_pos = rank_pos + 1 + 4 * bytes[rank_pos] + 1;
    bytes[size_pos] = static_cast<char>(bytes[size_pos] + 1);
    write_file(model_bin(), bytes);
    expect_load_error(dir_.path(), "holds");
}

TEST_F(GeneratedModel, WrongShapesAndBadFilesAreNamed) {
    whisper::ModelFile file = whisper::read_model_file(model_bin().string());
    file.variables.at("encoder/layer_0/ffn/linear_1/weight").dims = {32, 32};
    file.variables.at("encoder/layer_0/ffn/linear_1/weight").bytes.resize(32 * 32 * 2);
    whisper::write_model_file(model_bin().string(), file);
    expect_load_error(dir_.path(), "encoder/layer_0/ffn/linear_1/weight has shape [32, 32]");

    whisper::write_synthetic_model(dir_.path().string(), tiny_shape());
    write_file(dir_ / "config.json", "{not json");
    expect_load_error(dir_.path(), "config.json is not valid JSON");
    // An id past int's range is refused, not wrapped round to a valid token (here 1).
    write_file(dir_ / "config.json", R"({"suppress_ids": [4294967297]})");
    expect_load_error(dir_.path(), "suppress_ids holds 4294967297, outside the vocabulary");

    whisper::write_synthetic_model(dir_.path().string(), tiny_shape());
    write_file(dir_ / "model.bin", std::string("\x07\x00\x00\x00", 4));
    expect_load_error(dir_.path(), "binary version 7");

    // Forged scalars and shapes the architecture is read from: refused, never converted.
    struct Forgery {
        const char* variable;
        whisper::Variable value;
        const char* reason;
    };
    const float huge = 3e38f;
    whisper::Variable huge_heads{whisper::DType::float32, {}, std::vector<std::uint8_t>(4)};
    std::memcpy(huge_heads.bytes.data(), &huge, 4);
    const std::vector<Forgery> forgeries = {
        {"encoder/num_heads", huge_heads, "encoder/num_heads holds an impossible value"},
        {"decoder/num_heads", whisper::Variable{whisper::DType::int16, {0}, {}},
         "decoder/num_heads is empty"},
        {"encoder/layer_0/ffn/linear_0/weight",
         whisper::Variable{whisper::DType::float32, {64}, std::vector<std::uint8_t>(64 * 4)},
         "encoder/layer_0/ffn/linear_0/weight has shape [64], expected [ffn, d_model]"},
    };
    for (const auto& forgery : forgeries) {
        SCOPED_TRACE(forgery.variable);
        whisper::write_synthetic_model(dir_.path().string(), tiny_shape());
        file = whisper::read_model_file(model_bin().string());
        file.variables[forgery.variable] = forgery.value;
        whisper::write_model_file(model_bin().string(), file);
        expect_load_error(dir_.path(), forgery.reason);
    }

    fs::remove(dir_ / "model.bin");
    expect_load_error(dir_.path(), "cannot open model file");
    expect_load_error(dir_ / "missing", "does not exist", /*damaged=*/false);
}

TEST_F(GeneratedModel, BadFeaturesPromptsAndOptionsAreErrors) {
    const auto model = Model::load(dir_.path().string(), {"float32", 1});
    std::vector<float> features(8 * 40, 0.1f);
    EXPECT_THROW(model->encode(features.data(), 80, 40), Error);  // wrong mel count
    EXPECT_THROW(model->encode(features.data(), 8, 39), Error);   // odd frame count
    EXPECT_THROW(model->encode(features.data(), 8, 42), Error);   // more than the positions
    features[17] = std::nanf("");
    EXPECT_THROW(model->encode(features.data(), 8, 40), Error);
    features[17] = 0.1f;
    const auto encoded = model->encode(features.data(), 8, 40);
    ASSERT_EQ(encoded.frames, 20);

    const auto& sp = model->special_tokens();
    EXPECT_THROW(model->generate(encoded, {sp.transcribe}), Error);  // no start of transcript
    EXPECT_THROW(model->generate(encoded, {sp.sot, 999999}), Error);
    whisper::GenerationOptions bad;
    bad.beam_size = 0;
    EXPECT_THROW(model->generate(encoded, {sp.sot}, bad), Error);
    bad = {};
    bad.suppress_tokens = {-1, 60000};
    EXPECT_THROW(model->generate(encoded, {sp.sot}, bad), Error);
    bad = {};
    bad.max_length = 2;  // one step would be allowed only after the prompt
    EXPECT_THROW(
        model->generate(encoded, {sp.sot, sp.sot + 1, sp.transcribe, sp.no_timestamps}, bad),
        Error);
    whisper::EncoderOutput wrong = encoded;
    wrong.d_model = 16;
    EXPECT_THROW(model->generate(wrong, {sp.sot}), Error);
}

// Decoding invariants that hold for any model: lengths, the end token, suppression and the
// sampling path, on a generated model in both compute types.
TEST_F(GeneratedModel, DecodingHonoursLengthSuppressionAndSampling) {
    for (const char* compute : {"float32", "int8"}) {
        SCOPED_TRACE(compute);
        const auto model = Model::load(dir_.path().string(), {compute, 1});
        const auto features = whisper::synthetic_features(8, 40, 3);
        const auto encoded = model->encode(features.data(), 8, 40);
        const auto& sp = model->special_tokens();
        const std::vector<int> prompt = {sp.sot, sp.sot + 1, sp.transcribe, sp.no_timestamps};

        whisper::GenerationOptions o;
        o.beam_size = 3;
        o.num_hypotheses = 2;
        o.max_length = 20;
        o.return_scores = true;
        o.suppress_tokens = {-1, sp.eot};
        const auto beam = model->generate(encoded, prompt, o);
        ASSERT_EQ(beam.sequences_ids.size(), 2u);
        ASSERT_EQ(beam.scores.size(), 2u);
        EXPECT_GE(beam.scores[0], beam.scores[1]);
        for (const auto& seq : beam.sequences_ids) {
            EXPECT_EQ(seq.size(), 10u);  // max_length / 2 steps, the end token suppressed
            for (int id : seq) {
                EXPECT_NE(id, sp.eot);
                EXPECT_NE(id, sp.no_timestamps);
            }
        }

        o = {};
        o.beam_size = 1;
        o.num_hypotheses = 4;
        o.sampling_topk = 0;
        o.sampling_temperature = 1.0f;
        o.return_scores = true;
        o.max_length = 40;
        o.seed = 5;
        const auto sampled = model->generate(encoded, prompt, o);
        ASSERT_EQ(sampled.sequences_ids.size(), 4u);
        for (std::size_t i = 1; i < sampled.scores.size(); ++i)
            EXPECT_GE(sampled.scores[i - 1], sampled.scores[i]);  // best first
        EXPECT_EQ(model->generate(encoded, prompt, o).sequences_ids, sampled.sequences_ids)
            << "the same seed gives the same samples";
    }
}

// The decoder keeps the last window's cross-attention keys and values: decoding that window
// again, another one, or a changed copy of it must give what a model that never saw them gives.
TEST_F(GeneratedModel, AWindowDecodedAgainGivesWhatAFreshModelGives) {
    const auto model = Model::load(dir_.path().string(), {"int8", 1});
    const auto& sp = model->special_tokens();
    const std::vector<int> prompt = {sp.sot, sp.sot + 1, sp.transcribe, sp.no_timestamps};
    whisper::GenerationOptions o;
    o.beam_size = 3;
    o.max_length = 16;
    o.return_scores = true;
    o.suppress_tokens = {-1, sp.eot};
    const auto a = model->encode(whisper::synthetic_features(8, 40, 3).data(), 8, 40);
    const auto b = model->encode(whisper::synthetic_features(8, 40, 4).data(), 8, 40);
    auto changed = a;
    changed.data[17] += 0.5f;
    const std::vector<const whisper::EncoderOutput*> windows = {&a, &a, &b, &a, &changed};
    for (const auto* e : windows) {
        const auto got = model->generate(*e, prompt, o);
        const auto want = Model::load(dir_.path().string(), {"int8", 1})->generate(*e, prompt, o);
        EXPECT_EQ(got.sequences_ids, want.sequences_ids);
        EXPECT_EQ(got.scores, want.scores);
    }
}

TEST(GeneratedModels, EnglishOnlyVocabularyHasNoLanguageDetection) {
    TempDir dir;
    auto shape = tiny_shape();
    shape.multilingual = false;
    whisper::write_synthetic_model(dir.path().string(), shape);
    const auto model = Model::load(dir.path().string(), {"int8", 1});
    EXPECT_FALSE(model->is_multilingual());
    EXPECT_EQ(model->vocabulary().size(), 51864);
    EXPECT_EQ(model->special_tokens().sot, 50257);
    EXPECT_EQ(model->special_tokens().no_speech, 50361);  // <|nocaptions|>
    EXPECT_EQ(model->special_tokens().timestamp_begin, 50363);
    const auto features = whisper::synthetic_features(8, 40, 1);
    const auto encoded = model->encode(features.data(), 8, 40);
    EXPECT_THROW(model->detect_language(encoded), Error);
}

}  // namespace
}  // namespace quillora::test
