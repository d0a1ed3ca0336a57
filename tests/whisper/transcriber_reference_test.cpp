// The window loop over the real engine, fed the reference features: its first window must
// reproduce what the reference library decoded for the same prompt and defaults, and the
// timestamp split and next prompt must follow from those tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/test_support.h"
#include "whisper/model.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber_loop.h"

namespace quillora::whisper {
namespace {

std::filesystem::path synth() {
    return test::shared_dir() / "fixtures/whisper-synth";
}

// Passes every call through to the real model and only records the prompts, so the prompt after
// the first window can be checked.
struct Recording : WindowBackend {
    explicit Recording(const Model& m) : model(m) {}
    const Model& model;
    std::vector<std::vector<int>> prompts;
    EncoderOutput encode(const std::vector<float>& features) override {
        return model.encode(features, kWindowFrames);
    }
    GenerationResult generate(const EncoderOutput& encoded, const std::vector<int>& prompt,
                              const GenerationOptions& options) override {
        prompts.push_back(prompt);
        return model.generate(encoded, prompt, options);
    }
};

// Reads 80 bins times kWindowFrames raw 32-bit floats in host byte order; if the file is shorter,
// the zero-filled values from resize stay.
LogMel reference_features(const std::string& clip) {
    std::ifstream in(synth() / "inputs" / (clip + ".mel80.f32"), std::ios::binary);
    LogMel mel;
    mel.n_mels = 80;
    mel.frames = kWindowFrames;
    mel.data.resize(80 * kWindowFrames);
    in.read(reinterpret_cast<char*>(mel.data.data()), mel.data.size() * sizeof(float));
    return mel;
}

TEST(TranscriberReference, FirstWindowMatchesTheReferenceDecoding) {
    QUILLORA_REQUIRE_SHARED();
    // float32, the compute type of the model used for these reference tokens.
    const auto model = Model::load((synth() / "model").string(), {"float32", 1});
    const Tokenizer tok = Tokenizer::load((synth() / "model/tokenizer.json").string());
    const SpecialTokens& sp = model->special_tokens();
    // " The license grants you the freedom to share and change the program."
    const std::vector<int> license = {555,  434, 1257, 308, 263, 909, 288,
                                      1398, 307, 988,  263, 499, 13};
    struct Case {
        const char* clip;
        std::vector<int> initial_prompt;
        double start, end;
        std::vector<int> tokens;  // the reference's beam-5 tokens up to the segment's end
    };
    const std::vector<Case> cases = {
        {"en_short", {}, 0.0, 0.32, {50380, 629}},
        {"de_speech", {}, 0.26, 25.26, {50377, 1338, 20146, 32413, 32413, 51627}},
        {"white_noise", license, 0.0, 0.46, {50387, 19547, 18305, 10244}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        Recording backend(*model);
        LoopOptions o;
        o.initial_prompt_tokens = c.initial_prompt;
        // The suppress list is built like the config's: the tokenizer's non-speech tokens plus the
        // task and control ids, sorted.
        o.suppress_tokens = tok.non_speech_tokens();
        for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech})
            o.suppress_tokens.push_back(id);
        std::sort(o.suppress_tokens.begin(), o.suppress_tokens.end());
        // The sot sequence for English transcription: sot, the <|en|> id, transcribe.
        LoopTokens t{sp, {sp.sot, *model->vocabulary().find("<|en|>"), sp.transcribe}};
        WindowLoop loop(
            backend, [&](const std::vector<int>& ids) { return tok.decode(ids); },
            reference_features(c.clip), kWindowFrames, t, o);
        const auto first = loop.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tokens, c.tokens);
        EXPECT_NEAR(first->start, c.start, 1e-9);
        EXPECT_NEAR(first->end, c.end, 1e-9);
        // The reference tokens are a beam-5 decode at temperature zero, so the first window must
        // be accepted without fallback.
        EXPECT_EQ(first->temperature, 0.0);
        EXPECT_EQ(first->text, tok.decode(c.tokens));
        std::vector<int> expected_prompt;
        // <|startofprev|> and the previous tokens lead the prompt only when there is an initial
        // prompt.
        if (!c.initial_prompt.empty()) {
            expected_prompt.push_back(sp.sot_prev);
            expected_prompt.insert(expected_prompt.end(), license.begin(), license.end());
        }
        expected_prompt.insert(expected_prompt.end(), t.sot_sequence.begin(), t.sot_sequence.end());
        EXPECT_EQ(backend.prompts.front(), expected_prompt);
        // Whatever follows is decoded with this segment as previous text.
        while (loop.next()) {
        }
        // If a second window was decoded, its prompt must start with <|startofprev|> and hold the
        // first segment's tokens as one run.
        if (backend.prompts.size() > 1) {
            const auto& next = backend.prompts.back();
            EXPECT_EQ(next.front(), sp.sot_prev);
            EXPECT_TRUE(std::search(next.begin(), next.end(), c.tokens.begin(), c.tokens.end()) !=
                        next.end());
        }
    }
}

}  // namespace
}  // namespace quillora::whisper
