// The engine against the reference library's outputs on the synthetic model: encoder output,
// language probabilities and every decoding case, float32 exactly and int8 as far as the
// reference can be reproduced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine_fixture.h"

namespace quillora::test {
namespace {

using whisper::EncoderOutput;
using whisper::Model;

// One parameter of ReferenceTest: the clip's file stem, the model folder under the synthetic
// fixtures, and the feature set, "mel80" or "mel128". Name and mel together also form each
// instance's test name.
struct Clip {
    std::string name, folder, mel;
};

// Five clips run against the 80-mel model and two against the 128-mel model. Every ReferenceTest
// case is instantiated once per entry, so each test below runs seven times.
const std::vector<Clip> kClips = {
    {"en_short", "model", "mel80"},
    {"en_long", "model", "mel80"},
    {"de_speech", "model", "mel80"},
    {"white_noise", "model", "mel80"},
    {"silence", "model", "mel80"},
    {"en_short", "model-mel128", "mel128"},
    {"white_noise", "model-mel128", "mel128"},
};

// 128-mel results get a ".mel128" infix so they do not collide with the 80-mel file of the same
// clip: en_short gives en_short.json for mel80 and en_short.mel128.json for mel128.
std::string reference_name(const Clip& c) {
    return c.mel == "mel80" ? c.name + ".json" : c.name + ".mel128.json";
}

// Encodes the features stored with the clip rather than computing them from the audio, so a mel
// difference cannot show up here as an encoder difference.
EncoderOutput encode_clip(const Model& model, const Clip& c) {
    const auto features = load_f32(synth_dir() / "inputs" / (c.name + "." + c.mel + ".f32"));
    return model.encode(features, 3000);
}

// The 1500 by 64 shape is set by hand, not read from the file; callers only check that the data's
// size matches the engine's output. The file name puts the mel first, e.g.
// mel80.en_short.encoder.int8.f32.
EncoderOutput reference_encoder(const Clip& c, const std::string& key) {
    EncoderOutput e;
    e.frames = 1500;
    e.d_model = 64;
    e.data =
        load_f32(synth_dir() / "reference" / (c.mel + "." + c.name + ".encoder." + key + ".f32"));
    return e;
}

// Any string entry, whatever its text, expands to two ids, the start token and the detected
// language. So a prompt of one string and one number becomes three ids.
std::vector<int> case_prompt(const nlohmann::json& prompt, int detected) {
    std::vector<int> ids;
    for (const auto& p : prompt) {
        if (p.is_string()) {
            ids.push_back(50258);  // "<detected>" stands for sot + the detected language
            ids.push_back(detected);
        } else {
            ids.push_back(p.get<int>());
        }
    }
    return ids;
}

// Each parameterized instance runs the shared-fixture requirement before its body, as the plain
// TESTs below do by hand.
class ReferenceTest : public ::testing::TestWithParam<Clip> {
  protected:
    void SetUp() override { QUILLORA_REQUIRE_SHARED(); }
};

TEST(SyntheticModel, LoadsBothVocabularyFormatsWithTheRealTokenLayout) {
    QUILLORA_REQUIRE_SHARED();
    // Both model folders must expose the same token layout; only the mel count differs between
    // them.
    for (const auto& [folder, mels] : {std::pair{"model", 80}, std::pair{"model-mel128", 128}}) {
        const Model& m = synth_model(folder, "float32");
        EXPECT_EQ(m.n_mels(), mels) << folder;
        EXPECT_EQ(m.vocabulary().size(), 51865) << folder;
        EXPECT_TRUE(m.is_multilingual()) << folder;
        EXPECT_EQ(m.num_languages(), 99) << folder;
        const auto& s = m.special_tokens();
        EXPECT_EQ(s.eot, 50257);
        EXPECT_EQ(s.sot, 50258);
        EXPECT_EQ(s.translate, 50358);
        EXPECT_EQ(s.transcribe, 50359);
        EXPECT_EQ(s.sot_prev, 50361);
        EXPECT_EQ(s.no_speech, 50362);
        EXPECT_EQ(s.no_timestamps, 50363);
        EXPECT_EQ(s.timestamp_begin, 50364);
        EXPECT_EQ(m.vocabulary().find("<|en|>"), 50259);
        EXPECT_EQ(m.vocabulary().token(50256), "");
        EXPECT_EQ(m.config().lang_ids.size(), 99u);
        EXPECT_EQ(m.config().suppress_ids_begin, (std::vector<int>{220, 50257}));
    }
}

TEST_P(ReferenceTest, Float32MatchesEncoderLanguagesAndEveryCase) {
    const Clip& clip = GetParam();
    const Model& model = synth_model(clip.folder, "float32");
    const auto ref =
        load_json(synth_dir() / "reference" / reference_name(clip))["results"]["float32"];
    const auto cases = load_json(synth_dir() / "reference" / "cases.json")["cases"];

    // The encoder is judged by its largest elementwise difference, so a single bad value fails the
    // test even when the mean difference is tiny.
    const EncoderOutput enc = encode_clip(model, clip);
    const auto expected =
        load_f32(synth_dir() / "reference" / ref["encoder"]["file"].get<std::string>());
    ASSERT_EQ(enc.data.size(), expected.size());
    float max_diff = 0.0f;
    for (std::size_t i = 0; i < expected.size(); ++i)
        max_diff = std::max(max_diff, std::fabs(enc.data[i] - expected[i]));
    EXPECT_LT(max_diff, 1e-3f);

    const auto langs = model.detect_language(enc);
    // Languages are looked up by token rather than compared by position, so a reordering among
    // near-equal probabilities does not fail. The tolerance is relative with a floor: p = 0.5
    // allows 5e-4, while p = 0.01 falls back to 1e-4.
    ASSERT_EQ(langs.size(), ref["detect_language"].size());
    for (std::size_t i = 0; i < langs.size(); ++i) {
        const std::string token = ref["detect_language"][i][0];
        const double p = ref["detect_language"][i][1];
        const auto found = std::find_if(langs.begin(), langs.end(),
                                        [&](const auto& l) { return l.token == token; });
        ASSERT_NE(found, langs.end()) << token;
        EXPECT_NEAR(found->probability, p, std::max(1e-4, 1e-3 * p)) << token;
    }
    // The top language must match exactly, because its id is what case_prompt puts into every
    // prompt below.
    EXPECT_EQ(langs[0].token, ref["detect_language"][0][0].get<std::string>());

    for (const auto& c : cases) {
        const std::string name = c["name"];
        SCOPED_TRACE(clip.name + "/" + clip.mel + " " + name);
        const auto& want = ref["cases"][name];
        const auto prompt = case_prompt(c["prompt"], langs[0].id);
        // A wrong detected language stops the case here, before generate, instead of surfacing as
        // unrelated token differences.
        ASSERT_EQ(nlohmann::json(prompt), want["prompt"]);
        const auto result =
            model.generate(enc, prompt, whisper::generation_options_from_json(c["options"]));
        EXPECT_EQ(nlohmann::json(result.sequences_ids), want["sequences_ids"]);
        ASSERT_EQ(result.scores.size(), want["scores"].size());
        // Scores are compared only when the tokens agree, since scores of different sequences are
        // not comparable; the check above already reports the mismatch.
        if (nlohmann::json(result.sequences_ids) == want["sequences_ids"]) {
            for (std::size_t i = 0; i < result.scores.size(); ++i)
                EXPECT_NEAR(result.scores[i], want["scores"][i].get<double>(), 1e-3);
        }
        const double nsp = want["no_speech_prob"];
        EXPECT_NEAR(result.no_speech_prob, nsp, std::max(1e-4, 1e-3 * nsp));
    }
}

// The encoder passes when its mean absolute difference is under half the reference's own
// int8-vs-float32 mean: if that mean were 0.02, the engine's would have to stay below 0.01.
// Separately, no single value may be off by 0.1 or more.
TEST_P(ReferenceTest, Int8EncoderStaysWithinTheReferenceLibrarysOwnInt8Spread) {
    const Clip& clip = GetParam();
    const Model& model = synth_model(clip.folder, "int8");
    const auto ref = load_json(synth_dir() / "reference" / reference_name(clip))["results"]["int8"];
    const EncoderOutput enc = encode_clip(model, clip);
    const auto expected = reference_encoder(clip, "int8").data;
    ASSERT_EQ(enc.data.size(), expected.size());
    double sum = 0.0, max_diff = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double d = std::fabs(enc.data[i] - expected[i]);
        sum += d;
        max_diff = std::max(max_diff, d);
    }
    // Bit-exact int8 is out of reach (one-ulp differences flip roundings); the reference's own
    // int8-vs-float32 distance is the yardstick.
    EXPECT_LT(sum / expected.size(),
              0.5 * ref["encoder"]["mean_abs_diff_vs_float32"].get<double>());
    EXPECT_LT(max_diff, 0.1);
}

// Fed the reference's own int8 encoder output, the int8 decoder must pick the same tokens,
// except after a step where the reference's top two logits were nearly tied.
TEST_P(ReferenceTest, Int8DecoderAgreesOnGreedyTokensFromTheReferenceEncoderOutput) {
    const Clip& clip = GetParam();
    const Model& model = synth_model(clip.folder, "int8");
    const auto ref = load_json(synth_dir() / "reference" / reference_name(clip))["results"]["int8"];
    const auto cases = load_json(synth_dir() / "reference" / "cases.json")["cases"];
    // Starting from the reference's own encoder output leaves only the decoder's int8 arithmetic
    // as a source of difference.
    const EncoderOutput enc = reference_encoder(clip, "int8");
    int exact = 0, tolerated = 0;
    for (const auto& c : cases) {
        const std::string name = c["name"];
        const auto& want = ref["cases"][name];
        if (!want.contains("step_top2")) continue;  // greedy cases only
        SCOPED_TRACE(clip.name + "/" + clip.mel + " " + name);
        const auto result = model.generate(enc, want["prompt"].get<std::vector<int>>(),
                                           whisper::generation_options_from_json(c["options"]));
        const auto& got = result.sequences_ids.at(0);
        const auto expected = want["sequences_ids"][0].get<std::vector<int>>();
        // step ends as the length of the common prefix, i.e. the index of the first token where
        // the two sequences differ.
        std::size_t step = 0;
        while (step < got.size() && step < expected.size() && got[step] == expected[step]) ++step;
        if (got == expected) {
            ++exact;
            EXPECT_NEAR(result.scores[0], want["scores"][0].get<double>(), 0.1);
            continue;
        }
        // The divergence must fall on a step the reference recorded. Elements 1 and 3 of that
        // step's record are taken as the two top logits, and a gap under 0.5 counts as a near tie.
        ASSERT_LT(step, want["step_top2"].size());
        const auto& top2 = want["step_top2"][step];
        const double margin = top2[1].get<double>() - top2[3].get<double>();
        EXPECT_LT(margin, 0.5) << "diverged at step " << step;
        ++tolerated;
    }
    // Tolerated divergences must stay the minority: 3 exact against 2 tolerated passes, while 2
    // against 2 fails.
    EXPECT_GT(exact, tolerated);
}

// Names such as en_short_mel80 are unique because no two kClips entries share both name and mel.
INSTANTIATE_TEST_SUITE_P(Clips, ReferenceTest, ::testing::ValuesIn(kClips),
                         [](const auto& info) { return info.param.name + "_" + info.param.mel; });

}  // namespace
}  // namespace quillora::test
