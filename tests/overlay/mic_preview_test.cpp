// The preview engine on a real PortAudio stream: a microphone fed from a file through ALSA's
// file plugin (exact samples, not paced), and a microphone that cannot be opened.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "overlay/mic_preview.h"
#include "support/test_support.h"

using namespace quillora;
using namespace std::chrono_literals;

namespace {

// ALSA reads ~/.asoundrc when PortAudio initialises; TempHome points HOME at a fresh folder.
void write_asoundrc(const test::TempHome& home, const std::string& text) {
    test::write_file(home.path() / ".asoundrc", text);
}

const char* FILE_MIC = R"(
pcm.filemic_raw {
    type file
    slave.pcm "null"
    file "/dev/null"
    infile { @func getenv vars [ MIC_FILE ] default "/dev/zero" }
    format "raw"
}
pcm.filemic {
    type plug
    slave { pcm "filemic_raw" format FLOAT_LE rate 16000 channels 1 }
}
pcm.!default { type asym playback.pcm "null" capture.pcm "filemic" }
)";

}  // namespace

TEST(MicPreviewEngine, StreamsTheMicrophoneIntoBarsAndClosesCleanly) {
    test::TempHome home;
    write_asoundrc(home, FILE_MIC);
    // A steady negative tone-free level: every bar should come out negative.
    std::vector<float> samples(16000 * 4, -0.3f);
    const auto mic = home.path() / "mic.raw";
    std::ofstream(mic, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    setenv("MIC_FILE", mic.c_str(), 1);

    MicPreviewEngine engine;
    ASSERT_FALSE(engine.error()) << *engine.error();
    EXPECT_TRUE(engine.streaming());
    std::vector<float> bars;
    EXPECT_TRUE(test::wait_until(
        [&] {
            bars = engine.bins();
            return bars.size() == 100u && bars[99] < -0.5f;
        },
        20s))
        << "no audio reached the preview";
    engine.close();
    EXPECT_FALSE(engine.streaming());
    // After close no callback runs: the history stays as it was.
    const auto held = engine.history().snapshot();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(engine.history().snapshot(), held);
    engine.close();
    EXPECT_EQ(engine.bins().size(), 100u);
}

TEST(MicPreviewEngine, UnavailableMicrophoneIsReportedNotThrown) {
    test::TempHome home;
    write_asoundrc(home, "pcm.!default { type hw card 99 }\nctl.!default { type hw card 99 }\n");
    MicPreviewEngine engine;
    ASSERT_TRUE(engine.error().has_value());
    EXPECT_FALSE(engine.error()->empty());
    EXPECT_FALSE(engine.streaming());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.bins(), std::vector<float>(100, 0.0f));
    engine.close();
    engine.close();

    // One block of 533 samples fills one bar at the right, spread into its left neighbour.
    std::vector<float> block(MicPreviewEngine::BLOCK_FRAMES, 0.4f);
    engine.history().add_samples(block.data(), block.size());
    std::vector<float> bars = engine.bins();
    EXPECT_GT(bars[99], 0.8f);
    EXPECT_GT(bars[98], 0.1f);
    EXPECT_LT(bars[97], 0.001f);
    EXPECT_EQ(bars[96], 0.0f);
}
