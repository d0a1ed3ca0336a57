#include "core/menu_bar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <regex>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/voice_pipeline.h"
#include "engine/transcription.h"
#include "platform/fake/fake_platform.h"
#include "platform/fakes.h"
#include "storage/config.h"
#include "support/test_support.h"
#include "util/main_queue.h"

using namespace quillora;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t CTRL = FLAG_CONTROL, SHIFT = FLAG_SHIFT, OPT = FLAG_OPTION, CMD = FLAG_COMMAND;

QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "menu_bar_test";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Lives until the process ends, as in the app (which never destroys it): the icon theme's
    // clean-up at its destruction would run after the loaded icon engine is gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct MenuBarTest : ::testing::Test {
    MenuBarTest() {
        qt_app();
        previous = install_platform(fake);
    }
    ~MenuBarTest() override {
        drain_main_queue();
        install_platform(previous);
    }
    void record(const std::string& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> take() {
        drain_main_queue();
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    std::shared_ptr<Platform> previous;
    test::TempDir dir;
    Config config{dir / "config.json", 60};
    std::mutex mutex;
    std::vector<std::string> events;
    std::shared_ptr<test::FakeOverlay> overlay =
        std::make_shared<test::FakeOverlay>([this](const std::string& e) { record(e); });
    std::shared_ptr<test::FakeTranscriber> transcriber =
        std::make_shared<test::FakeTranscriber>([this](const std::string& e) { record(e); });
    std::shared_ptr<test::FakeAudioInput> input = std::make_shared<test::FakeAudioInput>();
    VoicePipeline pipeline{overlay, transcriber, &config, input};
};

}  // namespace

TEST_F(MenuBarTest, HotkeyMatchingNeedsExactModifiersAndEscOnlyStopsARecording) {
    MenuBarController controller(pipeline, config);
    struct Case {
        int keycode;
        uint32_t flags;
        bool recording_after;
    } cases[] = {
        {KEYCODE_S, CTRL | SHIFT | OPT, false},     // an extra modifier: nothing
        {KEYCODE_ESC, 0, false},                    // Esc while idle: nothing
        {KEYCODE_S, CTRL | SHIFT, true},            // the hotkey starts
        {KEYCODE_S, CTRL, true},                    // a missing modifier: nothing
        {KEYCODE_ESC, CMD | OPT, false},            // Esc with any modifiers stops
        {KEYCODE_S, CTRL | SHIFT | 0x10000, true},  // Caps Lock's bit is ignored
        {KEYCODE_S, CTRL | SHIFT, false},           // the hotkey again stops
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fake->press(c.keycode, c.flags));
        EXPECT_EQ(pipeline.is_recording(), c.recording_after)
            << "key " << c.keycode << " flags " << std::hex << c.flags;
        if (pipeline.is_recording()) input->deliver(std::vector<float>(1024, 0.0f));
        take();
    }
}

TEST_F(MenuBarTest, SettingsShortcutWinsOverAnEqualHotkeyAndRebindingAppliesAtOnce) {
    MenuBarController controller(pipeline, config);
    config.set({"hotkey", "keycode"}, KEYCODE_COMMA);
    test::LogCapture log;
    fake->press(KEYCODE_COMMA, CTRL | SHIFT);
    EXPECT_FALSE(pipeline.is_recording());
    EXPECT_TRUE(log.contains("[hotkey] ⌃⇧, → open Settings"));

    // A rebinding takes effect with the next key press; an empty modifier list is Control+Shift.
    config.set({"hotkey", "keycode"}, 12);
    config.set({"hotkey", "modifiers"}, Json::array());
    fake->press(12, CTRL | SHIFT);
    EXPECT_TRUE(pipeline.is_recording());
    EXPECT_TRUE(log.contains("[hotkey] ⌃⇧S"));
    pipeline.stop_and_transcribe();
    drain_main_queue();  // label refreshes posted by the changes above, while the controller lives
}

// Keys without a code (Print, Pause, media keys) all arrive as -1: a hotkey stored with -1 by an
// older capture must not turn every one of them into the hotkey.
TEST_F(MenuBarTest, AKeyWithoutACodeMatchesNothing) {
    MenuBarController controller(pipeline, config);
    config.set({"hotkey", "keycode"}, -1);
    ASSERT_TRUE(fake->press(-1, CTRL | SHIFT));
    EXPECT_FALSE(pipeline.is_recording());
    ASSERT_TRUE(fake->press(KEYCODE_S, CTRL | SHIFT));  // no hotkey matches S now either
    EXPECT_FALSE(pipeline.is_recording());
    drain_main_queue();
}

// Hold to talk: a held hotkey records until any key of its chord is let go; a press shorter
// than 0.3 s is a tap that toggles as before. Each step is a stroke at a time (ms on the key
// source's clock) and whether the pipeline records after it.
TEST_F(MenuBarTest, HoldToTalkStopsAtTheReleaseAndATapStillToggles) {
    enum Stroke { DOWN, UP, CTRL_UP, OTHER_UP, ESC };
    struct Step {
        Stroke stroke;
        uint64_t at;
        bool recording_after;
    };
    struct Case {
        const char* name;
        const char* mode;
        bool releases_seen;
        std::vector<Step> steps;
    } cases[] = {
        {"long hold", "hold", true, {{DOWN, 1000, true}, {UP, 2500, false}}},
        {"held exactly 0.3 s", "hold", true, {{DOWN, 1000, true}, {UP, 1300, false}}},
        {"tap, then a second tap stops",
         "hold",
         true,
         {{DOWN, 1000, true}, {UP, 1120, true}, {DOWN, 4000, false}, {UP, 4090, false}}},
        {"tap, then the next press stops even when held",
         "hold",
         true,
         {{DOWN, 1000, true},
          {UP, 1299, true},
          {DOWN, 3000, false},
          {UP, 6000, false},
          {DOWN, 7000, true},
          {UP, 9000, false}}},
        {"Esc stops a hold and its release does nothing",
         "hold",
         true,
         {{DOWN, 1000, true},
          {ESC, 1500, false},
          {UP, 2000, false},
          {DOWN, 3000, true},
          {UP, 4000, false}}},
        {"a modifier of the chord let go first ends the hold",
         "hold",
         true,
         {{DOWN, 1000, true}, {OTHER_UP, 1800, true}, {CTRL_UP, 1900, false}, {UP, 1950, false}}},
        {"toggle mode ignores releases",
         "toggle",
         true,
         {{DOWN, 1000, true}, {UP, 3000, true}, {DOWN, 4000, false}}},
        {"hold mode where releases cannot be seen toggles",
         "hold",
         false,
         {{DOWN, 1000, true}, {UP, 3000, true}, {DOWN, 4000, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.set({"general", "hotkey_mode"}, c.mode);
        if (c.releases_seen)
            fake->capabilities.insert(Capability::key_releases);
        else
            fake->capabilities.erase(Capability::key_releases);
        MenuBarController controller(pipeline, config);
        for (const Step& step : c.steps) {
            switch (step.stroke) {
                case DOWN:
                    fake->press(KEYCODE_S, CTRL | SHIFT, step.at);
                    break;
                case UP:
                    fake->release(KEYCODE_S, step.at);
                    break;
                case CTRL_UP:
                    fake->release(-1, step.at, CTRL);
                    break;
                case OTHER_UP:
                    fake->release(0, step.at);
                    break;  // the A key
                case ESC:
                    fake->press(KEYCODE_ESC, 0, step.at);
                    break;
            }
            EXPECT_EQ(pipeline.is_recording(), step.recording_after) << "at " << step.at;
            if (pipeline.is_recording()) input->deliver(std::vector<float>(1024, 0.0f));
            take();
        }
        if (pipeline.is_recording()) pipeline.stop_and_transcribe();
        take();
    }
}

TEST_F(MenuBarTest, ConfiguredHotkeyReadingRules) {
    struct Case {
        const char* hotkey;
        int keycode;
        uint32_t flags;
    } cases[] = {
        {R"({"keycode": 12, "modifiers": ["command", "option"]})", 12, CMD | OPT},
        {R"({"keycode": "x", "modifiers": ["hyper"]})", KEYCODE_S, CTRL | SHIFT},
        {R"({"keycode": 9.0, "modifiers": null})", 9, CTRL | SHIFT},
        {R"({"keycode": 9.5})", KEYCODE_S, CTRL | SHIFT},
        {R"({"keycode": 1e300})", KEYCODE_S, CTRL | SHIFT},
    };
    for (const auto& c : cases) {
        config.set({"hotkey"}, Json::parse(c.hotkey));
        EXPECT_EQ(MenuBarController::hotkey_keycode_from_config(config), c.keycode) << c.hotkey;
        EXPECT_EQ(MenuBarController::hotkey_flags_from_config(config), c.flags) << c.hotkey;
    }
}

TEST_F(MenuBarTest, TheDesktopsShortcutDoesWhatTheHotkeyDoesAndFollowsARebinding) {
    fake->capabilities.insert(Capability::desktop_shortcut);
    fake->shortcut = DesktopShortcut{DesktopShortcut::State::bound, "Ctrl+Shift+S", "", false};
    MenuBarController controller(pipeline, config);
    EXPECT_TRUE(fake->called("start_desktop_shortcut 1 393216"));  // Control+Shift+S
    ASSERT_TRUE(fake->shortcut_activated && fake->shortcut_deactivated);
    test::LogCapture log;
    fake->shortcut_activated();
    EXPECT_TRUE(pipeline.is_recording());
    EXPECT_TRUE(log.contains("[hotkey] desktop shortcut"));
    input->deliver(std::vector<float>(1024, 0.0f));
    fake->shortcut_deactivated();  // a release alone changes nothing yet
    EXPECT_TRUE(pipeline.is_recording());
    fake->shortcut_activated();
    EXPECT_FALSE(pipeline.is_recording());
    take();

    // Held to talk, the desktop's release stops and pastes; its arrival times the hold.
    config.set({"general", "hotkey_mode"}, "hold");
    fake->shortcut_activated();
    EXPECT_TRUE(pipeline.is_recording());
    input->deliver(std::vector<float>(1024, 0.0f));
    std::this_thread::sleep_for(400ms);
    fake->shortcut_deactivated();
    EXPECT_FALSE(pipeline.is_recording());
    EXPECT_TRUE(log.contains("[hotkey] released"));
    take();

    // Without a dialog of the desktop's own, a new hotkey is asked of the desktop; with one, the
    // user changes it there.
    config.set({"hotkey", "keycode"}, 2);
    drain_main_queue();
    EXPECT_TRUE(fake->called("change_desktop_shortcut 2 393216"));
    fake->shortcut->configurable = true;
    fake->clear_calls();
    config.set({"hotkey", "keycode"}, 3);
    drain_main_queue();
    EXPECT_TRUE(fake->calls().empty()) << fake->calls().front();
}

TEST_F(MenuBarTest, LabelsFollowTheConfigurationThroughTheMainQueue) {
    MenuBarController controller(pipeline, config);
    EXPECT_EQ(controller.tooltip().toStdString(), "Quillora — ⌃⇧S to toggle");
    EXPECT_EQ(controller.hint_title().toStdString(), "Hotkey: ⌃⇧S    Esc: stop & paste");
    config.set({"hotkey", "display"}, "⌥Space");
    EXPECT_EQ(controller.tooltip().toStdString(), "Quillora — ⌃⇧S to toggle");  // not yet
    drain_main_queue();
    EXPECT_EQ(controller.tooltip().toStdString(), "Quillora — ⌥Space to toggle");
    EXPECT_EQ(controller.hint_title().toStdString(), "Hotkey: ⌥Space    Esc: stop & paste");
}

TEST_F(MenuBarTest, StateShowsInTheStatusRowAndTheIcon) {
    MenuBarController controller(pipeline, config);
    // The menu rows, in order.
    QStringList rows;
    for (QAction* a : controller.menu().actions()) rows << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(rows.join("|").toStdString(),
              "Status: Idle|-|Start / Stop Recording|Settings…|Acknowledgments|Update available…|-|"
              "Hotkey: ⌃⇧S    Esc: stop & paste|-|Quit Quillora");
    struct Case {
        const char* state;
        const char* title;
        bool dot;
    } cases[] = {{"recording", "Status: Recording…", true},
                 {"transcribing", "Status: Transcribing…", true},
                 {"idle", "Status: Idle", false},
                 {"warming", "Status: warming", true}};
    for (const auto& c : cases) {
        controller.set_state(c.state);
        EXPECT_EQ(controller.status_title().toStdString(), c.title);
        EXPECT_EQ(controller.showing_recording_icon(), c.dot) << c.state;
    }
}

TEST(MenuBarIcons, RecordingIconHasTheRedDotInTheBottomRightCorner) {
    qt_app();
    QImage img = MenuBarController::make_recording_image(Qt::black);
    ASSERT_EQ(img.size(), QSize(20, 20));
    QColor centre = img.pixelColor(16, 16);  // dot: x 14..19, y 14..19 from the top
    EXPECT_GT(centre.red(), 240);
    EXPECT_LT(centre.green(), 60);
    EXPECT_EQ(img.pixelColor(1, 1).alpha(), 0);     // transparent around the glyph
    EXPECT_GT(img.pixelColor(10, 6).alpha(), 200);  // the capsule, tinted to the label colour
    EXPECT_LT(img.pixelColor(10, 6).red(), 20);
}

TEST_F(MenuBarTest, AcknowledgmentsOpenTheLicenceTextOrLogItsAbsence) {
    MenuBarController controller(pipeline, config);
    fake->resources = dir.path();
    test::LogCapture log;
    controller.openAcknowledgments();
    EXPECT_TRUE(log.contains("[acknowledgments] file missing: " +
                             (dir / "THIRD_PARTY_LICENSES.txt").string()));
    test::write_file(dir / "THIRD_PARTY_LICENSES.txt", "licences");
    fake->clear_calls();
    controller.openAcknowledgments();
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_NE(fake->calls()[0].find("THIRD_PARTY_LICENSES.txt"), std::string::npos);
}

TEST_F(MenuBarTest, AnUpdateOfferRetitlesTheRowNotifiesAndTheRowOpensTheLink) {
    MenuBarController controller(pipeline, config);
    QAction& row = controller.update_item();
    EXPECT_FALSE(row.isVisible());
    fake->clear_calls();
    row.trigger();  // before any offer: nothing
    EXPECT_TRUE(fake->calls().empty());

    controller.show_update_available(
        {{"version", "0.3.0"}, {"url", "https://dl.example.com/a"}, {"notes", " Old \"notes\" "}});
    controller.show_update_available(
        {{"version", "0.4.0"}, {"url", "https://dl.example.com/b"}, {"notes", "Say \"hi\"\n"}});
    EXPECT_TRUE(row.isVisible());
    EXPECT_EQ(row.text(), "Update to 0.4.0 — download…");
    ASSERT_EQ(fake->notifications().size(), 2u);
    EXPECT_EQ(fake->notifications()[1].title, "Quillora update");
    EXPECT_EQ(fake->notifications()[1].text, "Quillora 0.4.0 is available. Say \"hi\"");
    row.trigger();
    EXPECT_TRUE(fake->called("open_url https://dl.example.com/b"));

    // An offer without notes or version still shows; a link that is not https is not opened.
    fake->clear_calls();
    controller.show_update_available({{"url", "file:///etc/passwd"}});
    EXPECT_EQ(row.text(), "Update to  — download…");
    EXPECT_EQ(fake->notifications().back().text, "Quillora  is available.");
    row.trigger();
    EXPECT_FALSE(fake->called("open_url file:///etc/passwd"));
}

// The dictation service's worker fetching its model at a first use (a fake worker that writes
// the real worker's progress lines): the tool tip follows it, a label refresh keeps it, the hotkey
// comes back at the end, and the start and a failure are told once each.
TEST_F(MenuBarTest, AModelDownloadShowsInTheToolTipAndIsToldAtItsStartAndFailure) {
    const std::string started =
        "Downloading the speech model Sparrow (145 MB), needed once. A dictation waits for it and "
        "is transcribed when it is done; the tray icon's tool tip shows how far it is.";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> told;
    } cases[] = {
        {"fetched and loaded", {"FAKE_DOWNLOAD_MS=1500"}, {started}},
        {"fetched, load failed",
         {"FAKE_DOWNLOAD_MS=1500", "FAKE_FAIL_MODELS=base"},
         {started,
          "Model download failed: the speech model \"Sparrow\" could not be loaded (cannot load "
          "base)"}},
    };
    const std::regex downloading("Downloading Sparrow: [0-9]+ %");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t told_before = fake->notifications().size();
        auto service = std::make_shared<TranscriptionService>(
            "base", WorkerLaunch{(test::bin_dir() / "fake_worker").string(), c.env});
        VoicePipeline bound{overlay,
                            std::make_shared<TranscriberFor<TranscriptionService>>(service),
                            &config, input};
        MenuBarController controller(bound, config);
        service->start_loading_async();

        std::set<std::string> tips;
        auto tip = [&] {
            drain_main_queue();
            tips.insert(controller.tooltip().toStdString());
            return controller.tooltip().toStdString();
        };
        ASSERT_TRUE(test::wait_until([&] { return std::regex_match(tip(), downloading); }, 20s));
        config.set({"general", "show_state_animations"}, false);
        EXPECT_TRUE(std::regex_match(tip(), downloading)) << tip();
        EXPECT_TRUE(test::wait_until([&] { return tip() == "Quillora — ⌃⇧S to toggle"; }, 20s))
            << tip();
        EXPECT_GT(tips.size(), 5u) << "the tool tip follows the percentages";
        std::vector<std::string> told;
        const auto all = fake->notifications();
        for (size_t i = told_before; i < all.size(); ++i) told.push_back(all[i].text);
        EXPECT_EQ(told, c.told);
        service->unload();
    }
}
