// The commands that reach the running app from outside (`quillora --toggle` and
// `quillora --settings`, for desktops where a key is bound to a command or there is no tray),
// and what a desktop without a tray host is told at start-up.
#include <gtest/gtest.h>

#include <sstream>

#include "accessibility.h"
#include "e2e_session.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* SETTINGS_TITLE = "Quillora Settings";
constexpr uintmax_t HALF_SECOND = 8000 * sizeof(float);

RunResult run_app_command(const fs::path& executable, const std::string& command) {
    return run_capture({executable.string(), command});
}

size_t count(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

std::string settings_window_id() {
    std::istringstream lines(
        run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Quillora Settings$"}).out);
    std::string id;
    std::getline(lines, id);
    return id;
}

// With no instance, the toggle does nothing and says so: no data folder yet, or the lock and
// socket an ended instance left behind. It never starts an app of its own.
TEST(ToggleCommand, WithNoInstanceRunningExitsOneWithAMessage) {
    test::TempHome home;
    const fs::path data = home.path() / ".local" / "share" / "Sayvane";
    for (bool leftovers : {false, true}) {
        SCOPED_TRACE(leftovers ? "an ended instance's files" : "no data folder");
        if (leftovers) {
            fs::create_directories(data);
            test::write_file(data / "instance.lock", "12345\n");
            test::write_file(data / "instance.sock", "");
        }
        const RunResult r = run_app_command(test::bin_dir() / "quillora", "--toggle");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Quillora is not running\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(data / "heartbeat"));
    }
}

struct CommandsE2E : ::testing::Test {
    void TearDown() override {
        if (!HasFailure() || !desktop) return;
        keep_logs_of_failed_test(desktop->root());
    }

    std::unique_ptr<Desktop> desktop;
};

// Two toggles from a terminal make one dictation, pasted into the window that was active, as
// the hotkey's two presses would; a desktop with a tray is not told about a missing one.
TEST_F(CommandsE2E, TwoTogglesMakeOneDictationPastedIntoTheActiveWindow) {
    QUILLORA_REQUIRE_SHARED();
    desktop = std::make_unique<Desktop>();
    desktop->place_model(test::fixture_model_dir());
    TargetWindow target(desktop->root(), "toggle-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();
    const fs::path speech = make_speech(desktop->root(), "a dictation started from the command");
    const fs::path exe = App::executable(*desktop);

    target.activate();
    RunResult r = run_app_command(exe, "--toggle");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto capture = wait_capture(*desktop, desktop->root() / "toggle.f32");
    ASSERT_TRUE(capture) << "the toggle started no recording\n" << app.log();
    desktop->play(speech);
    ASSERT_TRUE(wait_growth(*capture, HALF_SECOND)) << "the capture stopped";
    r = run_app_command(exe, "--toggle");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 120s))
        << "nothing was pasted\n"
        << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 60s))
        << app.log();
    EXPECT_EQ(read_history(*desktop).front().text, target.text());
    EXPECT_EQ(desktop->clipboard(), target.text());
    EXPECT_EQ(count(app.log(), "[hotkey] toggle command"), 2u) << app.log();
    EXPECT_TRUE(app.running());
    EXPECT_FALSE(desktop->notification_posted("no tray icon"));
}

// Without a tray host: `--settings` starts the app with its settings window open, the user is
// told once how to reach the app, and a later `--settings` shows the running app's window
// again instead of starting another app.
TEST_F(CommandsE2E, SettingsCommandStartsTheAppOrShowsTheRunningOnesWindowWithoutATray) {
    desktop = std::make_unique<Desktop>(/*with_microphone=*/false, /*with_tray=*/false);
    test::write_file(desktop->data_dir() / "config.json", R"({"onboarded": true})");
    AccessibilityBus bus;
    App app(*desktop, "app.log", {}, {"--settings"});
    ASSERT_FALSE(window_parts(SETTINGS_TITLE, 60).empty()) << app.log();

    ASSERT_TRUE(test::wait_until([&] { return desktop->notification_posted("no tray icon"); }, 30s))
        << app.log();
    EXPECT_TRUE(desktop->notification_posted("to start or stop a dictation"));
    EXPECT_TRUE(desktop->notification_posted("quillora --settings"));

    const std::string id = settings_window_id();
    ASSERT_FALSE(id.empty());
    run_capture({"xdotool", "windowactivate", "--sync", id});
    press("ctrl+w");
    ASSERT_TRUE(test::wait_until([] { return settings_window_id().empty(); }, 20s));

    const RunResult r = run_app_command(App::executable(*desktop), "--settings");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(window_parts(SETTINGS_TITLE, 30).empty()) << app.log();
    EXPECT_TRUE(app.running());
    EXPECT_EQ(count(app.log(), "[menu] settings window shown"), 2u) << app.log();
    // Once: the monitor's log (the desktop's own file) holds each notification posted.
    EXPECT_EQ(count(test::read_file(desktop->root() / "notifications.log"), "no tray icon"), 1u);
}

}  // namespace
