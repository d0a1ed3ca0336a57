// First-run onboarding, launch at login and the update check, with the real tray application on
// private desktops. Windows are read and pressed through the accessibility bus, as a screen
// reader meets them; screenshots of the onboarding window are kept for a person to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "e2e_session.h"
#include "support/test_support.h"
#include "util/json.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* WELCOME = "Welcome to Quillora";

// One part of a window as the accessibility bus describes it.
struct Part {
    std::string role, name, description;
    bool enabled = false;
};

// The accessibility bus on the desktop's session bus, and the app told to use it.
class AccessibilityBus {
  public:
    AccessibilityBus() {
        setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        launcher_ =
            Child(Subprocess::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}));
    }
    ~AccessibilityBus() { unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"); }

  private:
    Child launcher_;
};

RunResult atspi(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", QUILLORA_ATSPI_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv);
}

// The parts of the window, in reading order; empty when it does not show within timeout.
std::vector<Part> window_parts(const std::string& title, int timeout_s = 60) {
    RunResult r = atspi({"tree", title, std::to_string(timeout_s)});
    std::vector<Part> parts;
    if (r.exit_code != 0) return parts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        Json j = Json::parse(line);
        parts.push_back({j["role"], j["name"], j["description"], j["enabled"]});
    }
    return parts;
}

const Part* find(const std::vector<Part>& parts, const std::string& role, const std::string& name,
                 int index = 0) {
    for (const Part& p : parts)
        if (p.role == role && p.name == name && index-- == 0) return &p;
    return nullptr;
}

const Part* described(const std::vector<Part>& parts, const std::string& description) {
    for (const Part& p : parts)
        if (p.description == description) return &p;
    return nullptr;
}

std::string texts_of(const std::vector<Part>& parts) {
    std::string all;
    for (const Part& p : parts) all += p.role + " '" + p.name + "' '" + p.description + "'\n";
    return all;
}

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

// Onboarded already, on a Wayland session without a microphone: start-up's two alerts say what
// is wrong here and what to do, and offer no button that would open nothing.
TEST(StartupAlertsE2E, SayWhatIsWrongOnLinuxAndOfferOnlyButtonsThatWork) {
    Desktop desktop(/*with_microphone=*/false);
    AccessibilityBus bus;
    fs::create_directories(desktop.data_dir());
    test::write_file(desktop.data_dir() / "config.json", R"({"onboarded": true})");
    setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    App app(desktop);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    const bool sound_settings = run_capture({"sh", "-c", "command -v pavucontrol"}).exit_code == 0;

    std::vector<Part> parts;
    ASSERT_TRUE(test::wait_until(
        [&] {
            parts = window_parts("Quillora", 5);
            return texts_of(parts).find("cannot watch the hotkey") != std::string::npos;
        },
        60s))
        << texts_of(parts) << app.log();
    std::string text = texts_of(parts);
    EXPECT_NE(text.find("Quillora cannot watch the hotkey or paste here"), std::string::npos);
    EXPECT_NE(text.find("need an X11 session whose X server offers XTest and XInput2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("This is a Wayland session"), std::string::npos) << text;
    EXPECT_EQ(text.find("System Settings"), std::string::npos) << text;
    EXPECT_FALSE(find(parts, "push button", "Open Sound Settings")) << text;
    ASSERT_TRUE(find(parts, "push button", "Continue Without")) << text;
    desktop.screenshot(artifact_dir() / "startup-alert-keyboard.png");
    ASSERT_EQ(atspi({"press", "Quillora", "Continue Without"}).exit_code, 0);

    ASSERT_TRUE(test::wait_until(
        [&] {
            parts = window_parts("Quillora", 5);
            return texts_of(parts).find("cannot find a microphone") != std::string::npos;
        },
        60s))
        << texts_of(parts) << app.log();
    text = texts_of(parts);
    EXPECT_NE(text.find("Without one, the hotkey cannot record anything."), std::string::npos);
    EXPECT_NE(text.find("no sound server (PulseAudio or PipeWire) is running"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("System Settings"), std::string::npos) << text;
    EXPECT_EQ(bool(find(parts, "push button", "Open Sound Settings")), sound_settings) << text;
    ASSERT_TRUE(find(parts, "push button", "Continue Without")) << text;
    desktop.screenshot(artifact_dir() / "startup-alert-microphone.png");
    ASSERT_EQ(atspi({"press", "Quillora", "Continue Without"}).exit_code, 0);
    EXPECT_TRUE(app.wait_log("Quillora running.")) << app.log();
}

}  // namespace
