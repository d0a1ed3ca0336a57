// The transcriber end to end on the synthetic model: the model is random, so these check the
// structure of what comes out (segments, times, duration, language, errors), not the words.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.h"
#include "synth_whisper.h"
#include "util/json.h"
#include "util/subprocess.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/silero_vad.h"
#include "whisper/tokenizer.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace quillora::whisper {
namespace {

// Shared checks: starts never go back, each segment has positive length and ends by `limit`, the
// text is exactly the decoded tokens, and the average log-prob is at most zero.
void expect_well_formed(const std::vector<Segment>& segments, double limit) {
    const Tokenizer tok = Tokenizer::load((synth() / "model/tokenizer.json").string());
    double previous_start = 0.0;
    for (const Segment& s : segments) {
        EXPECT_GE(s.start, previous_start);
        EXPECT_LT(s.start, s.end);
        EXPECT_LE(s.end, limit);
        EXPECT_EQ(s.text, tok.decode(s.tokens)) << "text keeps its own leading space";
        // The text must hold at least one character that is not a space.
        EXPECT_NE(s.text.find_first_not_of(' '), std::string::npos);
        EXPECT_LE(s.avg_logprob, 0.0);
        previous_start = s.start;
    }
}

TEST(Transcriber, TranscribesClipsIntoTimedSegments) {
    QUILLORA_REQUIRE_SHARED();
    struct Case {
        const char* clip;
        bool vad;
        bool without_timestamps;
    };
    // The cases cover decoding without VAD, decoding without timestamps, and VAD on.
    for (const Case c : {Case{"en_short", false, false}, Case{"en_long", false, true},
                         Case{"de_speech", true, false}}) {
        SCOPED_TRACE(c.clip);
        const auto audio = clip(c.clip);
        TranscribeOptions o;
        o.language = "en";
        o.vad_filter = c.vad;
        o.without_timestamps = c.without_timestamps;
        Transcription t = synth_whisper().transcribe(audio, o);
        // Duration counts the input samples at 16 kHz, before any filtering.
        EXPECT_DOUBLE_EQ(t.info.duration, audio.size() / 16000.0);
        EXPECT_LE(t.info.duration_after_vad, t.info.duration);
        if (!c.vad) {
            EXPECT_DOUBLE_EQ(t.info.duration_after_vad, t.info.duration);
        }
        EXPECT_EQ(t.info.language, "en");
        // A language given outright is reported with probability 1.
        EXPECT_EQ(t.info.language_probability, 1.0);
        const auto segments = drain(t.segments);
        expect_well_formed(segments, 30.0);
        // next() on a drained stream keeps returning nothing.
        EXPECT_FALSE(t.segments.next()) << "an ended stream stays ended";
    }
}

// The warm-up runs through the same reusable buffers as transcription: nothing of it may show in
// the next transcript. With a fixed sampling seed, one audio gives one transcript.
TEST(Transcriber, AWarmedUpModelGivesTheSameTranscriptAsAFreshOne) {
    QUILLORA_REQUIRE_SHARED();
    TranscribeOptions options;
    options.sampling_seed = 7;
    const auto transcript = [&](WhisperModel& model) {
        auto result = model.transcribe(clip("en_short"), options);
        std::string text;
        for (const Segment& s : drain(result.segments)) text += s.text;
        return text;
    };
    // Separate models, not the shared one, so the warm-up on one cannot reach the other.
    auto fresh = WhisperModel::load((synth() / "model").string(), {"int8", 1});
    const std::string expected = transcript(*fresh);
    ASSERT_FALSE(expected.empty());
    auto warmed = WhisperModel::load((synth() / "model").string(), {"int8", 1});
    warmed->warm_up();
    EXPECT_EQ(transcript(*warmed), expected);
    warmed->warm_up();  // between transcriptions too
    EXPECT_EQ(transcript(*warmed), expected);
}

TEST(Transcriber, DetectsTheLanguageOnTheFirstWindow) {
    QUILLORA_REQUIRE_SHARED();
    const auto audio = clip("de_speech");
    TranscribeOptions o;
    o.vad_filter = false;
    Transcription t = synth_whisper().transcribe(audio, o);
    // The model's own ranking of the same window.
    const auto model = Model::load((synth() / "model").string(), {"int8", 1});
    const LogMel mel = log_mel_spectrogram(audio.data(), audio.size(), 80, kHopLength);
    // window_features with frames from 0 to mel.frames - 1 gives the first window's input; front()
    // holds the top-ranked language.
    const auto ranked = model->detect_language(
        model->encode(window_features(mel, 0, mel.frames - 1), kWindowFrames));
    // Language tokens take the form <|code|>, so the reported code must match the top token.
    EXPECT_EQ("<|" + t.info.language + "|>", ranked.front().token);
    EXPECT_NEAR(t.info.language_probability, ranked.front().probability, 1e-6);
    expect_well_formed(drain(t.segments), 30.0);

    o.language = "";  // empty means detect, too
    EXPECT_EQ(synth_whisper().transcribe(audio, o).info.language, t.info.language);
}

// An allow-list restricts the language scores to its tokens before choosing: the same ranking
// among them, the probabilities renormalised over them alone.
TEST(Transcriber, AnAllowListRestrictsTheDetectedLanguage) {
    QUILLORA_REQUIRE_SHARED();
    const auto audio = clip("de_speech");
    const auto model = Model::load((synth() / "model").string(), {"int8", 1});
    const LogMel mel = log_mel_spectrogram(audio.data(), audio.size(), 80, kHopLength);
    const EncoderOutput window =
        model->encode(window_features(mel, 0, mel.frames - 1), kWindowFrames);
    const auto ranked = model->detect_language(window);
    // Strips the two leading and two trailing characters, so "<|en|>" gives "en".
    const auto code = [](const LanguageProbability& l) {
        return l.token.substr(2, l.token.size() - 4);
    };
    // The clip's own label A and two others, C ranked above B.
    const LanguageProbability a = ranked[0], c = ranked[2], b = ranked[4];

    // The ids are given out of order, and the result comes back ranked by probability.
    const auto restricted = model->detect_language(window, {b.id, a.id, c.id});
    ASSERT_EQ(restricted.size(), 3u);
    // Restricted probabilities are renormalised over the allowed ids alone; for example C becomes
    // c / (a + b + c).
    const double sum = a.probability + b.probability + c.probability;
    EXPECT_EQ(restricted[0].token, a.token);
    EXPECT_EQ(restricted[1].token, c.token);
    EXPECT_EQ(restricted[2].token, b.token);
    EXPECT_NEAR(restricted[1].probability, c.probability / sum, 1e-5);
    // sot is no language token, so restricting to it throws.
    EXPECT_THROW(model->detect_language(window, {model->special_tokens().sot}), Error);

    struct Case {
        std::vector<std::string> languages;
        std::string language;  // given outright
        std::string expected;
        double probability;
    };
    const double c_among_b = c.probability / (b.probability + c.probability);
    for (const Case& k : {
             // With no allow-list, detection ranks every language.
             Case{{}, "", code(a), a.probability},
             Case{{code(b)}, "", code(b), 1.0},  // one language: no detection
             Case{{code(b), code(c)}, "", code(c), c_among_b},
             Case{{code(c), code(b), code(c)}, "", code(c), c_among_b},
             Case{{"xx", code(b)}, "", code(b), 1.0},  // unknown codes are left out
             Case{{"xx"}, "", code(a), a.probability},
             Case{{code(b)}, "en", "en", 1.0},  // a language given outright wins
         }) {
        SCOPED_TRACE(::testing::PrintToString(k.languages) + " " + k.language);
        TranscribeOptions o;
        o.vad_filter = false;
        o.languages = k.languages;
        if (!k.language.empty()) o.language = k.language;
        const Transcription t = synth_whisper().transcribe(audio, o);
        EXPECT_EQ(t.info.language, k.expected);
        EXPECT_NEAR(t.info.language_probability, k.probability, 1e-5);
    }

    // The transcript is the allowed language's, as if it had been given.
    const auto text = [&](TranscribeOptions o) {
        o.vad_filter = false;
        o.sampling_seed = 3;
        auto t = synth_whisper().transcribe(audio, o);
        std::string out;
        for (const Segment& s : drain(t.segments)) out += s.text;
        return out;
    };
    TranscribeOptions given, allowed;
    given.language = code(b);
    allowed.languages = {code(b)};
    // Allowing one language gives the same transcript as giving it outright.
    EXPECT_EQ(text(allowed), text(given));
}

TEST(Transcriber, EmptyOrSilentInputGivesNoSegments) {
    QUILLORA_REQUIRE_SHARED();
    for (const bool vad : {false, true}) {
        SCOPED_TRACE(vad ? "vad" : "no vad");
        TranscribeOptions o;
        o.vad_filter = vad;
        o.language = "en";
        // An empty input has zero duration and yields no segments, with or without VAD.
        Transcription empty = synth_whisper().transcribe({}, o);
        EXPECT_EQ(empty.info.duration, 0.0);
        EXPECT_FALSE(empty.segments.next());
    }
    // The built-in detector finds no speech in digital silence: nothing is decoded at all.
    TranscribeOptions o;
    Transcription silent = synth_whisper().transcribe(clip("silence"), o);
    EXPECT_DOUBLE_EQ(silent.info.duration, 2.0);
    EXPECT_EQ(silent.info.duration_after_vad, 0.0);
    EXPECT_FALSE(silent.segments.next());
    // No time was spent decoding or encoding, which shows the model was never run.
    EXPECT_EQ(silent.segments.timings().decode_s, 0.0);
    EXPECT_EQ(silent.segments.timings().encode_s, 0.0) << "no language detection without speech";
    // The language stays empty because detection never ran.
    EXPECT_EQ(silent.info.language, "");
}

TEST(Transcriber, VoiceFilterCutsLongPausesAndRestoresTimes) {
    QUILLORA_REQUIRE_SHARED();
    // Speech, 6 s of silence, speech: the pause leaves the decoded audio.
    const auto speech = clip("en_short");
    std::vector<float> audio = speech;
    // Six seconds of zeros at 16 kHz between the two copies.
    audio.insert(audio.end(), 6 * 16000, 0.0f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    // An empty path selects the built-in detector; the path selects the Silero weights.
    for (const std::string& weights :
         {std::string(), (test::shared_dir() / "fixtures/silero" / kSileroWeightsFile).string()}) {
        SCOPED_TRACE(weights.empty() ? "built-in" : "silero");
        TranscribeOptions o;
        o.language = "en";
        o.vad_model = weights;
        Transcription t = synth_whisper().transcribe(audio, o);
        EXPECT_DOUBLE_EQ(t.info.duration, audio.size() / 16000.0);
        // More than 4 of the 6 s of pause must be cut.
        EXPECT_LT(t.info.duration_after_vad, t.info.duration - 4.0);
        // The kept audio must still cover both copies of the speech, within 1 s.
        EXPECT_GT(t.info.duration_after_vad, 2 * speech.size() / 16000.0 - 1.0);
        // Segment times are back on the original timeline, so they can run past the decoded
        // duration.
        expect_well_formed(drain(t.segments), t.info.duration + 30.0);
    }
}

TEST(Transcriber, RejectsBadInputClearly) {
    QUILLORA_REQUIRE_SHARED();
    std::vector<float> audio(16000, 0.1f);
    // The error message must name the index of the bad sample, 777.
    audio[777] = std::numeric_limits<float>::quiet_NaN();
    try {
        synth_whisper().transcribe(audio, {});
        FAIL() << "NaN samples were accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("777"), std::string::npos) << e.what();
    }
    TranscribeOptions o;
    o.language = "xx";
    // An unknown language code is refused before any decoding.
    EXPECT_THROW(synth_whisper().transcribe(std::vector<float>(16000, 0.1f), o), Error);
    o.language = "en";
    // A JSON file given as VAD weights must be refused.
    o.vad_model = (synth() / "model/config.json").string();  // not a weights file
    EXPECT_THROW(synth_whisper().transcribe(std::vector<float>(16000, 0.1f), o), Error);

    test::TempDir dir;
    // Every file but tokenizer.json is copied, so the load has to notice the missing one.
    for (const char* f : {"model.bin", "config.json", "vocabulary.json"})
        std::filesystem::copy_file(synth() / "model" / f, dir / f);
    EXPECT_THROW(WhisperModel::load(dir.path().string()), whisper::ModelDamaged)
        << "no tokenizer.json";
    test::write_file(dir / "tokenizer.json", "not json");
    try {
        WhisperModel::load(dir.path().string());
        ADD_FAILURE() << "a tokenizer.json that is not JSON was accepted";
    } catch (const whisper::ModelDamaged& e) {
        // The error must name the damaged file.
        EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos) << e.what();
    }
}

// A WAV file built from its format fields and a data chunk of `data` bytes.
std::string wav(int format, int channels, int rate, int bits, const std::string& data) {
    // Little-endian writers: u16 puts the low byte first, and u32 puts its low half first.
    const auto u16 = [](int v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
    const auto u32 = [&](std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    // The fmt chunk is 16 bytes; for 16000 Hz mono 32-bit the byte rate is 64000 and the block
    // align is 4.
    const std::string fmt = "fmt " + u32(16) + u16(format) + u16(channels) + u32(rate) +
                            u32(rate * channels * bits / 8) + u16(channels * bits / 8) + u16(bits);
    const std::string body = "WAVE" + fmt + "data" + u32(data.size()) + data;
    // The RIFF size is the length of everything after the RIFF tag and the size field.
    return "RIFF" + u32(body.size()) + body;
}

TEST(WavReader, DamagedFilesAreRefusedWithAReasonAndAChunkWithoutASampleIsEmpty) {
    test::TempDir dir;
    const std::string two_floats(8, '\0');
    const std::string sound = wav(3, 1, 16000, 32, two_floats);
    // A null error means the file must be read and give `samples` samples; otherwise the error
    // text must hold the given phrase.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr: read
        std::size_t samples;
    } cases[] = {
        {"float", sound, nullptr, 2},
        {"a float chunk shorter than one sample", wav(3, 1, 16000, 32, "ab"), nullptr, 0},
        {"pcm", wav(1, 1, 16000, 16, "abcd"), nullptr, 2},
        {"not a wave", "hello, this is text", "is not a RIFF/WAVE file", 0},
        {"cut inside the data", sound.substr(0, sound.size() - 3), "truncated chunk 'data'", 0},
        {"stereo", wav(1, 2, 16000, 16, "abcd"), "expected 16 kHz mono audio", 0},
        {"8-bit", wav(1, 1, 16000, 8, "ab"), "unsupported sample format", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "in.wav", c.bytes);
        try {
            // Two bytes of 32-bit float data is less than one sample, so that case reads as empty
            // rather than failing.
            EXPECT_EQ(read_wav_16k_mono((dir / "in.wav").string()).size(), c.samples);
            // Reaching this line means the read succeeded, which only a case without an expected
            // error allows.
            EXPECT_EQ(c.error, nullptr);
        } catch (const Error& e) {
            // A case that expected success but threw stops here, with the message shown.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace quillora::whisper

namespace quillora::whisper {
namespace {

TEST(WhisperRunTranscribe, PrintsSegmentsTextLanguageDurationAndTimings) {
    QUILLORA_REQUIRE_SHARED();
    const auto tool = test::bin_dir() / "whisper-run";
    // The suite still passes where the command-line tool was not built.
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "whisper-run is not built";
    const std::string model = (synth() / "model").string();
    const std::string wav = (synth() / "inputs/en_short.wav").string();
    const RunResult run = run_capture({tool.string(), "transcribe", "--model", model, "--audio",
                                       wav, "--language", "en", "--no-vad", "--threads", "1",
                                       "--initial-prompt", "The license grants you"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json out = Json::parse(run.out);
    std::string joined;
    for (const Json& s : out.at("segments")) {
        EXPECT_LT(s.at("start").get<double>(), s.at("end").get<double>());
        joined += s.at("text").get<std::string>();
    }
    // The top-level text is the joined segment texts with only the leading spaces removed.
    const auto first = joined.find_first_not_of(' ');
    EXPECT_EQ(out.at("text").get<std::string>(),
              first == std::string::npos ? "" : joined.substr(first));
    EXPECT_EQ(out.at("language"), "en");
    EXPECT_EQ(out.at("language_probability"), 1.0);
    // en_short's length: 55509 samples at 16 kHz.
    EXPECT_NEAR(out.at("duration").get<double>(), 3.4693125, 1e-9);
    for (const char* key : {"load_s", "features_s", "encode_s", "decode_s"})
        EXPECT_GE(out.at("timings").at(key).get<double>(), 0.0) << key;

    struct Failure {
        std::vector<std::string> args;
        int exit_code;
    };
    // Exit code 2 for a missing --audio or a beam size of 0; exit code 1 when a file that is no
    // audio or an unknown language is refused.
    for (const Failure& f :
         {Failure{{"transcribe", "--model", model}, 2},
          Failure{{"transcribe", "--model", model, "--audio", wav, "--beam-size", "0"}, 2},
          Failure{{"transcribe", "--model", model, "--audio", model + "/config.json"}, 1},
          Failure{{"transcribe", "--model", model, "--audio", wav, "--language", "xx"}, 1}}) {
        std::vector<std::string> argv = {tool.string()};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        const RunResult bad = run_capture(argv);
        EXPECT_EQ(bad.exit_code, f.exit_code) << bad.err;
        // Every failure is reported on stderr with the tool and subcommand as a prefix.
        EXPECT_NE(bad.err.find("whisper-run transcribe: "), std::string::npos) << bad.err;
    }
}

}  // namespace
}  // namespace quillora::whisper
