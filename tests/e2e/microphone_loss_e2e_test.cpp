// The real tray application when its microphone goes away in the middle of a dictation (the
// virtual microphone's module removed, as a USB headset unplugged): the dictation ends with what
// was recorded, is pasted, the user is told why, the tray returns to idle, and once a
// microphone is there again, under another name, the next dictation uses it without a restart.
#include <gtest/gtest.h>

#include "e2e_session.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* HOTKEY = "ctrl+shift+s";

bool pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv).exit_code == 0;
}

struct MicrophoneLossTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        desktop->place_model(test::fixture_model_dir());
    }
    void TearDown() override {
        if (HasFailure() && desktop) keep_logs_of_failed_test(desktop->root());
    }
};

TEST_F(MicrophoneLossTest, UnpluggedMidDictationPastesWhatWasSaidAndTheNextUsesTheNewOne) {
    TargetWindow target(desktop->root(), "unplug-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();
    const fs::path speech = make_speech(desktop->root(), "before the cable came out");

    target.activate();
    press(HOTKEY);
    const auto capture = wait_capture(*desktop, desktop->root() / "unplugged.f32");
    ASSERT_TRUE(capture) << app.log();
    desktop->play(speech);
    ASSERT_TRUE(wait_growth(*capture, 8000 * sizeof(float))) << app.log();
    ASSERT_TRUE(pactl({"unload-module", "module-null-sink"}));

    // No second key press: losing the microphone ends the dictation.
    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 120s))
        << "nothing was pasted\n"
        << app.log();
    const std::string first = target.text();
    EXPECT_EQ(desktop->clipboard(), first);
    EXPECT_TRUE(test::wait_until(
        [&] { return desktop->notification_posted("went away during your dictation"); }, 30s))
        << app.log();
    EXPECT_TRUE(desktop->notification_posted("What was recorded up to then is transcribed"));
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 60s))
        << app.log();
    EXPECT_EQ(read_history(*desktop).front().text, first);
    EXPECT_TRUE(
        test::wait_until([&] { return files_in(desktop->data_dir() / "pending") == 0; }, 30s));
    const fs::path shots = artifact_dir() / "microphone-loss";
    EXPECT_TRUE(test::wait_until(
        [&] {
            desktop->screenshot(shots / "idle.png");
            return red_pixels_in_tray(shots / "idle.png") == 0;
        },
        30s))
        << "the tray still shows a recording; see " << shots;

    // Another microphone arrives and becomes the default: the next dictation records from it.
    ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=16000",
                       "channels=1", "format=float32le"}));
    ASSERT_TRUE(pactl({"set-default-source", "headset.monitor"}));
    const fs::path again = make_speech(desktop->root(), "the new headset works");
    target.activate();
    press(HOTKEY);
    const auto second = wait_capture(*desktop, desktop->root() / "headset.f32");
    ASSERT_TRUE(second) << app.log();
    ASSERT_EQ(run_capture({"paplay", "--device=headset", again.string()}).exit_code, 0);
    ASSERT_TRUE(wait_growth(*second, 8000 * sizeof(float))) << app.log();
    press(HOTKEY);
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 2; }, 120s))
        << app.log();
    const std::string said = read_history(*desktop).front().text;
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(target.text(), first + said);
    EXPECT_EQ(worker_transcript(*desktop, *second, said), said);
}

}  // namespace
