// The Linux backend for real under Xvfb and openbox: the global key monitor, activation of the
// remembered window, the paste chord into a line edit and into an xterm, the clipboard.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/paste_pipeline.h"
#include "platform/linux/key_monitor.h"
#include "platform/linux/linux_platform.h"
#include "support/test_support.h"
#include "x11_harness.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

using namespace quillora;
using namespace std::chrono_literals;

namespace {

// One display and one Qt application per test process (CTest runs each case in its own).
class X11Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        runtime_ = std::make_unique<test::TempDir>();
        fs_permissions(runtime_->path());
        setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        // No session bus: keeps Qt from autolaunching a bus daemon for this display.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-test-bus", 1);
        session_ = std::make_unique<test::XSession>();
        app_ = std::make_unique<QApplication>(argc_, argv_);
        backend_ = std::make_shared<LinuxPlatform>();
        install_platform(backend_);
    }
    void TearDown() override {
        install_platform(nullptr);
        backend_.reset();
        app_.reset();
        session_.reset();
        runtime_.reset();
    }
    static void fs_permissions(const std::filesystem::path& p) {
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }

  private:
    int argc_ = 1;
    char name_[16] = "x11_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<test::TempDir> runtime_;
    std::unique_ptr<test::XSession> session_;
    std::unique_ptr<QApplication> app_;
    std::shared_ptr<LinuxPlatform> backend_;
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new X11Environment);

struct X11Test : ::testing::Test {
    test::TempDir dir;

    // Pastes on a background thread, as the voice pipeline does, while this (main) thread
    // serves the clipboard; returns once text is visible in target.
    void paste_and_wait(const std::string& text, const std::optional<TargetApp>& app,
                        const std::function<std::string()>& visible) {
        auto done = std::async(std::launch::async, [&] { paste_text(text, app); });
        ASSERT_TRUE(test::pump_until([&] { return visible() == text; }, 20s))
            << "arrived: [" << visible() << "]";
        done.get();
    }
};

TEST_F(X11Test, GlobalMonitorSeesTheHotkeyWithoutTakingItFromTheFocusedWindow) {
    auto target = test::TargetWindow::line_edit(dir.path(), "typing");
    target->activate();

    std::mutex mutex;
    std::vector<KeyStroke> strokes;
    ASSERT_TRUE(platform().install_key_monitor([&](const KeyStroke& k) {
        std::lock_guard lock(mutex);
        if (!k.released) strokes.push_back(k);  // a release carries no chord to check
    }));
    auto seen = [&](int keycode, uint32_t flags) {
        return test::pump_until([&] {
            std::lock_guard lock(mutex);
            return std::any_of(strokes.begin(), strokes.end(), [&](const KeyStroke& k) {
                return k.keycode == keycode && k.flags == flags;
            });
        });
    };
    auto clear = [&] {
        std::lock_guard lock(mutex);
        strokes.clear();
    };
    struct Uninstall {
        ~Uninstall() { platform().install_key_monitor({}); }
    } uninstall;
    const uint32_t control_shift = KEY_FLAG_CONTROL | KEY_FLAG_SHIFT;

    test::run_ok({"xdotool", "key", "ctrl+shift+s"});
    EXPECT_TRUE(seen(1, control_shift));
    // The focused window received the chord too: nothing was swallowed.
    EXPECT_TRUE(
        test::pump_until([&] { return target->keys().find("S ctrl+shift") != std::string::npos; }));

    struct Case {
        std::vector<std::string> keys;
        int keycode;
        uint32_t flags;
    };
    const Case cases[] = {
        {{"ctrl+shift+alt+s"}, 1, control_shift | KEY_FLAG_OPTION},      // a different chord
        {{"Caps_Lock", "ctrl+shift+s", "Caps_Lock"}, 1, control_shift},  // locks never count
        {{"ctrl+shift+comma"}, 43, control_shift},
        {{"Escape"}, 53, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.front());
        clear();
        for (const auto& k : c.keys) test::run_ok({"xdotool", "key", k});
        EXPECT_TRUE(seen(c.keycode, c.flags));
        std::lock_guard lock(mutex);
        for (const auto& k : strokes)  // never the same key with other flags
            if (k.keycode == c.keycode) {
                EXPECT_EQ(k.flags, c.flags);
            }
    }
}

// The server repeats a held key, but raw key events carry no repeats: holding the hotkey gives
// one press and one release, so it starts one dictation instead of toggling it at the repeat
// rate, and a hold is not ended by a repeat. The release carries the time held.
TEST_F(X11Test, AHeldHotkeyIsOnePressAndOneReleaseWhileTheServerRepeatsIt) {
    auto target = test::TargetWindow::line_edit(dir.path(), "held");
    target->activate();
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XAutoRepeatOn(dpy);
    ASSERT_TRUE(XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, 150, 30));
    XSync(dpy, False);

    std::mutex mutex;
    int hotkey_presses = 0, hotkey_releases = 0;
    uint64_t pressed_at = 0, released_at = 0;
    uint32_t modifiers_released = 0;
    ASSERT_TRUE(platform().install_key_monitor([&](const KeyStroke& k) {
        std::lock_guard lock(mutex);
        if (k.released) {
            modifiers_released |= k.modifier_key;
            if (k.keycode == 1) ++hotkey_releases, released_at = k.time_ms;
        } else if (k.keycode == 1 && k.flags == (KEY_FLAG_CONTROL | KEY_FLAG_SHIFT)) {
            ++hotkey_presses, pressed_at = k.time_ms;
        }
    }));
    struct Uninstall {
        ~Uninstall() { platform().install_key_monitor({}); }
    } uninstall;
    auto presses_in_target = [&] {
        const std::string keys = target->keys();
        int n = 0;
        for (size_t at = keys.find("S ctrl+shift"); at != std::string::npos;
             at = keys.find("S ctrl+shift", at + 1))
            ++n;
        return n;
    };

    test::run_ok({"xdotool", "keydown", "ctrl+shift+s"});
    // The focused window is sent the repeats: proof that the server is repeating the key.
    const bool repeated = test::pump_until([&] { return presses_in_target() >= 5; });
    test::run_ok({"xdotool", "keyup", "ctrl+shift+s"});
    XCloseDisplay(dpy);
    ASSERT_TRUE(repeated) << "the server did not repeat the held key: " << target->keys();
    test::pump_until([] { return false; }, 300ms);  // any late stroke arrives meanwhile
    std::lock_guard lock(mutex);
    EXPECT_EQ(hotkey_presses, 1);
    EXPECT_EQ(hotkey_releases, 1);
    EXPECT_EQ(modifiers_released, KEY_FLAG_CONTROL | KEY_FLAG_SHIFT);
    // Held until the target had seen five repeats: well past the first 150 ms.
    EXPECT_GT(released_at, pressed_at + 150);
}

// Keys typed into our own windows are theirs; the focus is asked of the X server when a key
// arrives, since Qt hears of a change later: the first hotkey after leaving our window counts.
TEST_F(X11Test, KeysForOurWindowAreSkippedAndTheFirstAfterLeavingItIsSeen) {
    auto target = test::TargetWindow::line_edit(dir.path(), "elsewhere");
    QWidget ours;
    ours.setWindowTitle("ours");
    ours.resize(300, 200);
    ours.show();
    std::vector<KeyStroke> strokes;
    // Presses only: releases are told wherever the focus is, so that no hold can stick.
    x11::KeyMonitor monitor([&](const KeyStroke& k) {
        if (!k.released) strokes.push_back(k);
    });
    auto hotkeys = [&] {  // the S of the chord (its modifier keys come as presses too)
        return std::count_if(strokes.begin(), strokes.end(),
                             [](const KeyStroke& k) { return k.keycode == 1; });
    };
    auto drain_for = [&](std::chrono::milliseconds span) {  // without serving Qt's events
        const auto end = std::chrono::steady_clock::now() + span;
        while (hotkeys() == 0 && std::chrono::steady_clock::now() < end) {
            monitor.drain();
            std::this_thread::sleep_for(10ms);
        }
    };

    test::run_ok({"xdotool", "windowactivate", "--sync", std::to_string(ours.winId())});
    ASSERT_TRUE(test::pump_until([&] { return ours.windowHandle()->isActive(); }));
    test::run_ok({"xdotool", "key", "ctrl+shift+s"});
    drain_for(500ms);
    EXPECT_TRUE(strokes.empty()) << "a key typed into our own window was reported";

    target->activate();
    test::run_ok({"xdotool", "key", "ctrl+shift+s"});
    EXPECT_EQ(QGuiApplication::focusWindow(), ours.windowHandle()) << "Qt heard of it already";
    drain_for(3s);
    ASSERT_EQ(hotkeys(), 1);
    for (const KeyStroke& k : strokes) {
        if (k.keycode == 1) {
            EXPECT_EQ(k.flags, KEY_FLAG_CONTROL | KEY_FLAG_SHIFT);
        }
    }
}

// The hotkey is stored by key position; it must fire on that key whatever layout is active.
TEST_F(X11Test, HotkeyFollowsThePhysicalKeyOnEveryLayout) {
    auto target = test::TargetWindow::line_edit(dir.path(), "typing");
    target->activate();
    std::mutex mutex;
    std::vector<KeyStroke> strokes;
    ASSERT_TRUE(platform().install_key_monitor([&](const KeyStroke& k) {
        std::lock_guard lock(mutex);
        strokes.push_back(k);
    }));
    struct Restore {
        ~Restore() {
            platform().install_key_monitor({});
            test::run_ok({"setxkbmap", "us"});
        }
    } restore;
    const uint32_t control_shift = KEY_FLAG_CONTROL | KEY_FLAG_SHIFT;
    struct Case {
        std::string layout;
        std::string keysym;  // what xdotool types: the symbol the layout puts on that key
        int keycode;         // the stored code of the key's position
    };
    const Case cases[] = {
        {"ru,us", "s", 1},  // Latin s only in the second group: still the S position
        {"ua,us", "s", 1}, {"ru,us", "Escape", 53},
        {"fr", "q", 0},  // AZERTY puts Q where the A position is
        {"fr", "a", 12},   {"us", "s", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout + " " + c.keysym);
        test::run_ok({"setxkbmap", c.layout});
        {
            std::lock_guard lock(mutex);
            strokes.clear();
        }
        test::run_ok({"xdotool", "key", "ctrl+shift+" + c.keysym});
        EXPECT_TRUE(test::pump_until([&] {
            std::lock_guard lock(mutex);
            return std::any_of(strokes.begin(), strokes.end(), [&](const KeyStroke& k) {
                return k.keycode == c.keycode && k.flags == control_shift;
            });
        }));
    }
}

// The position table agrees with the X server's own keyboard map: each key's US symbol sits at
// the X key code the table gives for it (xkb names F13 and F20 after what they usually do).
TEST_F(X11Test, PositionTableMatchesTheServersUsKeymap) {
    test::run_ok({"setxkbmap", "us"});
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    auto first_symbol = [&](unsigned x_keycode) -> std::string {
        const char* name = XKeysymToString(XkbKeycodeToKeysym(dpy, KeyCode(x_keycode), 0, 0));
        return name ? name : "";
    };
    const std::pair<int, std::string> checks[] = {
        {0, "a"},
        {1, "s"},
        {9, "v"},
        {12, "q"},
        {6, "z"},
        {29, "0"},
        {18, "1"},
        {27, "minus"},
        {24, "equal"},
        {33, "bracketleft"},
        {42, "backslash"},
        {41, "semicolon"},
        {39, "apostrophe"},
        {50, "grave"},
        {43, "comma"},
        {44, "slash"},
        {36, "Return"},
        {48, "Tab"},
        {49, "space"},
        {51, "BackSpace"},
        {53, "Escape"},
        {117, "Delete"},
        {114, "Insert"},
        {115, "Home"},
        {121, "Next"},
        {123, "Left"},
        {126, "Up"},
        {122, "F1"},
        {111, "F12"},
        {105, "XF86Tools"},
        {90, "XF86AudioMicMute"},
        {76, "KP_Enter"},
        {75, "KP_Divide"},
        {10, "less"},
    };
    for (const auto& [mac, name] : checks) {
        SCOPED_TRACE(name);
        EXPECT_EQ(first_symbol(mac_keycode_to_x_keycode(mac)), name);
    }
    XCloseDisplay(dpy);
}

TEST_F(X11Test, PasteLandsInTheWindowThatWasInFrontAndStaysOnTheClipboard) {
    auto target = test::TargetWindow::line_edit(dir.path(), "target");
    target->activate();
    std::optional<TargetApp> remembered = capture_frontmost();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->window, target->window());

    auto other = test::TargetWindow::line_edit(dir.path(), "other");
    other->activate();  // another window took the focus while the user spoke

    const std::string text = "dictated text, ünïcode ✓";
    paste_and_wait(text, remembered, [&] { return target->text(); });
    EXPECT_EQ(other->text(), "");
    EXPECT_EQ(test::run_pumping({"xclip", "-o", "-selection", "clipboard"}).out, text);

    // A second paste replaces the first on the clipboard and lands after it.
    other->activate();
    paste_and_wait(" again", remembered, [&] {
        std::string t = target->text();
        return t.size() >= text.size() ? t.substr(text.size()) : std::string();
    });
    EXPECT_EQ(test::run_pumping({"xclip", "-o", "-selection", "clipboard"}).out, " again");
}

TEST_F(X11Test, APasteWhoseTargetClosedLandsInTheFocusedXtermAsText) {
    auto closed = test::TargetWindow::line_edit(dir.path(), "closed");
    closed->activate();
    std::optional<TargetApp> remembered = capture_frontmost();
    ASSERT_TRUE(remembered);
    ASSERT_EQ(paste_chord_for(remembered), PasteChord::control_v);
    auto term = test::TargetWindow::xterm(dir.path(), "term");
    closed.reset();  // the window dictated into is gone before the chord
    term->activate();
    // Control+V would type a literal ^V (0x16) into the terminal.
    paste_and_wait("ls -l", remembered, [&] { return term->text(); });
}

// The main thread never waits on a paste: a hotkey press while the paste waits for a window
// that never takes the focus is handled (and its frontmost window read) before that wait ends.
TEST_F(X11Test, AHotkeyPressDuringAPastesFocusWaitIsHandledAtOnce) {
    auto front = test::TargetWindow::line_edit(dir.path(), "front");
    auto hidden = test::TargetWindow::line_edit(dir.path(), "hidden");
    hidden->activate();
    std::optional<TargetApp> remembered = capture_frontmost();
    ASSERT_TRUE(remembered);
    front->activate();
    test::run_ok({"xdotool", "windowunmap", "--sync", std::to_string(hidden->window())});

    std::mutex mutex;
    std::vector<std::string> events;
    auto note = [&](const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    auto noted = [&](const std::string& event) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    };
    ASSERT_TRUE(platform().install_key_monitor([&](const KeyStroke& k) {
        if (k.released || k.keycode != 1) return;
        auto app = platform().capture_frontmost();  // what a dictation's start does
        note(app && app->window == front->window() ? "hotkey handled" : "hotkey: wrong window");
    }));
    struct Uninstall {
        ~Uninstall() { platform().install_key_monitor({}); }
    } uninstall;

    // An unmapped window never gets the focus: activation waits its whole bound.
    auto paste = std::async(std::launch::async, [&] {
        note("activation asked");
        platform().activate(*remembered);
        note("activation wait over");
    });
    ASSERT_TRUE(test::pump_until([&] { return noted("activation asked"); }));
    test::run_ok({"xdotool", "key", "ctrl+shift+s"});
    ASSERT_TRUE(test::pump_until([&] { return noted("activation wait over"); }));
    paste.get();
    ASSERT_TRUE(test::pump_until([&] { return noted("hotkey handled"); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"activation asked", "hotkey handled",
                                                "activation wait over"}));
}

TEST_F(X11Test, HeldModifiersDoNotLeakIntoTheChord) {
    auto target = test::TargetWindow::line_edit(dir.path(), "held");
    target->activate();
    std::optional<TargetApp> remembered = capture_frontmost();
    ASSERT_TRUE(remembered);
    // The user still rests on Shift and Alt: Control+Shift+Alt+V would not paste.
    test::run_ok({"xdotool", "keydown", "shift", "keydown", "alt"});
    paste_and_wait("no leak", remembered, [&] { return target->text(); });
    test::run_ok({"xdotool", "keyup", "shift", "keyup", "alt"});
}

TEST_F(X11Test, PasteIntoAnXtermUsesShiftInsertAndPrimary) {
    auto term = test::TargetWindow::xterm(dir.path(), "term");
    term->activate();
    std::optional<TargetApp> remembered = capture_frontmost();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->window_class, "XTerm");
    EXPECT_EQ(paste_chord_for(remembered), PasteChord::shift_insert);

    auto other = test::TargetWindow::line_edit(dir.path(), "other");
    other->activate();
    // Control+V would put a literal ^V into the terminal; the text must arrive as typed.
    paste_and_wait("echo from dictation", remembered, [&] { return term->text(); });
    EXPECT_EQ(other->text(), "");
    EXPECT_EQ(test::run_pumping({"xclip", "-o", "-selection", "primary"}).out,
              "echo from dictation");
    EXPECT_EQ(test::run_pumping({"xclip", "-o", "-selection", "clipboard"}).out,
              "echo from dictation");
}

}  // namespace
