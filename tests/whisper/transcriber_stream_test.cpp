// A transcription fed block by block while the recording grows must end with exactly the
// transcript of the whole recording, whatever was transcribed ahead.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"
#include "synth_whisper.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace quillora::whisper {
namespace {

// Speech clips one after another with short pauses (kept by the speech filter), until `seconds`.
std::vector<float> recording(double seconds) {
    const std::vector<std::vector<float>> clips = {clip("en_long"), clip("de_speech"),
                                                   clip("en_short")};
    std::vector<float> out;
    for (size_t i = 0; out.size() < seconds * 16000; ++i) {
        const auto& c = clips[i % clips.size()];
        out.insert(out.end(), c.begin(), c.end());
        out.insert(out.end(), 8000, 0.0f);
    }
    out.resize(static_cast<size_t>(seconds * 16000));
    return out;
}

void expect_same(const std::vector<Segment>& got, const std::vector<Segment>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].tokens, want[i].tokens);
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].end, want[i].end);
        EXPECT_EQ(got[i].temperature, want[i].temperature);
        EXPECT_EQ(got[i].no_speech_prob, want[i].no_speech_prob);
    }
}

TEST(TranscriptionStream, EndsWithTheTranscriptOfTheWholeRecording) {
    QUILLORA_REQUIRE_SHARED();
    struct Case {
        const char* name;
        double seconds;
        bool vad;
        bool loud_ending;    // raises the log-mel floor of every earlier window
        bool keeps_up;       // all ready work done between blocks, else one step per block
        int most_at_finish;  // encoder passes the finish may need
    };
    for (const Case c : {
             Case{"several windows", 95.0, true, false, true, 2},
             Case{"loud ending", 95.0, true, true, true, 4},
             Case{"no speech filter, behind", 75.0, false, false, false, 4},
             Case{"shorter than a window", 20.0, true, false, true, 1},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio = recording(c.seconds);
        if (c.loud_ending) {
            const auto loud = clip("en_short");
            for (float s : loud) audio.push_back(std::clamp(s * 12.0f, -1.0f, 1.0f));
        }
        TranscribeOptions o;
        o.vad_filter = c.vad;
        o.sampling_seed = 7;
        o.languages = {"en", "de"};
        o.initial_prompt = "Quillora dictation";
        Transcription whole = synth_whisper().transcribe(audio, o);
        const std::vector<Segment> want = drain(whole.segments);

        TranscriptionStream stream(synth_whisper(), o);
        for (size_t at = 0; at < audio.size(); at += 1024) {
            stream.append(audio.data() + at, std::min<size_t>(1024, audio.size() - at));
            if (c.keeps_up)
                while (stream.advance()) {
                }
            else
                stream.advance();
        }
        const int ahead = stream.progress().encodes;
        if (c.keeps_up && c.vad && c.seconds > 60) {
            // A window is taken as soon as its audio has settled: the finish is left with the
            // last window and the unsettled tail, not with what a late look missed.
            const auto p = stream.progress();
            EXPECT_LE(p.seconds - p.seconds_ahead, 33.05) << p.seconds_ahead << " s done ahead";
        }
        Transcription streamed = stream.finish();
        EXPECT_EQ(streamed.info.language, whole.info.language);
        EXPECT_EQ(streamed.info.language_probability, whole.info.language_probability);
        EXPECT_EQ(streamed.info.duration_after_vad, whole.info.duration_after_vad);
        expect_same(drain(streamed.segments), want);
        const int at_finish = stream.progress().encodes - ahead;
        EXPECT_LE(at_finish, c.most_at_finish) << ahead << " encoder passes ahead";
        if (c.seconds > 60) {
            EXPECT_GE(ahead, 2);
        }
        if (c.loud_ending) {
            EXPECT_GE(at_finish, 2) << "the windows under the new floor are redone";
        }
    }
}

TEST(TranscriptionStream, RefusesANonFiniteSampleAndKeepsTheRest) {
    QUILLORA_REQUIRE_SHARED();
    TranscriptionStream stream(synth_whisper(), {});
    const std::vector<float> good(1000, 0.0f);
    std::vector<float> bad(10, 0.0f);
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    stream.append(good.data(), good.size());
    EXPECT_THROW(stream.append(bad.data(), bad.size()), Error);
    EXPECT_EQ(stream.progress().seconds, 1000 / 16000.0);
}

}  // namespace
}  // namespace quillora::whisper
