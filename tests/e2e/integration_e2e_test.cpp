// First-run onboarding, launch at login and the update check, with the real tray application on
// private desktops. Windows are read and pressed through the accessibility bus, as a screen
// reader meets them; screenshots of the onboarding window are kept for a person to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "accessibility.h"
#include "e2e_session.h"
#include "support/test_support.h"
#include "util/json.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* WELCOME = "Welcome to Quillora";

Json read_json(const fs::path& path) {
    return Json::parse(test::read_file(path));
}

TEST(OnboardingE2E, WithoutAMicrophoneFinishWaitsUntilReCheckFindsOne) {
    Desktop desktop(/*with_microphone=*/false);
    AccessibilityBus bus;
    const fs::path config = desktop.data_dir() / "config.json";
    {
        App app(desktop, "first.log");
        std::vector<Part> parts = window_parts(WELCOME);
        ASSERT_FALSE(parts.empty()) << app.log();
        const Part* mic = described(parts, "Microphone status");
        ASSERT_TRUE(mic) << texts_of(parts);
        EXPECT_EQ(mic->name, "Status: Not available");
        EXPECT_NE(texts_of(parts).find("no sound server (PulseAudio or PipeWire) is running"),
                  std::string::npos)
            << texts_of(parts);
        EXPECT_EQ(described(parts, "Accessibility status")->name, "Status: Granted");
        EXPECT_EQ(described(parts, "Automation status")->name, "Not needed on this system");
        ASSERT_TRUE(find(parts, "push button", "Finish"));
        EXPECT_FALSE(find(parts, "push button", "Finish")->enabled);
        // No sound settings program here: the microphone's button is disabled and says why.
        const Part* open_mic = find(parts, "push button", "Open Settings", 0);
        ASSERT_TRUE(open_mic);
        EXPECT_FALSE(open_mic->enabled);
        EXPECT_NE(open_mic->description.find("pavucontrol"), std::string::npos);
        EXPECT_TRUE(app.wait_log("Quillora running.")) << app.log();
        desktop.screenshot(artifact_dir() / "onboarding-missing-microphone.png");

        desktop.start_microphone();
        ASSERT_EQ(atspi({"press", WELCOME, "Re-check status"}).exit_code, 0);
        ASSERT_TRUE(test::wait_until(
            [&] {
                parts = window_parts(WELCOME, 5);
                const Part* finish = find(parts, "push button", "Finish");
                return finish && finish->enabled;
            },
            30s))
            << texts_of(parts);
        EXPECT_EQ(described(parts, "Microphone status")->name, "Status: Granted");
        desktop.screenshot(artifact_dir() / "onboarding-all-granted.png");

        ASSERT_EQ(atspi({"press", WELCOME, "Finish"}).exit_code, 0);
        ASSERT_TRUE(test::wait_until([&] { return window_parts(WELCOME, 0).empty(); }, 30s));
        ASSERT_TRUE(fs::exists(config));
        EXPECT_EQ(read_json(config)["onboarded"], true);
    }
    // The next start shows no window.
    App again(desktop, "second.log");
    ASSERT_TRUE(again.wait_log("Quillora running.")) << again.log();
    EXPECT_TRUE(window_parts(WELCOME, 5).empty());
    EXPECT_NE(again.log().find("[startup] Microphone: authorized"), std::string::npos);
}

TEST(OnboardingE2E, AWaylandSessionIsReportedWithItsReason) {
    Desktop desktop;
    AccessibilityBus bus;
    // The session says Wayland; the windows still go to the X server.
    setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    App app(desktop);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    std::vector<Part> parts = window_parts(WELCOME);
    ASSERT_FALSE(parts.empty()) << app.log();
    EXPECT_EQ(described(parts, "Accessibility status")->name, "Status: Not granted");
    EXPECT_NE(texts_of(parts).find("This is a Wayland session"), std::string::npos)
        << texts_of(parts);
    EXPECT_FALSE(find(parts, "push button", "Finish")->enabled);
    EXPECT_TRUE(app.wait_log("[startup] Accessibility trusted: False")) << app.log();
}

}  // namespace
