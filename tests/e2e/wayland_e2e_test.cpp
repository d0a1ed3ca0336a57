// The real app in a headless Wayland session without XWayland: a sway key binding runs
// "quillora --toggle", speech comes from the virtual microphone, and the transcript is pasted
// through the virtual keyboard into a native terminal and a native Qt window, sits on the
// clipboard and in history. Without a virtual keyboard it waits on the clipboard and the user
// is told. The onboarding window shows how to bind the key on this desktop. Under GNOME's
// compositor with GNOME's own desktop portals, the first dictation asks the desktop for the
// keyboard, the user shares it in the desktop's dialog, and the text is pasted through the portal.
// Under KDE's compositor with KDE's portal, the desktop's shortcut dictates under the overlay, and
// the same consent, given in KDE's dialog, lets the text be pasted through the portal.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_session.h"
#include "engine/hub.h"
#include "engine/whisper_catalog.h"
#include "overlay/waveform_styles.h"
#include "platform/wayland/layer_overlay_surface.h"
#include "platform/wayland/wayland_platform.h"
#include "support/screenshot_diff.h"
#include "support/wayland_session.h"
#include "util/app_id.h"
#include "util/json.h"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exactly the line the onboarding window offers to copy on sway: the session's PATH finds the
// app's copy.
constexpr const char* BINDING = "bindsym Ctrl+Shift+s exec quillora --toggle\n";
constexpr const char* CHORD = "ctrl+shift+s";
constexpr const char* FIXTURE_COMMIT = "5e1f0a3c9b7d2e4f6a8b0c1d3e5f7a9b1c3d5e7f";

std::vector<std::string> history_texts(const WaylandSession& session) {
    std::vector<std::string> texts;
    const fs::path file = session.data_dir() / "history.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return texts;
    Json doc = Json::parse(read_file(file), nullptr, false);
    if (!doc.is_array()) return texts;
    for (const auto& entry : doc)
        if (entry.contains("text") && entry["text"].is_string()) texts.push_back(entry["text"]);
    return texts;
}

struct WaylandDictationTest : ::testing::Test {
    std::optional<WaylandSession> session;
    fs::path exe;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        QUILLORA_REQUIRE_WAYLAND();
        session.emplace();
        exe = session->install_app();
        session->start(BINDING);
        session->start_microphone();
        session->start_accessibility();  // before any Qt client starts
    }

    // A failed case keeps the session's logs and a screenshot in the build folder.
    void TearDown() override {
        if (!HasFailure() || !session) return;
        const fs::path keep = e2e::keep_logs_of_failed_test(session->root());
        try {
            session->screenshot(keep / "screen.png");
        } catch (...) {
        }
    }

    // The fixture model as the configured (default) model, in the Hub cache layout, and the
    // settings, all owned by the session's user.
    void place_data(bool onboarded, bool restore_clipboard = false) {
        const fs::path stage = session->root() / "stage";
        const fs::path data = stage / ".local" / "share" / "Sayvane";
        const fs::path repo = data / "whisper_models" / hub::repo_folder_name(CT2_REPOS.at("base"));
        fs::create_directories(repo / "refs");
        fs::create_directories(repo / "snapshots");
        fs::copy(fixture_model_dir(), repo / "snapshots" / FIXTURE_COMMIT,
                 fs::copy_options::recursive);
        write_file(repo / "refs" / "main", FIXTURE_COMMIT);
        if (restore_clipboard)
            write_file(data / "config.json",
                       R"({"onboarded": true, "general": {"restore_clipboard": true}})");
        else if (onboarded)
            write_file(data / "config.json", R"({"onboarded": true})");
        session->copy_in(stage / ".local", session->home());
    }

    pid_t start_app(const std::vector<std::string>& extra_env = {}) {
        return session->start_process({exe.string()}, "app.log", extra_env);
    }
    std::string app_log() const {
        std::error_code ec;
        return fs::exists(session->root() / "app.log", ec) ? read_file(session->root() / "app.log")
                                                           : "";
    }
    bool wait_log(const std::string& fragment, std::chrono::milliseconds timeout = 60s) const {
        return wait_until([&] { return app_log().find(fragment) != std::string::npos; }, timeout);
    }

    // The recording's pending samples once they are growing.
    std::optional<fs::path> wait_capture() const {
        std::optional<fs::path> found;
        wait_until(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(session->data_dir() / "pending", ec))
                    if (e.path().extension() == ".pcm" && fs::file_size(e.path(), ec) > 0)
                        found = e.path();
                return found.has_value();
            },
            60s);
        return found;
    }

    // One dictation as a person makes it: the bound chord (or press, another way to the same
    // toggle), speech, the chord again.
    void dictate(const std::string& words, const std::function<void()>& press = {}) {
        const fs::path speech = e2e::make_speech(session->root(), words);
        const auto toggle = [&] { press ? press() : session->press(CHORD); };
        toggle();
        std::optional<fs::path> capture = wait_capture();
        ASSERT_TRUE(capture) << "the chord started no recording\n" << app_log();
        session->play(speech);
        const uintmax_t heard = fs::file_size(*capture);
        EXPECT_TRUE(wait_until(
            [&] {
                std::error_code ec;
                return fs::file_size(*capture, ec) >= heard + 8000 * sizeof(float);
            },
            30s))
            << "the capture stopped";
        toggle();
    }

    // The accessibility bus read as the user, for the named application ("" for ours).
    using Atspi = std::function<RunResult(const std::vector<std::string>&)>;
    Atspi atspi_of(const std::string& app) const {
        const std::string script = session->copy_in(QUILLORA_ATSPI_SCRIPT).string();
        return [this, script, app](const std::vector<std::string>& args) {
            std::vector<std::string> argv = {"/usr/bin/python3", script};
            if (!app.empty()) argv.insert(argv.end(), {"--app", app});
            argv.insert(argv.end(), args.begin(), args.end());
            return session->run(argv);
        };
    }

    // With onboarding open in a running app: its "Allow typing into other apps" brings up the
    // desktop's consent dialog (window title of the application portal_app); the user cancels
    // it and the row says so, nothing asks again by itself; the button again, the user agrees
    // (share), and the row says so.
    void onboarding_asks_the_desktop_only_when_pressed(
        const std::string& portal_app, const std::string& title,
        const std::function<void(const Atspi&)>& share) {
        ASSERT_TRUE(wait_log("Quillora running.")) << app_log();
        const Atspi ours = atspi_of(""), portal = atspi_of(portal_app);
        const auto row_says = [&](const std::string& status) {
            return wait_until(
                [&] {
                    return ours({"tree", "Welcome to Quillora", "30"})
                               .out.find("\"Status: " + status + "\"") != std::string::npos;
                },
                30s);
        };
        const auto ask = [&] {
            ASSERT_EQ(
                ours({"press", "Welcome to Quillora", "Allow typing into other apps"}).exit_code,
                0);
            ASSERT_EQ(portal({"tree", title, "60"}).exit_code, 0) << "no consent dialog\n"
                                                                  << app_log();
        };
        EXPECT_TRUE(row_says("Not asked yet"));

        ASSERT_NO_FATAL_FAILURE(ask());
        ASSERT_EQ(portal({"press", title, "Cancel"}).exit_code, 0);
        EXPECT_TRUE(row_says("Not allowed")) << app_log();
        EXPECT_NE(portal({"tree", title, "5"}).exit_code, 0) << "asked again by itself";

        ASSERT_NO_FATAL_FAILURE(ask());
        ASSERT_NO_FATAL_FAILURE(share(portal));
        EXPECT_TRUE(row_says("Allowed")) << app_log();
    }
};

TEST_F(WaylandDictationTest, BoundChordDictatesIntoANativeTerminalAndANativeQtWindow) {
    // Without a running instance the command says so and fails.
    const RunResult alone = session->run({"quillora", "--toggle"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_NE(alone.err.find("Quillora is not running"), std::string::npos) << alone.err;

    place_data(/*onboarded=*/true);
    start_app();
    ASSERT_TRUE(wait_log("Quillora running.")) << app_log();
    ASSERT_TRUE(wait_log("[transcribe] worker ready", 120s)) << app_log();
    EXPECT_NE(app_log().find("[platform] Wayland session"), std::string::npos);
    EXPECT_NE(app_log().find("keys through a virtual keyboard"), std::string::npos) << app_log();

    // (a) A native terminal: two presses of the bound key make one dictation, pasted with the
    // terminal's chord.
    FootTarget foot = session->start_foot_target("foot");
    ASSERT_NO_FATAL_FAILURE(dictate("this is a dictation into the terminal"));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 120s)) << app_log();
    const std::string first = history_texts(*session).front();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(foot.wait_text(first), first) << app_log();
    EXPECT_EQ(session->clipboard(), first);
    EXPECT_NE(app_log().find("[paste] pasted with control_shift_v"), std::string::npos);

    // (b) A native Qt window (no X server exists), read back through the accessibility bus.
    const fs::path target_exe = session->copy_in(test::bin_dir() / "e2e_target");
    const fs::path script = session->copy_in(QUILLORA_ATSPI_TEXT_SCRIPT);
    session->start_process(
        {target_exe.string(), (session->root() / "qt-target.txt").string(), "wayland-target"},
        "qt-target.log", {"QT_QPA_PLATFORM=wayland", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    ASSERT_TRUE(wait_until([&] { return session->focused_app_id() == "e2e_target"; }, 30s))
        << "the Qt window never had the focus: " << session->focused_app_id();
    ASSERT_NO_FATAL_FAILURE(dictate("and this one goes into a window"));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 2; }, 120s)) << app_log();
    const std::vector<std::string> texts = history_texts(*session);
    const std::string second = texts.front() == first ? texts.back() : texts.front();
    const RunResult read = session->run({"/usr/bin/python3", script.string(), "e2e_target", "30"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, second + "\n");
    EXPECT_EQ(session->clipboard(), second);
    EXPECT_EQ(foot.text(), first) << "the second dictation reached the terminal too";
    EXPECT_NE(app_log().find("[paste] pasted with control_v"), std::string::npos);
}

TEST_F(WaylandDictationTest, AnImageOnTheClipboardComesBackOnceTheTerminalHasPasted) {
    place_data(/*onboarded=*/true, /*restore_clipboard=*/true);
    start_app();
    ASSERT_TRUE(wait_log("[transcribe] worker ready", 120s)) << app_log();
    // Another client's image: bytes that are not text, in their own type.
    const std::string image("\x89PNG\r\n\x1a\n\0\0\x01\xff image", 18);
    ASSERT_NO_THROW(session->set_clipboard(image, "image/png"));
    auto pasted_image = [&] {
        return session->run({"wl-paste", "--no-newline", "--type", "image/png"}).out;
    };

    FootTarget foot = session->start_foot_target("foot");
    ASSERT_NO_FATAL_FAILURE(dictate("the image comes back after this"));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 120s)) << app_log();
    const std::string text = history_texts(*session).front();
    EXPECT_EQ(foot.wait_text(text), text) << app_log();
    EXPECT_TRUE(wait_log("[paste] gave back the clipboard (image/png) after the target read", 30s))
        << app_log();
    EXPECT_EQ(pasted_image(), image);
}

TEST_F(WaylandDictationTest, WithoutAVirtualKeyboardTheTextWaitsOnTheClipboardAndTheUserIsTold) {
    place_data(/*onboarded=*/true);
    start_app({std::string(TEST_NO_VIRTUAL_KEYBOARD_ENV) + "=1"});
    ASSERT_TRUE(wait_log("[transcribe] worker ready", 120s)) << app_log();
    FootTarget foot = session->start_foot_target("foot");
    ASSERT_NO_FATAL_FAILURE(dictate("nothing can type this one"));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 120s)) << app_log();
    const std::string text = history_texts(*session).front();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(session->clipboard(), text);
    EXPECT_TRUE(wait_until(
        [&] { return session->notification_posted("Copied — press Control+Shift+V to paste"); },
        10s))
        << session->notifications();
    EXPECT_EQ(app_log().find("[paste] pasted"), std::string::npos) << "reported as pasted";
    EXPECT_EQ(foot.text(), "");
}

TEST_F(WaylandDictationTest, OnboardingShowsTheLineToBindTheKeyAndWhetherPastingWorks) {
    place_data(/*onboarded=*/false);
    start_app();
    ASSERT_TRUE(wait_log("Quillora running.")) << app_log();
    const fs::path script = session->copy_in(QUILLORA_ATSPI_TEXT_SCRIPT);
    const RunResult line = session->run({"/usr/bin/python3", script.string(), "Quillora", "30"});
    EXPECT_EQ(line.out, std::string(BINDING)) << line.err;
    // Give the window a moment to be drawn, then keep a screenshot for a person to look at.
    ASSERT_TRUE(wait_until([&] { return !session->focused_app_id().empty(); }, 30s));
    std::this_thread::sleep_for(1s);
    const fs::path shot = e2e::artifact_dir() / "wayland-onboarding.png";
    session->screenshot(shot);
    EXPECT_FALSE(QImage(QString::fromStdString(shot.string())).isNull());
}

// A desktop whose compositor gives no virtual keyboard, played by sway with ours switched off
// and a stand-in portal (tests/support/portal_stand_in.py) on the session's bus: the portal's
// global shortcut starts and stops a dictation; the user declines the desktop's consent dialog,
// so the transcript waits on the clipboard, the user is told, and no dialog comes back at the
// next dictation; onboarding's button asks again, the user agrees, and the chord goes through
// the portal.
TEST_F(WaylandDictationTest,
       StandInPortalShortcutDictatesAndADeclinedConsentIsAskedOnlyByTheButton) {
    place_data(/*onboarded=*/false);  // onboarding stays open for its button
    const fs::path calls = session->home() / "portal-calls.log";
    const fs::path stand_in = session->copy_in(QUILLORA_PORTAL_STAND_IN);
    session->start_process(
        {"/usr/bin/python3", stand_in.string(), calls.string(), "--shortcuts-version", "1",
         "--remote-desktop-version", "2", "--consent", "decline"},
        "portal.log");
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(session->root() / "portal.log").find("ready") != std::string::npos;
        },
        20s));
    const auto portal_calls = [&](const std::string& prefix) {
        std::error_code ec;
        if (!fs::exists(calls, ec)) return 0L;
        std::istringstream in(read_file(calls));
        long n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
        return n;
    };
    const auto user = [&](const std::string& method, const std::string& argument) {
        const RunResult r =
            session->run({"gdbus", "call", "--session", "-d", "org.freedesktop.portal.Desktop",
                          "-o", "/org/freedesktop/portal/desktop", "-m",
                          "org.quillora.test.PortalStandIn." + method, argument});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    const auto shortcut = [&] { user("Activate", "toggle-dictation"); };

    start_app({std::string(TEST_NO_VIRTUAL_KEYBOARD_ENV) + "=1"});
    ASSERT_TRUE(wait_log("[hotkey] bound through the desktop: Ctrl+Shift+s")) << app_log();
    EXPECT_EQ(portal_calls("BindShortcuts toggle-dictation CTRL+SHIFT+s"), 1);
    EXPECT_EQ(portal_calls("CreateSession RemoteDesktop"), 0) << "asked before any need";
    ASSERT_TRUE(wait_log("[transcribe] worker ready", 120s)) << app_log();
    const std::string script = session->copy_in(QUILLORA_ATSPI_SCRIPT).string();
    const auto onboarding = [&] {
        return session->run({"/usr/bin/python3", script, "tree", "Welcome to Quillora", "30"}).out;
    };
    // The rows are read again every second, and a busy machine may be a moment behind. With the
    // desktop holding the shortcut, nothing asks the user to bind a key.
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string rows = onboarding();
            return rows.find("\"Status: Not asked yet\"") != std::string::npos &&
                   rows.find("\"Status: Bound through the desktop (Ctrl+Shift+s)\"") !=
                       std::string::npos &&
                   rows.find(
                       "Your desktop starts and stops a dictation with the shortcut "
                       "below") != std::string::npos &&
                   rows.find("bind a key") == std::string::npos;
        },
        20s))
        << onboarding();
    // Sway here has no tray: the notice names the desktop's shortcut, not a key to bind.
    EXPECT_TRUE(wait_until(
        [&] {
            return session->notification_posted("Press Ctrl+Shift+s to start or stop a dictation");
        },
        20s))
        << session->notifications();

    FootTarget foot = session->start_foot_target("foot");
    ASSERT_NO_FATAL_FAILURE(dictate("the user says no to typing", shortcut));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 150s)) << app_log();
    const std::string first = history_texts(*session).front();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(app_log().find("[hotkey] desktop shortcut"), std::string::npos);
    EXPECT_EQ(portal_calls("SelectDevices types=1 persist_mode=2"), 1);
    EXPECT_EQ(portal_calls("Start decline"), 1);
    EXPECT_EQ(session->clipboard(), first);
    EXPECT_TRUE(wait_until(
        [&] { return session->notification_posted("Copied — press Control+Shift+V to paste"); },
        10s))
        << session->notifications();
    EXPECT_EQ(foot.text(), "");
    EXPECT_TRUE(wait_until(
        [&] { return onboarding().find("\"Status: Not allowed\"") != std::string::npos; }, 20s))
        << onboarding();

    // The next dictation asks nothing: the refusal stands until the user presses the button.
    ASSERT_NO_FATAL_FAILURE(dictate("still no typing", shortcut));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 2; }, 150s)) << app_log();
    EXPECT_EQ(portal_calls("Start"), 1);
    EXPECT_EQ(portal_calls("key"), 0);

    // The button: this time the user agrees, and the next transcript is typed through the portal
    // with the terminal's chord.
    user("SetConsent", "accept");
    const RunResult pressed = session->run({"/usr/bin/python3", script, "press",
                                            "Welcome to Quillora", "Allow typing into other apps"});
    ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
    ASSERT_TRUE(wait_until([&] { return portal_calls("Start accept") == 1; }, 20s));
    ASSERT_TRUE(wait_until(
        [&] { return onboarding().find("\"Status: Allowed\"") != std::string::npos; }, 20s))
        << onboarding();
    EXPECT_EQ(read_file(session->data_dir() / "remote-desktop-token"), "token-1\n");
    const fs::path shot = e2e::artifact_dir() / "wayland-portal-onboarding.png";
    session->screenshot(shot);
    EXPECT_FALSE(QImage(QString::fromStdString(shot.string())).isNull());

    ASSERT_NO_FATAL_FAILURE(dictate("now it may type", shortcut));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 3; }, 150s)) << app_log();
    EXPECT_TRUE(wait_log("[paste] pasted with control_shift_v", 20s)) << app_log();
    EXPECT_EQ(portal_calls("key 29 1"), 1);
    EXPECT_EQ(portal_calls("key 47 1"), 1);
    EXPECT_EQ(portal_calls("Start"), 2);
}

// GNOME as Debian 12 ships it: headless mutter (no virtual keyboard, no data-control) with
// xdg-desktop-portal and GNOME's backend on the session's bus; no stand-ins.
struct GnomeDictationTest : WaylandDictationTest {
    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        QUILLORA_REQUIRE_GNOME_PORTALS();
        session.emplace(Compositor::mutter);
        exe = session->install_app();
        session->start();
        session->start_microphone();
        session->start_accessibility();  // before the app and the portal's dialogs
        session->start_desktop_portals();
    }
};

// The first dictation asks the desktop for the keyboard: GNOME's "Remote desktop" dialog comes
// up, the user ticks "Allow remote interaction" and presses "Share" through the accessibility bus,
// and the chord is sent. From then on each transcript is pasted into the focused native Wayland
// window without a dialog (the text through the XWayland clipboard, the keys through the portal).
TEST_F(GnomeDictationTest, DictationsArePastedIntoANativeWindowOnceTheUserSharesTheKeyboard) {
    place_data(/*onboarded=*/true);
    const fs::path target = session->copy_in(test::bin_dir() / "paste_target", session->bin_dir());
    const fs::path typed = session->root() / "typed.txt", read = session->root() / "clip.txt";
    session->start_process({target.string(), typed.string(),
                            (session->root() / "keys.txt").string(), "target", read.string()},
                           "target.log", {"QT_QPA_PLATFORM=wayland"});
    const auto contents = [](const fs::path& file) {
        std::error_code ec;
        return fs::exists(file, ec) ? read_file(file) : std::string();
    };
    // The window has the focus once it sees another client's clipboard.
    ASSERT_EQ(
        session->run({"sh", "-c", "printf ready | xclip -selection clipboard >/dev/null 2>&1"})
            .exit_code,
        0);
    ASSERT_TRUE(wait_until([&] { return contents(read) == "ready"; }, 30s))
        << contents(session->root() / "target.log");

    start_app();
    ASSERT_TRUE(wait_log("[transcribe] worker ready", 120s)) << app_log();
    // No alert at start-up: the desktop asks for itself when the first transcript is typed.
    EXPECT_TRUE(wait_log("[startup] the desktop asks at the first paste", 10s)) << app_log();
    const auto toggle = [&] {
        const RunResult r = session->run({"quillora", "--toggle"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };
    ASSERT_NO_FATAL_FAILURE(dictate("typed on the desktop with its consent", toggle));

    const std::string script = session->copy_in(QUILLORA_ATSPI_SCRIPT).string();
    const std::vector<std::string> portal = {"/usr/bin/python3", script, "--app",
                                             "xdg-desktop-portal-gnome"};
    const auto atspi = [&](std::vector<std::string> args) {
        args.insert(args.begin(), portal.begin(), portal.end());
        return session->run(args);
    };
    const RunResult dialog = atspi({"tree", "Remote desktop", "120"});
    ASSERT_EQ(dialog.exit_code, 0) << "no consent dialog\n"
                                   << app_log() << contents(session->root() / "portal.log");
    EXPECT_NE(dialog.out.find(R"("role": "check box", "name": "Allow remote interaction")"),
              std::string::npos)
        << dialog.out;
    EXPECT_NE(app_log().find("[paste] asking the desktop to let us type into other apps"),
              std::string::npos);
    ASSERT_EQ(atspi({"act", "Remote desktop", "check box", "Allow remote interaction"}).exit_code,
              0);
    ASSERT_EQ(atspi({"press", "Remote desktop", "Share"}).exit_code, 0);

    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 60s)) << app_log();
    const std::string first = history_texts(*session).front();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(wait_log("[paste] the desktop lets us type into other apps", 30s)) << app_log();
    EXPECT_TRUE(wait_log("[paste] pasted with control_v", 30s)) << app_log();
    // The dialog gives the focus back to the window the user was typing in, and the chord that
    // waited for the answer pastes there.
    EXPECT_TRUE(wait_until([&] { return contents(typed) == first; }, 30s))
        << "typed: " << contents(typed) << "\nfirst: " << first << "\n"
        << app_log();

    // Allowed for the rest of the run (the portal here has no persist mode): no second dialog,
    // and the next transcript is typed into the window through the desktop's keyboard.
    ASSERT_NO_FATAL_FAILURE(dictate("and again without asking", toggle));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 2; }, 150s)) << app_log();
    const std::vector<std::string> texts = history_texts(*session);
    const std::string second = texts.front() == first ? texts.back() : texts.front();
    EXPECT_TRUE(wait_until([&] { return contents(typed) == first + second; }, 30s))
        << "typed: " << contents(typed) << "\nsecond: " << second << "\n"
        << app_log();
    EXPECT_NE(atspi({"tree", "Remote desktop", "0"}).exit_code, 0) << "asked again";
}

// Onboarding's "Allow typing into other apps" asks GNOME: the user first cancels the desktop's
// dialog, and the row says so; pressing the button again brings the dialog back, and sharing the
// keyboard there (ticking "Allow remote interaction" first) shows as allowed.
TEST_F(GnomeDictationTest, OnboardingAsksTheDesktopAgainOnlyWhenTheUserPressesTheButton) {
    place_data(/*onboarded=*/false);
    start_app();
    onboarding_asks_the_desktop_only_when_pressed(
        "xdg-desktop-portal-gnome", "Remote desktop", [&](const Atspi& portal) {
            ASSERT_EQ(portal({"act", "Remote desktop", "check box", "Allow remote interaction"})
                          .exit_code,
                      0);
            ASSERT_EQ(portal({"press", "Remote desktop", "Share"}).exit_code, 0);
        });
}

// KDE Plasma as Debian 12 ships it: headless KWin with xdg-desktop-portal and KDE's backend, no
// stand-ins; the app runs in an app scope of its own, as the desktop starts what it launches, so
// the portal knows its id.
struct KdeDictationTest : WaylandDictationTest {
    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        QUILLORA_REQUIRE_KDE_PORTALS();
        session.emplace(Compositor::kwin);
        exe = session->install_app();
        // Installed as the package installs it, the desktop entry names us to the desktop.
        session->copy_in(QUILLORA_DESKTOP_ENTRY,
                         session->home() / ".local" / "share" / "applications");
        session->start();
        session->start_microphone();
        session->start_accessibility();  // before the app and the portal's dialogs
        session->start_desktop_portals();
    }

    // The app as the desktop launches it, once its shortcut is bound and its model loaded.
    void start_app_in_scope() {
        session->start_in_app_scope({exe.string()}, "app.log", quillora::APP_ID);
        ASSERT_TRUE(wait_log("[portal] running in the app scope app-io.quillora.Quillora-"))
            << app_log();
        ASSERT_TRUE(wait_log("[hotkey] the desktop keeps our shortcut: Ctrl+Shift+S")) << app_log();
        ASSERT_TRUE(wait_log("[transcribe] worker ready", 120s)) << app_log();
    }

    // The shortcut pressed where the desktop keeps it: the portal names the component after our
    // id and the session's fixed token.
    void press_shortcut() const {
        session->invoke_shortcut(std::string(quillora::APP_ID) + "quillora_shortcut",
                                 "toggle-dictation");
    }
};

// KDE's portal binds our shortcut in kglobalaccel under our id; pressing it there starts and
// stops a dictation, the waveform floats at the bottom centre through KWin's layer shell while
// it records, and the transcript is on the clipboard through KWin's data-control.
TEST_F(KdeDictationTest,
       TheDesktopsShortcutDictatesUnderTheOverlayAndTheTranscriptIsOnTheClipboard) {
    place_data(/*onboarded=*/true);
    ASSERT_NO_FATAL_FAILURE(start_app_in_scope());
    EXPECT_NE(app_log().find("clipboard zwlr_data_control_manager_v1"), std::string::npos);
    EXPECT_EQ(app_log().find("no layer shell"), std::string::npos) << app_log();

    const fs::path shot = session->root() / "screen.png";
    const auto screenshot = [&] {
        session->screenshot(shot);
        return QImage(QString::fromStdString(shot.string())).convertToFormat(QImage::Format_RGB32);
    };
    // The lower half alone: the no-tray notice comes up in the upper half in its own time.
    const QRect lower(0, WaylandSession::OUTPUT_H / 2, WaylandSession::OUTPUT_W,
                      WaylandSession::OUTPUT_H / 2);
    const QRect overlay((WaylandSession::OUTPUT_W - styles::OW) / 2,
                        WaylandSession::OUTPUT_H - wayland::OVERLAY_BOTTOM_MARGIN - styles::OH,
                        styles::OW, styles::OH);
    const QImage before = screenshot();
    int presses = 0;
    const auto press = [&] {
        press_shortcut();
        if (++presses > 1) return;
        QImage recording;
        EXPECT_TRUE(wait_until(
            [&] {
                recording = screenshot();
                return changed_area(before, recording, lower) == overlay;
            },
            30s))
            << "no overlay at the bottom centre while recording\n"
            << app_log();
        fs::create_directories(e2e::artifact_dir());
        recording.save(QString::fromStdString((e2e::artifact_dir() / "kde-overlay.png").string()));
    };
    ASSERT_NO_FATAL_FAILURE(dictate("pressed on the desktop", press));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 150s)) << app_log();
    const std::string text = history_texts(*session).front();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(session->clipboard(), text) << app_log();
    EXPECT_NE(app_log().find("[hotkey] desktop shortcut"), std::string::npos);
    EXPECT_TRUE(wait_until(
        [&] { return !changed_area(before, screenshot(), lower).intersects(overlay); }, 30s))
        << "the overlay stayed after the dictation\n"
        << app_log();
}

// The first dictation asks KDE for the keyboard: the portal's "Remote control requested" dialog
// comes up, the user presses "Share" through the accessibility bus, and the chord pastes the
// transcript into the native Wayland window the user was typing in. Later dictations of the run
// are pasted without a dialog.
TEST_F(KdeDictationTest, DictationsArePastedIntoANativeWindowOnceTheUserSharesTheKeyboard) {
    place_data(/*onboarded=*/true);
    const auto contents = [](const fs::path& file) {
        std::error_code ec;
        return fs::exists(file, ec) ? read_file(file) : std::string();
    };
    // A native Wayland Qt window named after its program (its app_id), with the files it keeps
    // of its text, its keys and what it sees on the clipboard; it has the focus once it sees
    // another client's clipboard.
    struct Window {
        fs::path typed, keys, clipboard;
    };
    const auto open_window = [&](const std::string& program) {
        const fs::path stage = session->root() / "stage-bin";
        fs::create_directories(stage);
        fs::copy_file(test::bin_dir() / "paste_target", stage / program,
                      fs::copy_options::overwrite_existing);
        const fs::path exe = session->copy_in(stage / program, session->bin_dir());
        const Window window{session->root() / (program + "-typed.txt"),
                            session->root() / (program + "-keys.txt"),
                            session->root() / (program + "-clipboard.txt")};
        session->start_process({exe.string(), window.typed.string(), window.keys.string(), program,
                                window.clipboard.string()},
                               program + ".log", {"QT_QPA_PLATFORM=wayland"});
        const std::string ready = program + " ready";
        EXPECT_NO_THROW(session->set_clipboard(ready));
        EXPECT_TRUE(wait_until([&] { return contents(window.clipboard) == ready; }, 60s))
            << program
            << " never had the focus: " << contents(session->root() / (program + ".log"));
        return window;
    };
    const Window window = open_window("paste_target");
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(start_app_in_scope());
    // KWin gives programs no virtual keyboard of their own: the keys go through the portal.
    EXPECT_NE(app_log().find("keys through the desktop portal, once the user allows it"),
              std::string::npos)
        << app_log();
    EXPECT_TRUE(wait_log("[startup] the desktop asks at the first paste", 10s)) << app_log();
    ASSERT_NO_FATAL_FAILURE(
        dictate("typed on the desktop with its consent", [&] { press_shortcut(); }));

    const Atspi atspi = atspi_of("xdg-desktop-portal-kde");
    const RunResult dialog = atspi({"tree", "Remote control requested", "120"});
    ASSERT_EQ(dialog.exit_code, 0)
        << "no consent dialog\n"
        << app_log() << contents(session->root() / "portal-kde.log") << atspi({"windows"}).out;
    // With our desktop entry installed the desktop names us to the user.
    EXPECT_NE(dialog.out.find(R"("role": "label", "name": "Quillora requested access to remotely )"
                              R"(control:\n - Input devices\n")"),
              std::string::npos)
        << dialog.out;
    EXPECT_NE(app_log().find("[paste] asking the desktop to let us type into other apps"),
              std::string::npos);
    // The dialog as the user sees it, for a person to look at.
    const fs::path shot = e2e::artifact_dir() / "kde-consent-dialog.png";
    session->screenshot(shot);
    EXPECT_FALSE(QImage(QString::fromStdString(shot.string())).isNull());
    ASSERT_EQ(atspi({"press", "Remote control requested", "Share"}).exit_code, 0);

    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 1; }, 60s)) << app_log();
    const std::string first = history_texts(*session).front();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(wait_log("[paste] the desktop lets us type into other apps", 30s)) << app_log();
    EXPECT_TRUE(wait_log("[paste] pasted with control_v", 30s)) << app_log();
    // KWin gives the focus back to the window the user was typing in when the dialog closes,
    // and the chord that waited for the answer pastes there.
    EXPECT_TRUE(wait_until([&] { return contents(window.typed) == first; }, 30s))
        << "typed: " << contents(window.typed) << "\nfirst: " << first << "\n"
        << app_log();

    // Allowed for the rest of the run (the portal here has no persist mode): no second dialog.
    ASSERT_NO_FATAL_FAILURE(dictate("and again without asking", [&] { press_shortcut(); }));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 2; }, 150s)) << app_log();
    std::vector<std::string> texts = history_texts(*session);
    const std::string second = texts.front() == first ? texts.back() : texts.front();
    EXPECT_TRUE(wait_until([&] { return contents(window.typed) == first + second; }, 30s))
        << "typed: " << contents(window.typed) << "\nsecond: " << second << "\n"
        << app_log();
    EXPECT_NE(atspi({"tree", "Remote control requested", "0"}).exit_code, 0) << "asked again";

    // A window named as a terminal that pastes on Control+Shift+V, opened since: KWin names it at
    // the paste, and the chord fits it.
    const Window terminal = open_window("konsole");
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(dictate("now into the terminal", [&] { press_shortcut(); }));
    ASSERT_TRUE(wait_until([&] { return history_texts(*session).size() == 3; }, 150s)) << app_log();
    EXPECT_TRUE(wait_log("[paste] pasted with control_shift_v", 30s)) << app_log();
    EXPECT_TRUE(wait_until(
        [&] { return contents(terminal.keys) == "Control ctrl\nShift ctrl+shift\nV ctrl+shift\n"; },
        30s))
        << contents(terminal.keys);
    EXPECT_EQ(contents(window.typed), first + second) << "the chord reached the first window too";
}

// The same under KDE: onboarding's button brings up KDE's dialog; "Cancel" there is a refusal,
// and "Share" once asked again is consent.
TEST_F(KdeDictationTest, OnboardingAsksTheDesktopAgainOnlyWhenTheUserPressesTheButton) {
    place_data(/*onboarded=*/false);
    session->start_in_app_scope({exe.string()}, "app.log", quillora::APP_ID);
    onboarding_asks_the_desktop_only_when_pressed(
        "xdg-desktop-portal-kde", "Remote control requested", [&](const Atspi& portal) {
            ASSERT_EQ(portal({"press", "Remote control requested", "Share"}).exit_code, 0);
        });
}
}  // namespace
}  // namespace quillora::test
