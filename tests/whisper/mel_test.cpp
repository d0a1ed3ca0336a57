// Log-mel features against the reference features stored with the synthetic model's clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "support/test_support.h"
#include "whisper/mel.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace quillora::whisper {
namespace {

std::vector<float> read_f32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> out(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    return out;
}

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
        EXPECT_EQ(off, 0) << "largest difference " << worst;
    }
}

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
        EXPECT_EQ(f.size(), static_cast<size_t>(n_mels) * 201);
        EXPECT_NEAR(*std::max_element(f.begin(), f.end()), peak, 2e-6) << n_mels;
    }

    std::vector<float> bad(4000, 0.1f);
    bad[1234] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(log_mel_spectrogram(bad.data(), bad.size(), 80, 160), Error);
    bad[1234] = std::numeric_limits<float>::infinity();
    EXPECT_THROW(log_mel_spectrogram(bad.data(), bad.size(), 80, 160), Error);
}

TEST(MelFeatures, WindowIsZeroPaddedToThirtySeconds) {
    std::vector<float> audio(32000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * i);
    const LogMel mel = log_mel_spectrogram(audio.data(), audio.size(), 80, 160);
    const auto window = window_features(mel, 100, 50);
    ASSERT_EQ(window.size(), 80u * kWindowFrames);
    EXPECT_EQ(window[5 * kWindowFrames + 0], mel.at(5, 100));
    EXPECT_EQ(window[5 * kWindowFrames + 49], mel.at(5, 149));
    EXPECT_EQ(window[5 * kWindowFrames + 50], 0.0f);
    EXPECT_THROW(window_features(mel, 150, 100), Error);
}

}  // namespace
}  // namespace quillora::whisper
