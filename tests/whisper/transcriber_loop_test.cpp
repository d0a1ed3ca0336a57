// The window loop's rules with a scripted model: seek and timestamp splitting, prompts and their
// budget, temperature fallback, the no-speech skip, lazy decoding.
#include <gtest/gtest.h>

#include <deque>

#include "whisper/transcriber_loop.h"

namespace quillora::whisper {
namespace {

// Made-up ids for a tiny vocabulary: below 100 are words, the control ids sit in the 200s and
// timestamps start at 300.
constexpr int kSot = 200, kEot = 201, kPrev = 202, kNoTs = 203, kTranscribe = 204, kEn = 210;
constexpr int kTs = 300;  // <|0.00|>
// Timestamps step by 0.02 s, rounded to the nearest; for example ts(1.0) = 300 + 50 = 350 and
// ts(5.0) = 550.
int ts(double seconds) {
    return kTs + static_cast<int>(seconds / 0.02 + 0.5);
}

// Encoder inputs tell the window's start: feature value = frame index.
LogMel ramp_features(int frames) {
    LogMel mel;
    mel.n_mels = 1;
    // One frame more than the content length the tests pass to WindowLoop; with one mel bin,
    // data[t] is frame t.
    mel.frames = frames + 1;
    for (int t = 0; t < mel.frames; ++t) mel.data.push_back(static_cast<float>(t));
    return mel;
}

// Ids below 100 are words " w<id>"; others are not text.
std::string words(const std::vector<int>& ids) {
    std::string s;
    // Timestamps and control ids are left out, so {1, 2, ts(1.0)} gives " w1 w2".
    for (int id : ids)
        if (id < 100) s += " w" + std::to_string(id);
    return s;
}

GenerationResult result(std::vector<int> ids, double avg_logprob, float no_speech = 0.05f) {
    GenerationResult r;
    const double len = static_cast<double>(ids.size());
    // The score is scaled so that score * len / (len + 1) gives back avg_logprob; for example 2
    // ids at -0.3 give -0.45, and an empty sequence keeps avg_logprob as it is.
    r.scores = {static_cast<float>(len > 0 ? avg_logprob * (len + 1) / len : avg_logprob)};
    r.sequences_ids = {std::move(ids)};
    r.no_speech_prob = no_speech;
    return r;
}

// Records each encoded window's start frame and each decode's prompt and options, and answers
// decodes from the queue in order; running out throws, so an unexpected extra decode fails the
// test.
struct Scripted : WindowBackend {
    std::deque<GenerationResult> results;
    std::vector<int> window_starts;
    std::vector<std::vector<int>> prompts;
    std::vector<GenerationOptions> options;
    EncoderOutput encode(const std::vector<float>& features) override {
        // Thanks to ramp_features, the first feature value is the frame at which the window
        // starts.
        window_starts.push_back(static_cast<int>(features.at(0)));
        return {1500, 4, {}};
    }
    GenerationResult generate(const EncoderOutput&, const std::vector<int>& prompt,
                              const GenerationOptions& o) override {
        prompts.push_back(prompt);
        options.push_back(o);
        if (results.empty()) throw Error("script ran out");
        GenerationResult r = results.front();
        results.pop_front();
        return r;
    }
};

LoopTokens loop_tokens() {
    LoopTokens t;
    t.special.sot = kSot;
    t.special.eot = kEot;
    t.special.sot_prev = kPrev;
    t.special.no_timestamps = kNoTs;
    t.special.transcribe = kTranscribe;
    t.special.timestamp_begin = kTs;
    // The prompt always ends with this sot, language, task sequence, unless the loop adds
    // <|notimestamps|>.
    t.sot_sequence = {kSot, kEn, kTranscribe};
    return t;
}

std::vector<Segment> drain(WindowLoop& loop) {
    std::vector<Segment> out;
    while (auto s = loop.next()) out.push_back(*s);
    return out;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WindowLoop, SplitsAtTimestampPairsAndSeeksLikeTheReferenceLoop) {
    Scripted backend;
    // The pair at 1.0 splits this window into [0, 1] " w1 w2" and [1, 2] " w3"; it ends on a
    // timestamp, so the next window starts a full 30 s later.
    const std::vector<int> w1 = {ts(0), 1, 2, ts(1.0), ts(1.0), 3, ts(2.0)};  // closed ending
    // This gives [30, 32] " w4"; the tail " w5" is dropped and the next window starts at 3000 +
    // 2.0 / 0.02 = 3200 frames.
    const std::vector<int> w2 = {ts(0), 4, ts(2.0), ts(2.0), 5};  // unfinished tail after 2 s
    // This window starts at 32 s with no leading timestamp, so its only segment runs from 32 s to
    // 32 + 5 = 37 s.
    const std::vector<int> w3 = {6, 7, ts(5.0)};                  // no pair: one segment to 5 s
    backend.results = {result(w1, -0.2), result(w2, -0.3), result(w3, -0.4)};
    // 5000 frames of content, that is 50 s at 100 frames per second.
    WindowLoop loop(backend, words, ramp_features(5000), 5000, loop_tokens(), {});
    EXPECT_TRUE(backend.window_starts.empty()) << "nothing is decoded before the first next()";

    auto first = loop.next();
    ASSERT_TRUE(first);
    // Only one window has been decoded so far, which shows segments are produced window by window
    // as next() is called.
    EXPECT_EQ(backend.prompts.size(), 1u) << "one window decoded for the first segment";
    const auto rest = drain(loop);
    std::vector<Segment> segments = {*first};
    segments.insert(segments.end(), rest.begin(), rest.end());

    struct Want {
        double start, end;
        const char* text;
    };
    const std::vector<Want> want = {
        {0.0, 1.0, " w1 w2"}, {1.0, 2.0, " w3"}, {30.0, 32.0, " w4"}, {32.0, 37.0, " w6 w7"}};
    ASSERT_EQ(segments.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(segments[i].start, want[i].start, 1e-9) << i;
        EXPECT_NEAR(segments[i].end, want[i].end, 1e-9) << i;
        EXPECT_EQ(segments[i].text, want[i].text) << i;
    }
    // Windows: 0, then 30 s, then back to the last timestamp of the unfinished window.
    EXPECT_EQ(backend.window_starts, (std::vector<int>{0, 3000, 3200}));
    // Previous text (timestamps included) leads the later prompts.
    EXPECT_EQ(backend.prompts[0], (std::vector<int>{kSot, kEn, kTranscribe}));
    // The second prompt carries all of w1, timestamps included, between <|startofprev|> and the
    // sot sequence.
    EXPECT_EQ(backend.prompts[1], concat({{kPrev}, w1, {kSot, kEn, kTranscribe}}));
    // Only w2's tokens up to the last kept timestamp are added; the dropped tail and the repeated
    // ts(2.0) are not.
    EXPECT_EQ(backend.prompts[2],
              concat({{kPrev}, w1, {ts(0), 4, ts(2.0)}, {kSot, kEn, kTranscribe}}));
    // The first decode runs at temperature zero with these defaults.
    EXPECT_EQ(backend.options[0].beam_size, 5);
    EXPECT_EQ(backend.options[0].max_initial_timestamp_index, 50);
    EXPECT_TRUE(backend.options[0].return_no_speech_prob);
}

TEST(WindowLoop, FallsBackThroughTemperaturesAndResetsThePromptAfterHotOnes) {
    Scripted backend;
    // Low confidence at 0, 0.2 and 0.4; accepted at 0.6, which resets the previous text.
    backend.results = {result({1}, -1.5), result({2}, -1.2), result({3}, -1.1),
                       result({4, ts(1.0)}, -0.5), result({5}, -0.1)};
    LoopOptions o;
    // The initial prompt acts as previous text for the first window.
    o.initial_prompt_tokens = {50, 51};
    WindowLoop loop(backend, words, ramp_features(4000), 4000, loop_tokens(), o);
    const auto segments = drain(loop);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, " w4");
    EXPECT_FLOAT_EQ(segments[0].temperature, 0.6f);
    EXPECT_EQ(backend.prompts[0], (std::vector<int>{kPrev, 50, 51, kSot, kEn, kTranscribe}));
    // The second window's prompt has no previous text, because the first window was accepted at
    // 0.6.
    EXPECT_EQ(backend.prompts[4], (std::vector<int>{kSot, kEn, kTranscribe}));
    // Beam search at zero, then best-of-5 sampling from the whole distribution.
    EXPECT_EQ(backend.options[0].beam_size, 5);
    EXPECT_EQ(backend.options[0].sampling_topk, 1);
    // Decodes 1 to 3 are the temperatures 0.2, 0.4 and 0.6; sampling_topk 0 places no top-k
    // cutoff.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(backend.options[i].beam_size, 1);
        EXPECT_EQ(backend.options[i].num_hypotheses, 5);
        EXPECT_EQ(backend.options[i].sampling_topk, 0);
        EXPECT_FLOAT_EQ(backend.options[i].sampling_temperature, 0.2f * i);
    }
}

TEST(WindowLoop, WhenEveryTemperatureFailsKeepsTheBestUnrepeatedResult) {
    Scripted backend;
    // Forty copies of " w9" have a good log-prob but too high a compression ratio.
    const std::vector<int> looping(40, 9);  // compresses far beyond 2.4
    // Six results, one for each temperature from 0 to 1.0 in steps of 0.2; none passes, so the one
    // kept is the best scored among those that pass the compression check: {2, 3} at -1.3.
    backend.results = {result(looping, -0.2), result({1}, -1.5), result({2, 3}, -1.3),
                       result({4}, -1.8),     result({5}, -2.0), result({6}, -1.9)};
    WindowLoop loop(backend, words, ramp_features(1000), 1000, loop_tokens(), {});
    const auto segments = drain(loop);
    EXPECT_EQ(backend.prompts.size(), 6u);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, " w2 w3");
    // The segment reports 1.0 even though the chosen result came from the decode at 0.4.
    EXPECT_FLOAT_EQ(segments[0].temperature, 1.0f) << "the last temperature is reported";
    EXPECT_GT(compression_ratio(words(looping)), 2.4);
}

TEST(WindowLoop, SkipsWindowsJudgedSilentOnlyWhenAlsoUnsure) {
    struct Case {
        const char* name;
        float no_speech;
        double avg_logprob;
        size_t generate_calls;  // for the first window
        bool kept;
    };
    for (const Case c :
         {Case{"silent and unsure", 0.9f, -1.5, 1, false},
          Case{"silent but confident", 0.9f, -0.5, 1, true}, Case{"speech", 0.1f, -0.5, 1, true}}) {
        SCOPED_TRACE(c.name);
        Scripted backend;
        // The second result answers the second window at 3000 frames.
        backend.results = {result({1}, c.avg_logprob, c.no_speech), result({2}, -0.1)};
        WindowLoop loop(backend, words, ramp_features(4000), 4000, loop_tokens(), {});
        const auto segments = drain(loop);
        // One decode for the first window in every case: a skipped window is not retried at higher
        // temperatures, even at -1.5.
        EXPECT_EQ(backend.prompts.size(), c.generate_calls + 1);
        ASSERT_FALSE(segments.empty());
        // When the first window is skipped, the first segment comes from the second window.
        EXPECT_EQ(segments.front().text, c.kept ? " w1" : " w2");
        // A skipped window still advances by a full 30 s.
        EXPECT_EQ(backend.window_starts, (std::vector<int>{0, 3000}));
    }
}

TEST(WindowLoop, PromptBudgetNoTimestampsAndWindowsThatWouldNotAdvance) {
    {  // Only the last 223 tokens of previous text go into a prompt.
        Scripted backend;
        backend.results = {result({1}, -0.1)};
        LoopOptions o;
        // The ids 0..89 repeat over 300 tokens, so the kept tail starts at index 300 - 223 = 77.
        for (int i = 0; i < 300; ++i) o.initial_prompt_tokens.push_back(i % 90);
        WindowLoop loop(backend, words, ramp_features(100), 100, loop_tokens(), o);
        drain(loop);
        // One <|startofprev|>, then 223 previous tokens, then the three-token sot sequence.
        ASSERT_EQ(backend.prompts[0].size(), 1u + 223u + 3u);
        EXPECT_EQ(backend.prompts[0][1], 77 % 90);
    }
    {  // Without timestamps: <|notimestamps|> closes the prompt; a window is one segment.
        Scripted backend;
        // The timestamp inside the result is dropped from both the text and the tokens.
        backend.results = {result({1, ts(1.0), 2}, -0.1)};
        LoopOptions o;
        o.without_timestamps = true;
        // 1234 frames of content is 12.34 s, which becomes the single segment's end.
        WindowLoop loop(backend, words, ramp_features(1234), 1234, loop_tokens(), o);
        const auto segments = drain(loop);
        EXPECT_EQ(backend.prompts[0].back(), kNoTs);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].text, " w1 w2");
        EXPECT_EQ(segments[0].tokens, (std::vector<int>{1, 2}));
        EXPECT_NEAR(segments[0].end, 12.34, 1e-9);
    }
    {  // A pair at <|0.00|> with an open tail would seek by zero; the window is passed instead.
        Scripted backend;
        // The pair at 0 would move the seek by zero frames, so the window is passed over without a
        // segment and is not decoded again.
        backend.results = {result({ts(0), ts(0), 1}, -0.1)};
        WindowLoop loop(backend, words, ramp_features(3000), 3000, loop_tokens(), {});
        EXPECT_TRUE(drain(loop).empty());
        EXPECT_EQ(backend.prompts.size(), 1u);
    }
    {  // No content: nothing is encoded or decoded.
        Scripted backend;
        // With zero frames, next() returns nothing and nothing is encoded.
        WindowLoop loop(backend, words, ramp_features(0), 0, loop_tokens(), {});
        EXPECT_FALSE(loop.next());
        EXPECT_TRUE(backend.window_starts.empty());
    }
}

}  // namespace
}  // namespace quillora::whisper
