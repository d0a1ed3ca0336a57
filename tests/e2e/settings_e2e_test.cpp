// The settings window of the real tray application on a private desktop: opened by its key while
// another program has the focus, read and pressed through the accessibility bus, its effects
// checked where the user would find them (config.json, the microphone streams of the sound
// server, the global hotkey, the overlay on screen, the worker's log). Screenshots are kept for a
// person to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QImage>
#include <algorithm>
#include <sstream>
#include <thread>

#include "accessibility.h"
#include "e2e_session.h"
#include "engine/whisper_catalog.h"
#include "support/test_support.h"
#include "util/json.h"
#include "worker/worker_support.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* TITLE = "Quillora Settings";
constexpr const char* SETTINGS_KEY = "ctrl+shift+comma";

Json read_config(const Desktop& desktop) {
    const fs::path path = desktop.data_dir() / "config.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json::object();
    try {
        return Json::parse(test::read_file(path));
    } catch (...) {
        return Json::object();  // replaced while read
    }
}

// A value of config.json, or null.
Json config_value(const Desktop& desktop, const std::string& section, const std::string& key) {
    Json config = read_config(desktop);
    if (!config.contains(section) || !config[section].is_object()) return nullptr;
    return config[section].value(key, Json());
}

// Recording streams the sound server has open (the previews' and a dictation's).
int microphone_streams() {
    RunResult r = run_capture({"pactl", "list", "short", "source-outputs"});
    return int(std::count(r.out.begin(), r.out.end(), '\n'));
}

std::string settings_window_id() {
    RunResult r =
        run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Quillora Settings$"});
    std::istringstream lines(r.out);
    std::string id;
    std::getline(lines, id);
    return id;
}

std::pair<int, int> window_position(const std::string& id) {
    RunResult r = run_capture({"xdotool", "getwindowgeometry", "--shell", id});
    int x = -1, y = -1;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    return {x, y};
}

// Scrolls the tab under the window's middle to its end with the mouse wheel.
void scroll_to_bottom(const std::vector<Part>& parts) {
    const Part* window = find(parts, "filler", "Settings tabs");
    if (!window) return;
    run_capture({"xdotool", "mousemove", std::to_string(window->x + window->width / 2),
                 std::to_string(window->y + window->height / 2), "click", "--repeat", "8", "5"});
}

void click(const Part& part) {
    run_capture({"xdotool", "mousemove", std::to_string(part.x + part.width / 2),
                 std::to_string(part.y + part.height / 2), "click", "1"});
}

size_t count_of(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// Pixels of each style's colours in a box of the screenshot: the sand style's pale dunes and
// the ember style's red-orange line.
struct StylePixels {
    int sand = 0, ember = 0;
};
StylePixels style_pixels(const fs::path& screenshot, QRect box) {
    QImage image(QString::fromStdString(screenshot.string()));
    box = box.intersected(image.rect());
    StylePixels n;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 170 && c.green() > 150 && c.red() - c.blue() > 30) ++n.sand;
            if (c.red() > 140 && c.red() - c.green() > 60 && c.blue() < 90) ++n.ember;
        }
    return n;
}

struct SettingsE2E : ::testing::Test {
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<AccessibilityBus> bus;
    std::unique_ptr<App> app;
    std::unique_ptr<TargetWindow> target;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        desktop->place_model(test::fixture_model_dir());
        test::write_file(desktop->data_dir() / "config.json", R"({"onboarded": true})");
        bus = std::make_unique<AccessibilityBus>();
    }

    void TearDown() override {
        target.reset();
        app.reset();
        bus.reset();
        desktop.reset();
    }

    void start_app() {
        target = std::make_unique<TargetWindow>(desktop->root(), "another-program");
        app = std::make_unique<App>(*desktop);
        ASSERT_TRUE(app->wait_log("Quillora running.")) << app->log();
    }

    // The Settings key pressed while another program has the focus (the global monitor sees
    // only keys bound for other programs). Returns the window's parts.
    std::vector<Part> press_settings_key() {
        target->activate();
        // The app learns that it lost the focus on its own X connection, which the key monitor
        // does not wait for: a key pressed at once may still count as typed into the app.
        std::this_thread::sleep_for(500ms);
        press(SETTINGS_KEY);
        return window_parts(TITLE, 30);
    }

    // Control+W in the settings window; true once it is gone from the screen.
    bool close_settings() {
        const std::string id = settings_window_id();
        run_capture({"xdotool", "windowactivate", "--sync", id});
        press("ctrl+w");
        return test::wait_until([] { return settings_window_id().empty(); }, 20s);
    }

    std::string shot(const std::string& name) {
        const fs::path path = artifact_dir() / "settings" / name;
        desktop->screenshot(path);
        return path.string();
    }
};

TEST_F(SettingsE2E, ItsKeyOpensFiveTabsReCentresOnASecondPressAndKeepsTheTabAcrossClosing) {
    start_app();
    std::vector<Part> parts = press_settings_key();
    ASSERT_FALSE(parts.empty()) << app->log();
    std::vector<std::string> tabs;
    for (const Part& p : parts)
        if (p.role == "page tab") tabs.push_back(p.name);
    EXPECT_EQ(tabs, (std::vector<std::string>{"General", "Transcription", "Personalization",
                                              "History", "About"}))
        << texts_of(parts);
    // Every control on the General tab is named.
    for (const char* role : {"push button", "check box", "radio button", "text"})
        for (const Part& p : parts)
            if (p.role == role && p.showing) {
                EXPECT_FALSE(p.name.empty()) << role;
            }
    EXPECT_TRUE(find(parts, "check box", "Launch at login"));
    EXPECT_TRUE(find(parts, "text", "Recording hotkey"));
    // The previews open the microphone while the window is shown.
    EXPECT_TRUE(test::wait_until([] { return microphone_streams() == 1; }, 20s))
        << microphone_streams() << " streams\n"
        << app->log();

    // Speech into the microphone moves both previews.
    const fs::path speech =
        make_speech(desktop->root(), "the previews move with the voice of the speaker");
    std::thread speaker([&] { desktop->play(speech); });
    std::this_thread::sleep_for(1500ms);
    const std::string general = shot("general-tab-speaking.png");
    speaker.join();

    // A second press while it is open (and was moved away) re-centres it and starts no second
    // preview stream.
    const std::string id = settings_window_id();
    const auto centred = window_position(id);
    run_capture({"xdotool", "windowmove", "--sync", id, "20", "20"});
    ASSERT_TRUE(test::wait_until([&] { return window_position(id) != centred; }, 10s));
    press_settings_key();
    EXPECT_TRUE(test::wait_until([&] { return window_position(id) == centred; }, 20s))
        << window_position(id).first << "," << window_position(id).second;
    EXPECT_EQ(count_of(app->log(), "[settings] window opened at screen"), 2u) << app->log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(microphone_streams(), 1);

    // Closing keeps the chosen tab for the next show and closes the microphone.
    ASSERT_EQ(atspi({"act", TITLE, "page tab", "About"}).exit_code, 0);
    ASSERT_TRUE(close_settings()) << app->log();
    EXPECT_TRUE(test::wait_until([] { return microphone_streams() == 0; }, 20s));
    parts = press_settings_key();
    ASSERT_FALSE(parts.empty()) << app->log();
    // The tab list is named after its current tab; only that tab's texts are on screen.
    ASSERT_TRUE(find(parts, "page tab list", "About")) << texts_of(parts);
    ASSERT_TRUE(find(parts, "label", "Permissions"));
    EXPECT_TRUE(find(parts, "label", "Permissions")->showing);
    EXPECT_FALSE(find(parts, "label", "Recording hotkey")->showing);
    EXPECT_TRUE(find(parts, "label", std::string("Quillora ") + "0.2.1") ||
                texts_of(parts).find("'Quillora 0.") != std::string::npos)
        << texts_of(parts);
    EXPECT_TRUE(find(parts, "label", "Microphone: Granted")) << texts_of(parts);
    EXPECT_TRUE(find(parts, "label", "Keyboard access (X11): Granted")) << texts_of(parts);
    EXPECT_TRUE(test::wait_until([] { return microphone_streams() == 1; }, 20s));
    const std::string about_shot = shot("about-tab.png");
    std::cout << "screenshots: " << general << " " << about_shot << "\n";
}

TEST_F(SettingsE2E,
       ACapturedChordIsTheNewHotkeyAtOnceTheSwitchesWriteAndTheStyleDrawsTheNextOverlay) {
    start_app();
    ASSERT_TRUE(app->wait_log("[transcribe] worker ready", 120s)) << app->log();
    std::vector<Part> parts = press_settings_key();
    ASSERT_FALSE(parts.empty()) << app->log();

    const Part* field = find(parts, "text", "Recording hotkey");
    ASSERT_TRUE(field) << texts_of(parts);
    click(*field);
    std::this_thread::sleep_for(500ms);
    press("alt+super+d");
    ASSERT_TRUE(
        test::wait_until([&] { return config_value(*desktop, "hotkey", "display") == "⌥⌘D"; }, 20s))
        << test::read_file(desktop->data_dir() / "config.json") << app->log();
    EXPECT_EQ(config_value(*desktop, "hotkey", "keycode"), 2);  // the D key's position
    EXPECT_EQ(config_value(*desktop, "hotkey", "modifiers"), Json::array({"option", "command"}));

    // Launch at login: the setting, then the login item (which a run from a build folder
    // leaves alone, and says so).
    const std::string dev_run = "[login-item] dev run — not managing login items";
    const size_t before = count_of(app->log(), dev_run);
    ASSERT_EQ(atspi({"act", TITLE, "check box", "Launch at login"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until(
        [&] { return config_value(*desktop, "general", "launch_at_login") == false; }, 20s))
        << app->log();
    EXPECT_TRUE(test::wait_until([&] { return count_of(app->log(), dev_run) == before + 1; }, 20s))
        << app->log();

    ASSERT_EQ(atspi({"act", TITLE, "radio button", "Ember"}).exit_code, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return config_value(*desktop, "general", "waveform_style") == "ember"; }, 20s))
        << app->log();
    parts = window_parts(TITLE, 5);
    ASSERT_TRUE(find(parts, "radio button", "Ember") && find(parts, "radio button", "Sand Garden"));
    EXPECT_TRUE(find(parts, "radio button", "Ember")->checked);
    EXPECT_FALSE(find(parts, "radio button", "Sand Garden")->checked);

    // The hotkey's mode (X11 sees releases) and keeping the microphone ready.
    ASSERT_EQ(atspi({"act", TITLE, "radio button", "Hold to talk"}).exit_code, 0);
    ASSERT_EQ(atspi({"act", TITLE, "check box", "Keep the microphone ready"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return config_value(*desktop, "general", "hotkey_mode") == "hold" &&
                   config_value(*desktop, "general", "keep_microphone_ready") == true;
        },
        20s))
        << test::read_file(desktop->data_dir() / "config.json");
    parts = window_parts(TITLE, 5);
    ASSERT_TRUE(find(parts, "radio button", "Press to start, press to stop"));
    EXPECT_FALSE(find(parts, "radio button", "Press to start, press to stop")->checked);
    EXPECT_TRUE(find(parts, "radio button", "Hold to talk")->checked);
    shot("general-tab.png");
    ASSERT_TRUE(close_settings()) << app->log();

    // The old chord no longer starts a dictation.
    target->activate();
    std::this_thread::sleep_for(500ms);  // see press_settings_key
    press("ctrl+shift+s");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(app->log().find("[pipeline] start"), std::string::npos) << app->log();

    // The new one does, and the overlay is drawn in the chosen style.
    press("alt+super+d");
    ASSERT_TRUE(app->wait_log("[hotkey] ⌥⌘D", 20s)) << app->log();
    ASSERT_TRUE(app->wait_log("[pipeline] start", 20s)) << app->log();
    const fs::path speech = make_speech(desktop->root(), "ember glows along the line");
    std::thread speaker([&] { desktop->play(speech); });
    std::this_thread::sleep_for(1500ms);
    const std::string overlay = shot("overlay-ember.png");
    speaker.join();
    RunResult mouse = run_capture({"xdotool", "getmouselocation", "--shell"});
    int mx = 0, my = 0;
    std::istringstream lines(mouse.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) mx = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) my = std::stoi(line.substr(2));
    }
    const StylePixels pixels = style_pixels(overlay, QRect(mx - 250, my - 200, 500, 400));
    EXPECT_GT(pixels.ember, 30) << overlay;
    EXPECT_LT(pixels.sand, pixels.ember) << overlay;
    press("alt+super+d");
    EXPECT_TRUE(app->wait_log("[pipeline] captured", 20s)) << app->log();
}

// A model that is not on disk comes from the loopback Hub, loads into the running worker, and
// only then becomes the green dot and the configured model; a failed download changes neither.
TEST_F(SettingsE2E, SwitchDownloadsLoadsIntoTheRunningWorkerAndOnlyThenSaves) {
    test::TempDir hub_root;
    const fs::path fixture = test::fixture_model_dir();
    const fs::path tiny = hub_root.path() / CT2_REPOS.at("tiny");
    fs::create_directories(tiny);
    for (const auto& entry : fs::directory_iterator(fixture))
        fs::create_symlink(entry.path(), tiny / entry.path().filename());
    // About 20 s for the 7 MB of model.bin, so the download can be seen while it runs.
    test::FakeHub hub(hub_root.path(), "normal", 400000);
    test::ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    test::ScopedEnv online("HF_HUB_OFFLINE", std::nullopt);
    start_app();
    ASSERT_TRUE(app->wait_log("[transcribe] worker ready", 120s)) << app->log();

    std::vector<Part> parts = press_settings_key();
    ASSERT_FALSE(parts.empty()) << app->log();
    auto slider = [&] {
        for (const Part& part : window_parts(TITLE, 5))
            if (part.name == "Transcription model" && !part.description.empty())
                return part.description;
        return std::string();
    };
    auto described_text = [&](const std::string& name) {
        for (const Part& part : window_parts(TITLE, 5))
            if (part.name == name) return part.description;
        return std::string();
    };
    EXPECT_EQ(slider().rfind("Selected: Sparrow. Active: Sparrow.", 0), 0u) << slider();
    ASSERT_EQ(atspi({"press", TITLE, "Previous model"}).exit_code, 0);
    EXPECT_EQ(slider().rfind("Selected: Cricket. Active: Sparrow.", 0), 0u) << slider();
    ASSERT_EQ(atspi({"press", TITLE, "Switch"}).exit_code, 0);

    // Mid-download: progress in the status line, the green dot and config.json as they were.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string status = described_text("Model status");
            return status.find("Downloading Cricket: ") != std::string::npos &&
                   status.find("% of ") != std::string::npos;
        },
        60s))
        << described_text("Model status") << app->log();
    scroll_to_bottom(parts);
    const std::string downloading = shot("model-downloading.png");
    EXPECT_NE(slider().find("Active: Sparrow."), std::string::npos) << slider();
    EXPECT_NE(config_value(*desktop, "whisper", "model"), "tiny");

    ASSERT_TRUE(test::wait_until(
        [&] { return described_text("Model status") == "Cricket is ready — no restart needed."; },
        180s))
        << described_text("Model status") << app->log();
    const std::string log = app->log();
    const size_t worker = log.find("[worker] swapping to \"tiny\"");
    const size_t loaded = log.find("[transcribe] swapped → \"tiny\"");
    const size_t saved = log.find("[settings] model switched to tiny");
    ASSERT_NE(loaded, std::string::npos) << log;
    ASSERT_NE(saved, std::string::npos) << log;
    ASSERT_NE(worker, std::string::npos) << log;  // the running worker, not a new one
    EXPECT_LT(worker, loaded) << log;
    EXPECT_LT(loaded, saved) << log;
    // Saved at once, not by the debounced autosave.
    EXPECT_EQ(config_value(*desktop, "whisper", "model"), "tiny");
    EXPECT_NE(slider().find("Active: Cricket."), std::string::npos) << slider();
    EXPECT_TRUE(fs::exists(desktop->data_dir() / "whisper_models" /
                           "models--Systran--faster-whisper-tiny"));

    // The Hub has no "small": the download fails and nothing changes.
    ASSERT_EQ(atspi({"press", TITLE, "Next model"}).exit_code, 0);
    ASSERT_EQ(atspi({"press", TITLE, "Next model"}).exit_code, 0);
    EXPECT_EQ(slider().rfind("Selected: Fox. Active: Cricket.", 0), 0u) << slider();
    ASSERT_EQ(atspi({"press", TITLE, "Switch"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return described_text("Model info") ==
                   "Download failed — check your connection and try again.";
        },
        60s))
        << described_text("Model info") << app->log();
    EXPECT_EQ(config_value(*desktop, "whisper", "model"), "tiny");
    EXPECT_NE(slider().find("Active: Cricket."), std::string::npos) << slider();
    parts = window_parts(TITLE, 5);
    ASSERT_TRUE(find(parts, "push button", "Switch"));
    EXPECT_TRUE(find(parts, "push button", "Switch")->enabled);
    shot("model-download-failed.png");
    std::cout << "screenshot: " << downloading << "\n";
}

// A model whose files match the Hub's hashes and still do not load (model.bin cut short on the
// server): the worker refuses it as damaged, the selector says so and why, and its button removes
// the copy and fetches a fresh one, which loads once the server has a sound copy.
TEST_F(SettingsE2E, ADamagedModelIsShownAsSuchAndItsButtonDownloadsItAgain) {
    test::TempDir hub_root;
    const fs::path fixture = test::fixture_model_dir();
    const fs::path tiny = hub_root.path() / CT2_REPOS.at("tiny");
    fs::create_directories(tiny);
    for (const auto& entry : fs::directory_iterator(fixture))
        if (entry.path().filename() != "model.bin")
            fs::create_symlink(entry.path(), tiny / entry.path().filename());
    const std::string model_bin = test::read_file(fixture / "model.bin");
    test::write_file(tiny / "model.bin", model_bin.substr(0, model_bin.size() / 2));
    test::FakeHub hub(hub_root.path());
    test::ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    test::ScopedEnv online("HF_HUB_OFFLINE", std::nullopt);
    start_app();
    ASSERT_TRUE(app->wait_log("[transcribe] worker ready", 120s)) << app->log();

    press_settings_key();
    auto described_text = [&](const std::string& name) {
        for (const Part& part : window_parts(TITLE, 5))
            if (part.name == name) return part.description;
        return std::string();
    };
    ASSERT_EQ(atspi({"press", TITLE, "Previous model"}).exit_code, 0);
    ASSERT_EQ(atspi({"press", TITLE, "Switch"}).exit_code, 0);
    ASSERT_TRUE(test::wait_until(
        [&] {
            return described_text("Model info") ==
                   "Cricket is damaged and cannot be loaded — Download again replaces it with a "
                   "fresh copy.";
        },
        120s))
        << described_text("Model info") << app->log();
    const std::string why = described_text("Model status");
    EXPECT_EQ(why.rfind("Failed to load Cricket: model file model.bin is truncated", 0), 0u) << why;
    std::vector<Part> parts = window_parts(TITLE, 5);
    ASSERT_TRUE(find(parts, "push button", "Download again")) << app->log();
    EXPECT_NE(config_value(*desktop, "whisper", "model"), "tiny");
    scroll_to_bottom(parts);
    const std::string damaged = shot("model-damaged.png");

    fs::remove(tiny / "model.bin");
    fs::create_symlink(fixture / "model.bin", tiny / "model.bin");
    ASSERT_EQ(atspi({"press", TITLE, "Download again"}).exit_code, 0);
    ASSERT_TRUE(test::wait_until(
        [&] { return described_text("Model status") == "Cricket is ready — no restart needed."; },
        180s))
        << described_text("Model status") << app->log();
    // Loaded, so the cached copy (which matches its hashes) was replaced, not handed out again.
    EXPECT_NE(app->log().find("[settings] tiny is damaged: downloading it again"),
              std::string::npos)
        << app->log();
    EXPECT_EQ(config_value(*desktop, "whisper", "model"), "tiny");
    parts = window_parts(TITLE, 5);
    EXPECT_TRUE(find(parts, "push button", "Switch"));
    std::cout << "screenshot: " << damaged << "\n";
}

}  // namespace
