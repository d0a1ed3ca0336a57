// Log-mel features against the reference features stored with the synthetic model's clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "support/test_support.h"
#include "whisper/mel.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace quillora::whisper {
namespace {

// The file is opened at its end so tellg gives its byte size; the element count is that size
// divided by sizeof(float).
std::vector<float> read_f32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> out(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    return out;
}

// A value counts as off when it differs by more than 1e-4, unless the stored value lies within
// 1e-3 of the clip's minimum, which is taken as the clamp floor.
TEST(MelFeatures, MatchReferenceFeaturesOfEveryClip) {
    QUILLORA_REQUIRE_SHARED();
    const auto inputs = test::shared_dir() / "fixtures/whisper-synth/inputs";
    struct Case {
        const char* clip;
        int n_mels;
    };
    for (const Case c :
         {Case{"en_short", 80}, Case{"en_long", 80}, Case{"de_speech", 80}, Case{"white_noise", 80},
          Case{"silence", 80}, Case{"en_short", 128}, Case{"white_noise", 128}}) {
        SCOPED_TRACE(std::string(c.clip) + " mel" + std::to_string(c.n_mels));
        const auto audio = read_wav_16k_mono((inputs / (std::string(c.clip) + ".wav")).string());
        const auto expected =
            read_f32(inputs / (std::string(c.clip) + ".mel" + std::to_string(c.n_mels) + ".f32"));
        // The stored features are exactly one window, n_mels * kWindowFrames values laid out mel
        // by mel.
        ASSERT_EQ(expected.size(), static_cast<size_t>(c.n_mels) * kWindowFrames);

        const LogMel mel = log_mel_spectrogram(audio.data(), audio.size(), c.n_mels, 480000);
        ASSERT_GE(mel.frames, kWindowFrames);
        const float floor = *std::min_element(expected.begin(), expected.end());
        int off = 0;
        double worst = 0;
        for (int m = 0; m < c.n_mels; ++m) {
            for (int t = 0; t < kWindowFrames; ++t) {
                const float want = expected[static_cast<size_t>(m) * kWindowFrames + t];
                const double diff = std::abs(mel.at(m, t) - want);
                // Values sitting on the (max - 8) floor may land on either side of it.
                if (diff > 1e-4 && std::abs(want - floor) > 1e-3) ++off;
                worst = std::max(worst, diff);
            }
        }
        // The largest difference, including those excused at the floor, is reported to help
        // diagnose a failure.
        EXPECT_EQ(off, 0) << "largest difference " << worst;
    }
}

// Every row of the table fits frames = (samples + padding) / 160 with integer division: 159 + 160
// = 319 gives 1, and 55520 + 480000 = 535520 gives 3347.
TEST(MelFeatures, FrameCountsFiltersAndBadInput) {
    // One frame per hop of the padded signal, the last centred frame dropped.
    for (const auto& [samples, padding, frames] : {std::tuple{0, 160, 1},
                                                   {159, 160, 1},
                                                   {160, 160, 2},
                                                   {16000, 160, 101},
                                                   {55520, 480000, 3347}}) {
        const std::vector<float> audio(samples, 0.25f);
        EXPECT_EQ(log_mel_spectrogram(audio.data(), audio.size(), 80, padding).frames, frames)
            << samples << " samples";
    }
    // Silence is the documented -1.5 everywhere (floor of log10(1e-10) normalised).
    const std::vector<float> silence(8000, 0.0f);
    const LogMel quiet = log_mel_spectrogram(silence.data(), silence.size(), 80, 160);
    for (float v : quiet.data) ASSERT_FLOAT_EQ(v, -1.5f);

    // Largest weights of Whisper's own filter banks.
    for (const auto& [n_mels, peak] : {std::pair{80, 0.025881f}, {128, 0.041682f}}) {
        const auto f = mel_filters(n_mels);
        // Each filter bank holds n_mels rows of 201 weights.
        EXPECT_EQ(f.size(), static_cast<size_t>(n_mels) * 201);
        EXPECT_NEAR(*std::max_element(f.begin(), f.end()), peak, 2e-6) << n_mels;
    }

    // A NaN or infinity anywhere in the input must throw Error rather than yield features.
    std::vector<float> bad(4000, 0.1f);
    bad[1234] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(log_mel_spectrogram(bad.data(), bad.size(), 80, 160), Error);
    bad[1234] = std::numeric_limits<float>::infinity();
    EXPECT_THROW(log_mel_spectrogram(bad.data(), bad.size(), 80, 160), Error);
}

// Tones and noise bursts with pauses, `seconds` long, `gain` times louder.
std::vector<float> bursts(double seconds, float gain = 1.0f) {
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    // A fixed-seed linear congruential generator makes the output depend only on the index. So
    // bursts(12) begins with exactly the samples of bursts(5), which is what lets "grown" extend
    // "first".
    uint32_t noise = 12345;
    for (size_t i = 0; i < out.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        // The signal runs in half-second blocks: two on, one silent, so the cycle repeats every
        // 1.5 s.
        const bool on = (i / 8000) % 3 != 2;
        out[i] = on ? gain * (0.2f * std::sin(0.03f * i) + 0.05f * (noise / 4294967296.0f - 0.5f))
                    : 0.0f;
    }
    return out;
}

// Features of a recording that grows, reusing what was computed for its beginning, are those of
// the recording computed afresh, bit for bit: also when a later passage is louder (a new
// floor), when a sample in the middle changes, when the input is shorter, or has other mels.
TEST(MelFeatures, ACacheOfTheEarlierInputGivesTheSameFeatures) {
    std::vector<float> changed = bursts(12);
    changed[3 * 16000 + 7] = 0.5f;
    std::vector<float> louder = bursts(12);
    const std::vector<float> loud = bursts(2, 4.0f);
    // Two seconds at four times the gain follow the 12-second recording, so the ending is louder
    // than anything the cache saw before.
    louder.insert(louder.end(), loud.begin(), loud.end());
    struct Step {
        const char* name;
        std::vector<float> audio;
        int n_mels;
    };
    const std::vector<Step> steps = {
        {"first", bursts(5), 80},
        {"grown", bursts(12), 80},
        {"louder ending", louder, 80},
        {"changed in the middle", changed, 80},
        {"shorter", bursts(2), 80},
        {"other mels", bursts(2.5), 128},
        {"tiny", std::vector<float>(150, 0.1f), 128},
    };
    // One cache serves all steps in order, so each step starts from the state the previous one
    // left. The order matters: the input grows, changes, shrinks, switches mel count, and ends at
    // 150 samples, less than one 160-sample hop.
    MelCache cache;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const LogMel want =
            log_mel_spectrogram(step.audio.data(), step.audio.size(), step.n_mels, 160);
        const LogMel got =
            log_mel_spectrogram(step.audio.data(), step.audio.size(), step.n_mels, 160, cache);
        ASSERT_EQ(got.frames, want.frames);
        ASSERT_EQ(got.data.size(), want.data.size());
        // memcmp demands identical bits, which is stricter than float ==; for example, it
        // distinguishes -0 from 0.
        EXPECT_EQ(std::memcmp(got.data.data(), want.data.data(), want.data.size() * sizeof(float)),
                  0);
    }
}

// With padding 160, 32000 samples give (32000 + 160) / 160 = 201 frames. Frames 100..149 are
// copied into the window and the rest is zero-filled. Starting at 150 with 100 frames would need
// frame 249, so that call throws.
TEST(MelFeatures, WindowIsZeroPaddedToThirtySeconds) {
    std::vector<float> audio(32000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * i);
    const LogMel mel = log_mel_spectrogram(audio.data(), audio.size(), 80, 160);
    const auto window = window_features(mel, 100, 50);
    // The window is laid out mel by mel, with row m starting at m * kWindowFrames.
    ASSERT_EQ(window.size(), 80u * kWindowFrames);
    EXPECT_EQ(window[5 * kWindowFrames + 0], mel.at(5, 100));
    EXPECT_EQ(window[5 * kWindowFrames + 49], mel.at(5, 149));
    EXPECT_EQ(window[5 * kWindowFrames + 50], 0.0f);
    EXPECT_THROW(window_features(mel, 150, 100), Error);
}

}  // namespace
}  // namespace quillora::whisper
