// Voice-activity detection: the Silero port against its reference probabilities and segments,
// the built-in detector on real clips, and the map back to the original timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "support/test_support.h"
#include "util/files.h"
#include "util/json.h"
#include "whisper/silero_vad.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"
#include "whisper/vad.h"

namespace quillora::whisper {
namespace {

// Root of the Silero fixtures: the weights file, reference.json and the clips folder used below
// all sit under this path.
std::filesystem::path silero_dir() {
    return test::shared_dir() / "fixtures/silero";
}

// Builds one parameter set from reference.json. A null max_speech_duration_s leaves that option at
// its VadOptions default, so only a number overrides it.
VadOptions options_from(const Json& p) {
    VadOptions o;
    o.threshold = p.at("threshold").get<float>();
    o.neg_threshold = p.at("neg_threshold").get<float>();
    o.min_speech_duration_ms = p.at("min_speech_duration_ms").get<int>();
    o.min_silence_duration_ms = p.at("min_silence_duration_ms").get<int>();
    o.speech_pad_ms = p.at("speech_pad_ms").get<int>();
    if (!p.at("max_speech_duration_s").is_null())
        o.max_speech_duration_s = p.at("max_speech_duration_s").get<double>();
    return o;
}

// Turns a JSON list of {start, end} objects into SpeechChunk values, keeping the list order. The
// values are sample indices, the same unit as audio.size().
std::vector<SpeechChunk> chunks_of(const Json& list) {
    std::vector<SpeechChunk> out;
    for (const Json& s : list)
        out.push_back({s.at("start").get<size_t>(), s.at("end").get<size_t>()});
    return out;
}

// Each clip's per-window probabilities must lie within the reference's absolute tolerance.
// Segments are then checked twice, once from the computed probabilities and once from the stored
// ones, so small probability drift cannot hide a segmentation difference.
TEST(SileroVad, MatchesReferenceProbabilitiesAndSegments) {
    QUILLORA_REQUIRE_SHARED();
    const auto vad = SileroSpeechDetector::load((silero_dir() / kSileroWeightsFile).string());
    const Json ref = Json::parse(read_whole_file(silero_dir() / "reference.json"));
    const double tolerance = ref.at("tolerance_abs").get<double>();
    for (const auto& [clip, expected] : ref.at("clips").items()) {
        SCOPED_TRACE(clip);
        const auto audio = read_wav_16k_mono((silero_dir() / "clips" / clip).string());
        // The sample count is checked first, so a different or resampled clip fails here rather
        // than later as a window-count mismatch.
        ASSERT_EQ(audio.size(), expected.at("samples").get<size_t>());
        const auto probs = vad->probabilities(audio.data(), audio.size());
        const auto want = expected.at("probabilities").get<std::vector<float>>();
        ASSERT_EQ(probs.size(), want.size());
        // ASSERT_NEAR stops at the first window out of tolerance, so the failure names one window
        // instead of flooding the log.
        for (size_t i = 0; i < probs.size(); ++i)
            ASSERT_NEAR(probs[i], want[i], tolerance) << "window " << i;
        // Segments are the same from our probabilities and from the stored ones.
        for (const auto& [set, params] : ref.at("speech_timestamp_params").items()) {
            SCOPED_TRACE(set);
            const auto segments = chunks_of(expected.at("speech_timestamps").at(set));
            const VadOptions o = options_from(params);
            EXPECT_EQ(speech_chunks(probs, audio.size(), o), segments);
            // Feeding the stored probabilities tests speech_chunks on its own, apart from the
            // model.
            EXPECT_EQ(speech_chunks(want, audio.size(), o), segments);
        }
    }
}

TEST(SileroVad, WindowCountStateAndBadWeights) {
    QUILLORA_REQUIRE_SHARED();
    const auto path = silero_dir() / kSileroWeightsFile;
    const auto vad = SileroSpeechDetector::load(path.string());
    std::vector<float> tone(1024 * 3);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(0.07f * i);
    // An exact multiple of the window gets no extra window; state restarts for every call.
    const auto first = vad->probabilities(tone.data(), tone.size());
    // 3072 samples give six probabilities, so a window is 512 samples. Below, 513 samples give
    // two, which shows a partial tail still gets its own window, and zero samples give none.
    EXPECT_EQ(first.size(), 6u);
    // A second call on the same input must match exactly, so no recurrent state survives from one
    // call to the next.
    EXPECT_EQ(vad->probabilities(tone.data(), tone.size()), first);
    EXPECT_EQ(vad->probabilities(tone.data(), 513).size(), 2u);
    EXPECT_TRUE(vad->probabilities(tone.data(), 0).empty());

    test::TempDir dir;
    const std::string good = read_whole_file(path);
    struct Case {
        const char* name;
        std::string content;
    };
    std::string wrong_shape = good;
    const auto at = wrong_shape.find("[128,129,3]");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same 11 characters, so the file keeps its length and only the
    // declared shape differs.
    wrong_shape.replace(at, 11, "[129,128,3]");
    // The cases are a file cut in half, a five-byte stub, a short blob of arbitrary bytes, and the
    // swapped shape. Each one must make load throw Error.
    for (const Case& c :
         {Case{"truncated", good.substr(0, good.size() / 2)}, Case{"short", good.substr(0, 5)},
          Case{"not_json", std::string("\x10\0\0\0\0\0\0\0{{{{{{{{{{{{{{{{", 24)},
          Case{"wrong_shape", wrong_shape}}) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / c.name, c.content);
        EXPECT_THROW(SileroSpeechDetector::load((dir / c.name).string()), Error);
    }
    // A path that does not exist must also end in Error.
    EXPECT_THROW(SileroSpeechDetector::load((dir / "absent").string()), Error);
}

TEST(BuiltinVad, FindsSpeechInRealClipsAndNothingInSilenceOrSteadyNoise) {
    QUILLORA_REQUIRE_SHARED();
    const Json ref = Json::parse(read_whole_file(silero_dir() / "reference.json"));
    const VadOptions defaults;  // the transcriber's: 2 s minimum silence, 400 ms padding
    BuiltinSpeechDetector detector;
    struct Case {
        std::filesystem::path wav;
        std::vector<SpeechChunk> must_cover;  // speech that has to be kept
    };
    const auto synth = test::shared_dir() / "fixtures/whisper-synth/inputs";
    // For the Silero clips, the spans to keep are the reference segments under upstream_defaults.
    // The synthetic spans are in samples, so 4000..50000 is 0.25 s to 3.125 s at 16 kHz. An empty
    // list means no chunk may be found at all.
    const std::vector<Case> cases = {
        {silero_dir() / "clips/sentence_pause.wav",
         chunks_of(ref["clips"]["sentence_pause.wav"]["speech_timestamps"]["upstream_defaults"])},
        {silero_dir() / "clips/noise_word.wav",
         chunks_of(ref["clips"]["noise_word.wav"]["speech_timestamps"]["upstream_defaults"])},
        {silero_dir() / "clips/silence.wav", {}},
        {synth / "white_noise.wav", {}},
        {synth / "silence.wav", {}},
        {synth / "en_short.wav", {{4000, 50000}}},
        {synth / "de_speech.wav", {{4000, 64000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wav.filename().string());
        const auto audio = read_wav_16k_mono(c.wav.string());
        const auto found = speech_chunks(detector.probabilities(audio.data(), audio.size()),
                                         audio.size(), defaults);
        if (c.must_cover.empty()) {
            // gtest streams the message only on failure, which here means found is non-empty, so
            // found[0] exists whenever it is read.
            EXPECT_TRUE(found.empty()) << found.size() << " chunks, first at " << found[0].start;
            continue;
        }
        for (const SpeechChunk& s : c.must_cover) {
            bool covered = false;
            // A span counts as covered only when a single found chunk contains it whole. Two
            // chunks that split it between them do not count.
            for (const SpeechChunk& f : found) covered |= f.start <= s.start && s.end <= f.end;
            EXPECT_TRUE(covered) << "speech " << s.start << ".." << s.end << " not kept";
        }
        // Steady low noise around the word is not kept wholesale.
        size_t kept = 0;
        for (const SpeechChunk& f : found) kept += f.end - f.start;
        // Only noise_word.wav is held to this: the summed chunk lengths must be less than the
        // clip's length.
        if (c.wav.filename() == "noise_word.wav") {
            EXPECT_LT(kept, audio.size());
        }
    }
}

TEST(SpeechTimestampsMap, RestoresOriginalTimesAcrossRemovedSilence) {
    // Speech at 1..2 s and 3..4 s: the speech-only timeline is 2 s long.
    const SpeechTimestampsMap map({{16000, 32000}, {48000, 64000}});
    struct Case {
        double t;
        bool is_end;
        double original;
    };
    // With chunks of 1..2 s and 3..4 s, speech-only time 1.0 is the seam between them. As an end
    // it maps to 2.0, the end of the first chunk; as a start it maps to 3.0, the start of the
    // second. Time 2.5, past the last chunk, maps to 4.5, carried on from that chunk's end.
    for (const Case c :
         {Case{0.0, false, 1.0}, Case{0.5, false, 1.5}, Case{1.0, true, 2.0}, Case{1.0, false, 3.0},
          Case{1.25, true, 3.25}, Case{2.0, true, 4.0}, Case{2.5, false, 4.5}}) {
        EXPECT_DOUBLE_EQ(map.original_time(c.t, c.is_end), c.original)
            << c.t << (c.is_end ? " (end)" : " (start)");
    }
    const std::vector<float> audio(70000, 1.0f);
    // collect_chunks joins the two 16000-sample chunks into 32000 samples out of 70000. With no
    // chunks it returns an empty vector.
    EXPECT_EQ(collect_chunks(audio, {{16000, 32000}, {48000, 64000}}).size(), 32000u);
    EXPECT_TRUE(collect_chunks(audio, {}).empty());
}

// The measures of a recording's beginning, kept from an earlier call, give the probabilities
// of the whole recording computed afresh: for a grown recording (the noise floor moves with it),
// one changed in the middle, and a shorter one.
TEST(BuiltinVad, ACacheOfTheEarlierInputGivesTheSameProbabilities) {
    // Samples where (i / 8000) % 4 == 3 are near-silent, so each 2 s cycle is 1.5 s of a modulated
    // tone followed by 0.5 s of near silence.
    auto speech = [](double seconds) {
        std::vector<float> out(static_cast<size_t>(seconds * 16000));
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = (i / 8000) % 4 == 3 ? 0.001f * std::sin(0.9f * i)
                                         : 0.3f * std::sin(0.04f * i) * std::sin(0.0007f * i);
        return out;
    };
    std::vector<float> changed = speech(9);
    // A one-sample spike at 2 s + 100 samples lies inside the part of the recording that the cache
    // already saw in the earlier steps.
    changed[2 * 16000 + 100] = 0.9f;
    // The order matters, because one cache is carried through all four steps: filled by the first,
    // then extended, altered in the middle, and finally cut back to 48160 samples.
    const std::vector<std::pair<const char*, std::vector<float>>> steps = {
        {"first", speech(4)},
        {"grown", speech(9)},
        {"changed in the middle", changed},
        {"shorter", speech(3.01)},
    };
    BuiltinSpeechDetector detector;
    BuiltinSpeechDetector::Cache cache;
    for (const auto& [name, audio] : steps) {
        SCOPED_TRACE(name);
        const auto want = detector.probabilities(audio.data(), audio.size());
        const auto got = detector.probabilities(audio.data(), audio.size(), cache);
        ASSERT_EQ(got.size(), want.size());
        // memcmp compares raw bits, so every float must be bit-identical to the uncached result;
        // nearly equal is not enough.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

}  // namespace
}  // namespace quillora::whisper
