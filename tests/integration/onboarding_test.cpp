// The onboarding window over the fake platform on the offscreen Qt platform: the start-up
// decision, the enabling rule, what Finish and the close button store, the rows' texts.
#include "integration/onboarding.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

#include "overlay/gui_app.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform_texts.h"
#include "storage/config.h"
#include "support/test_support.h"
#include "util/json.h"

using namespace quillora;

namespace {

// The configuration singleton reads its file once, from the first home it sees: one private
// home for the whole process.
Config& private_config() {
    static test::TempHome* home = new test::TempHome;
    (void)home;
    return get_config();
}

struct OnboardingTest : ::testing::Test {
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    std::shared_ptr<Platform> previous;
    Config& config = private_config();
    OnboardingTest() {
        test::gui_app();
        previous = install_platform(fake);
        std::filesystem::remove(config.path());
        config.reload();
    }
    ~OnboardingTest() override { install_platform(previous); }

    QLabel* status(OnboardingWindow& w, const char* which) {
        for (QLabel* label : w.window().findChildren<QLabel*>())
            if (label->accessibleDescription() == QString(which) + " status") return label;
        return nullptr;
    }
    // The index-th button with this text, in the window's order (the rows' "Open Settings"
    // buttons: microphone, keyboard access, automation).
    QPushButton* button(OnboardingWindow& w, const QString& text, int index = 0) {
        for (QPushButton* b : w.window().findChildren<QPushButton*>())
            if (b->text() == text && index-- == 0) return b;
        return nullptr;
    }
    // Return as the window receives it when it has the focus.
    void press_return(OnboardingWindow& w) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(&w.window(), &press);
    }
    Json file_onboarded() {
        if (!std::filesystem::exists(config.path())) return nullptr;
        Json file = Json::parse(test::read_file(config.path()));
        return file.contains("onboarded") ? file["onboarded"] : Json();
    }
};

TEST_F(OnboardingTest, StartUpShowsTheWindowOnlyWhileNeededAndSomethingIsMissing) {
    struct Case {
        Json onboarded;  // null: absent
        bool trusted;
        int mic;
        bool shown;
    };
    const Case cases[] = {
        {nullptr, true, MIC_AUTHORIZED, false}, {nullptr, false, MIC_AUTHORIZED, true},
        {nullptr, true, MIC_DENIED, true},      {nullptr, true, MIC_NOT_DETERMINED, true},
        {false, false, MIC_DENIED, true},       {true, false, MIC_DENIED, false},
        {"yes", false, MIC_AUTHORIZED, true},  // only the value true counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onboarded.dump() + " " + std::to_string(c.trusted) + " " +
                     std::to_string(c.mic));
        if (c.onboarded.is_null())
            test::write_file(config.path(), "{}");
        else
            test::write_file(config.path(), Json{{"onboarded", c.onboarded}}.dump());
        config.reload();
        EXPECT_EQ(should_show_onboarding(c.trusted, c.mic), c.shown);
    }
}

TEST_F(OnboardingTest, FinishIsEnabledOnlyWithBothAndReCheckReadsAgain) {
    fake->mic_status = MIC_DENIED;
    fake->mic_reason = "no microphone: plug one in";
    fake->trusted = false;
    fake->trust_reason = "a Wayland session";
    OnboardingWindow w;
    EXPECT_FALSE(w.finish_enabled());
    EXPECT_EQ(status(w, "Microphone")->text().toStdString(), "Status: " + platform_text("Denied"));
    EXPECT_EQ(status(w, "Microphone")->palette().color(QPalette::WindowText),
              OnboardingWindow::RED);
    EXPECT_EQ(status(w, "Accessibility")->text(), "Status: Not granted");
    // The reasons are shown beside the statuses.
    QStringList texts;
    for (QLabel* label : w.window().findChildren<QLabel*>())
        if (!label->isHidden()) texts << label->text();
    EXPECT_TRUE(texts.contains("no microphone: plug one in"));
    EXPECT_TRUE(texts.contains("a Wayland session"));

    // Return does nothing while Finish is disabled.
    w.show();
    press_return(w);
    EXPECT_TRUE(w.window().isVisible());
    EXPECT_FALSE(file_onboarded().is_boolean());

    fake->mic_status = MIC_AUTHORIZED;
    button(w, "Re-check status")->click();
    EXPECT_EQ(status(w, "Microphone")->text(), "Status: Granted");
    EXPECT_EQ(status(w, "Microphone")->palette().color(QPalette::WindowText),
              OnboardingWindow::GREEN);
    EXPECT_FALSE(w.finish_enabled());  // keyboard access still missing
    fake->trusted = true;
    button(w, "Re-check status")->click();
    EXPECT_EQ(status(w, "Accessibility")->text(), "Status: Granted");
    EXPECT_TRUE(w.finish_enabled());
    for (QLabel* label : w.window().findChildren<QLabel*>())
        EXPECT_NE(label->text(), "a Wayland session") << "stale reason still shown";
    w.window().close();
}

TEST_F(OnboardingTest, FinishStoresOnboardedBeforeClosingAndTheCloseButtonStoresNothing) {
    {
        OnboardingWindow w;
        w.show();
        fake->clear_calls();
        w.window().close();  // the title bar's button
        EXPECT_TRUE(fake->called("set_regular_activation false"));
        EXPECT_FALSE(file_onboarded().is_boolean());
        EXPECT_TRUE(needs_onboarding());
    }
    Json seen_at_close;
    bool finished = false;
    OnboardingWindow w([&] { finished = true; });
    QObject::connect(&w.window(), &QDialog::finished, [&] { seen_at_close = file_onboarded(); });
    fake->clear_calls();
    w.show();
    EXPECT_TRUE(fake->called("set_regular_activation true"));
    ASSERT_TRUE(w.finish_enabled());
    press_return(w);  // Finish is the default button
    EXPECT_EQ(seen_at_close, Json(true));
    EXPECT_FALSE(w.window().isVisible());
    EXPECT_TRUE(finished);
    EXPECT_TRUE(fake->called("set_regular_activation false"));
    EXPECT_FALSE(needs_onboarding());
}

TEST_F(OnboardingTest, SettingsButtonsWorkOrSayWhyNot) {
    fake->settings_panes = {"microphone"};
    test::LogCapture log;
    OnboardingWindow w([] { throw std::runtime_error("boom"); });
    QPushButton* mic = button(w, "Open Settings", 0);
    ASSERT_TRUE(mic);
    EXPECT_TRUE(mic->isEnabled());
    mic->click();
    EXPECT_TRUE(fake->called("open_settings_pane microphone"));
    for (const auto& [index, pane] : {std::pair{1, "accessibility"}, {2, "automation"}}) {
        QPushButton* b = button(w, "Open Settings", index);
        ASSERT_TRUE(b) << pane;
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->toolTip().toStdString(), std::string("fake: nothing to open for ") + pane);
    }
    // A failing callback is logged and the window stays usable.
    button(w, "Finish")->click();
    EXPECT_TRUE(log.contains("[onboarding] on_finish error: boom"));
    EXPECT_FALSE(w.window().isVisible());
}

TEST_F(OnboardingTest, WhereADesktopKeyRunsTheToggleTheWindowShowsHowAndPastingIsOptional) {
    use_wayland_texts(true);
    fake->trigger = TriggerSetup{"sway", "Add this line to your sway configuration:",
                                 "bindsym Ctrl+Shift+s exec quillora --toggle", ""};
    fake->trusted = false;  // no virtual keyboard: the text waits on the clipboard
    fake->trust_reason = "clipboard only here";
    fake->mic_status = MIC_AUTHORIZED;
    // Shown at the first start even when nothing is missing: the key must still be bound.
    EXPECT_TRUE(should_show_onboarding(true, MIC_AUTHORIZED));
    {
        OnboardingWindow w;
        EXPECT_TRUE(w.finish_enabled());  // the clipboard route keeps every dictation
        EXPECT_EQ(status(w, "Accessibility")->text(), "Status: Clipboard only");
        EXPECT_EQ(status(w, "Automation")->text(), "Add this line to your sway configuration:");
        QLineEdit* line = w.window().findChild<QLineEdit*>();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text(), "bindsym Ctrl+Shift+s exec quillora --toggle");
        EXPECT_TRUE(line->isReadOnly());
        button(w, "Copy")->click();
        EXPECT_EQ(fake->clipboard(), "bindsym Ctrl+Shift+s exec quillora --toggle");
        // The third row's settings button is the desktop's keyboard settings.
        EXPECT_EQ(button(w, "Open Settings", 2)->toolTip().toStdString(),
                  "fake: nothing to open for keyboard");
        fake->mic_status = MIC_DENIED;
        button(w, "Re-check status")->click();
        EXPECT_FALSE(w.finish_enabled());
    }
    use_wayland_texts(false);
}

// Whether the line to bind the key by hand is shown.
bool command_line_shown(OnboardingWindow& w) {
    for (QLineEdit* line : w.window().findChildren<QLineEdit*>())
        if (line->accessibleName() == "Command line") return line->isVisibleTo(&w.window());
    return false;
}

TEST_F(OnboardingTest, WhereTheDesktopDecidesTheRowsShowItsAnswerAndTheirButtonsFixIt) {
    use_wayland_texts(true);
    fake->trigger =
        TriggerSetup{"GNOME", "Open Settings → Keyboard:", "quillora --toggle", "keyboard"};
    fake->trusted = false;
    fake->trust_reason = "you said no";
    fake->keyboard = KeyboardAccess{KeyboardAccess::State::not_allowed, "you said no"};
    fake->binding = ToggleBinding{ToggleBinding::State::not_bound, "Not bound yet."};
    fake->bind_result = {ToggleBinding::State::chord_taken,
                         "Control+Shift+S already runs \"Screenshot\"."};
    {
        OnboardingWindow w;
        EXPECT_EQ(status(w, "Accessibility")->text(), "Status: Not allowed");
        EXPECT_EQ(status(w, "Automation")->text(), "Status: Not set up");
        QPushButton* allow = button(w, "Allow typing into other apps");
        ASSERT_TRUE(allow);
        EXPECT_TRUE(allow->isEnabled());
        // The button asks the desktop again; the row follows its answer.
        fake->trusted = true;
        allow->click();
        EXPECT_TRUE(fake->called("request_keyboard_access"));
        EXPECT_EQ(status(w, "Accessibility")->text(), "Status: Allowed");
        EXPECT_FALSE(allow->isEnabled());

        // A chord another shortcut holds is reported, not taken.
        QPushButton* add = button(w, "Add the shortcut");
        ASSERT_TRUE(add);
        add->click();
        EXPECT_TRUE(fake->called("bind_toggle_command 1 393216"));  // Control+Shift+S
        EXPECT_EQ(status(w, "Automation")->text(), "Status: Not set up");
        bool reported = false;
        for (QLabel* label : w.window().findChildren<QLabel*>())
            reported |= label->isVisibleTo(&w.window()) &&
                        label->text() == "Control+Shift+S already runs \"Screenshot\".";
        EXPECT_TRUE(reported);
        fake->bind_result = {ToggleBinding::State::bound, "Control+Shift+S runs Quillora."};
        add->click();
        EXPECT_EQ(status(w, "Automation")->text(), "Status: Bound to the toggle command");
        EXPECT_FALSE(add->isEnabled());
        EXPECT_TRUE(command_line_shown(w));  // binding it by hand stays possible
    }
    // Where the desktop binds our shortcut itself, the row says so and nothing is added.
    fake->binding.reset();
    fake->shortcut = DesktopShortcut{DesktopShortcut::State::bound, "Ctrl+Shift+S", "", false};
    {
        OnboardingWindow w;
        EXPECT_EQ(status(w, "Automation")->text(),
                  "Status: Bound through the desktop (Ctrl+Shift+S)");
        EXPECT_EQ(button(w, "Add the shortcut"), nullptr);
        // Nothing to bind by hand while the desktop holds the shortcut.
        EXPECT_FALSE(command_line_shown(w));
    }
    use_wayland_texts(false);
}

}  // namespace
