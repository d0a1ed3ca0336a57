// First-run onboarding, launch at login and the update check, with the real tray application on
// private desktops. Windows are read and pressed through the accessibility bus, as a screen
// reader meets them; screenshots of the onboarding window are kept for a person to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <thread>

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

// Clicks the middle of a part of the window with the mouse, as a person would, once the window
// has come to rest (a window is placed after it shows); false when the part is not there.
bool click(const std::string& title, const std::string& role, const std::string& name) {
    std::string where, before;
    const bool still = test::wait_until(
        [&] {
            before = where;
            RunResult located = atspi({"locate", title, role, name});
            where = located.exit_code == 0 ? located.out : "";
            if (!where.empty() && where == before) return true;
            std::this_thread::sleep_for(500ms);
            return false;
        },
        30s);
    std::istringstream xy(where);
    int x = 0, y = 0;
    if (!still || !(xy >> x >> y)) return false;
    return run_capture({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
               .exit_code == 0;
}

// Writes config.json with onboarding done, so that no window of the first run shows.
void write_config(const Desktop& desktop, bool launch_at_login) {
    fs::create_directories(desktop.data_dir());
    test::write_file(
        desktop.data_dir() / "config.json",
        Json{{"onboarded", true}, {"general", {{"launch_at_login", launch_at_login}}}}.dump());
}

// The entries of the autostart folder, by name, with their contents.
std::map<std::string, std::string> autostart_entries(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        entries[entry.path().filename().string()] = test::read_file(entry.path());
    return entries;
}

// A small program that appends its arguments, one a line, to record; made executable.
void write_recorder(const fs::path& program, const fs::path& record) {
    fs::create_directories(program.parent_path());
    test::write_file(program,
                     "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
}

// An installation under prefix, laid out as the install step lays it out: the executable and
// the launcher in bin/, the resources in share/quillora/. The launcher here only records that
// it was started (as "$0"), so that a desktop starting the autostart entry shows what it runs.
fs::path install_under(const Desktop& desktop, const fs::path& prefix, const fs::path& record) {
    const fs::path private_copy = App::install(desktop);
    fs::create_directories(prefix / "share" / "quillora");
    write_recorder(prefix / "bin" / "quillora-launcher", record);
    fs::copy_file(private_copy, prefix / "bin" / "quillora");
    for (const char* resource : {"quillora.svg", "THIRD_PARTY_LICENSES.txt"}) {
        std::error_code ec;
        fs::copy_file(private_copy.parent_path() / resource,
                      prefix / "share" / "quillora" / resource, ec);
    }
    return prefix / "bin" / "quillora";
}

TEST(OnboardingE2E, OpenSettingsStartsTheSoundSettingsOfTheDesktop) {
    Desktop desktop(/*with_microphone=*/false);
    AccessibilityBus bus;
    // pavucontrol, the sound settings for any desktop, stands in as a program that records how
    // it was started.
    const fs::path tools = desktop.root() / "tools", started = desktop.root() / "sound-settings";
    write_recorder(tools / "pavucontrol", started);
    const std::string path = getenv("PATH");
    setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    App app(desktop);
    setenv("PATH", path.c_str(), 1);
    std::vector<Part> parts = window_parts(WELCOME);
    ASSERT_FALSE(parts.empty()) << app.log();
    const Part* open_mic = find(parts, "push button", "Open Settings", 0);
    ASSERT_TRUE(open_mic && open_mic->enabled) << texts_of(parts);
    ASSERT_EQ(atspi({"press", WELCOME, "Open Settings", "0"}).exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] {
        return test::read_file(started) == (tools / "pavucontrol").string() + "\n--tab=4\n";
    })) << test::read_file(started);
}

TEST(LoginItemE2E, AnInstalledStartKeepsTheAutostartEntryInLineWithTheSetting) {
    Desktop desktop;
    AccessibilityBus bus;
    const fs::path autostart = desktop.root() / "home" / ".config" / "autostart";
    const fs::path entry = autostart / "io.quillora.Quillora.desktop";
    // A prefix whose path has a space and a double quote (and more a shell would act on).
    const fs::path prefix = desktop.root() / "pre fix \"q\" $HOME `true`";
    const fs::path started = desktop.root() / "launcher-started";
    const fs::path installed = install_under(desktop, prefix, started);

    // Launch at login on (the default), no entry yet, and one left by an earlier release.
    fs::create_directories(autostart);
    test::write_file(autostart / "Sayvane.desktop",
                     "[Desktop Entry]\nType=Application\nExec=/opt/Sayvane/sayvane\n");
    write_config(desktop, true);
    {
        App app(desktop, "installed-on.log", installed);
        ASSERT_TRUE(app.wait_log("[login-item] synced → on")) << app.log();
        EXPECT_TRUE(app.wait_log("[login-item] removed legacy item \"Sayvane\""));
        EXPECT_TRUE(fs::exists(entry));
        EXPECT_FALSE(fs::exists(autostart / "Sayvane.desktop"));

        // The General tab's switch removes the entry and makes it again.
        ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
        press("ctrl+shift+comma");
        ASSERT_TRUE(app.wait_log("[menu] settings window shown")) << app.log();
        ASSERT_TRUE(click("Quillora Settings", "check box", "Launch at login")) << app.log();
        EXPECT_TRUE(test::wait_until([&] { return !fs::exists(entry); }, 30s)) << app.log();
        ASSERT_TRUE(click("Quillora Settings", "check box", "Launch at login"));
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(entry); }, 30s)) << app.log();
    }

    // The desktop's own parser (GLib's, as a session's autostart uses) starts the launcher
    // of the installation, with no argument, from the entry.
    RunResult launch = run_capture({"gio", "launch", entry.string()});
    ASSERT_EQ(launch.exit_code, 0) << launch.err << test::read_file(entry);
    EXPECT_TRUE(test::wait_until([&] {
        return fs::exists(started) &&
               test::read_file(started) == (prefix / "bin" / "quillora-launcher").string() + "\n";
    })) << test::read_file(entry);

    // Switched off in the settings file: the next installed start removes the entry.
    write_config(desktop, false);
    {
        App app(desktop, "installed-off.log", installed);
        ASSERT_TRUE(app.wait_log("[login-item] synced → off")) << app.log();
        EXPECT_FALSE(fs::exists(entry));
    }

    // A run from a build folder leaves the autostart folder as it is, whatever it holds and
    // whatever the setting says.
    test::write_file(entry, "[Desktop Entry]\nType=Application\nExec=/somewhere/else\n");
    test::write_file(autostart / "Say Vane.desktop", "[Desktop Entry]\nType=Application\n");
    const auto before = autostart_entries(autostart);
    {
        App app(desktop, "build-tree.log");
        ASSERT_TRUE(app.wait_log("[login-item] dev run — not managing login items")) << app.log();
        ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    }
    EXPECT_EQ(autostart_entries(autostart), before);
}

// The loopback download server, serving ROOT/<variant>/version.json.
class VersionServer {
  public:
    VersionServer() {
        SpawnOptions options;
        options.pipe_stdout = true;
        server_ = Child(
            Subprocess::spawn({"/usr/bin/python3", QUILLORA_VERSION_SERVER, "--root",
                               root_.path().string(), "--log", requests().string(), "--hold", "10"},
                              options));
        std::string pending;
        auto line =
            test::read_line(server_.process().stdout_fd(), pending, std::chrono::seconds(30));
        if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("no version server");
        base_ = "http://127.0.0.1:" + line->substr(5);
    }
    void serve(const std::string& variant, const Json& document) {
        fs::create_directories(root_ / variant);
        test::write_file(root_ / variant / "version.json", document.dump());
    }
    // Where the app looks, from its next start on.
    void point_at(const std::string& variant) {
        setenv("QUILLORA_UPDATE_URL", (base_ + "/" + variant + "/version.json").c_str(), 1);
    }
    fs::path requests() const { return root_ / "requests.log"; }
    ~VersionServer() { unsetenv("QUILLORA_UPDATE_URL"); }

  private:
    test::TempDir root_;
    std::string base_;
    Child server_;
};

// Makes program the desktop's default handler of https links, through the XDG MIME defaults of
// the private home.
void set_default_browser(const Desktop& desktop, const fs::path& program) {
    const fs::path home = desktop.root() / "home";
    fs::create_directories(home / ".local" / "share" / "applications");
    test::write_file(
        home / ".local" / "share" / "applications" / "test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + program.string() + " %u\n");
    test::write_file(home / ".config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
}

// Opens the tray icon's menu and moves up from its last row through rows rows, as a keyboard
// user would: the rows as a screen reader announces them ("role<TAB>name"), from the bottom up.
// The menu stays open. A menu opened before the app heard of the listener is opened again.
std::vector<std::string> menu_rows_from_bottom(int rows) {
    std::vector<std::string> announced;
    for (int attempt = 0; attempt < 3 && int(announced.size()) < rows; ++attempt) {
        if (attempt > 0) press("Escape");
        if (!open_tray_menu()) return {};
        std::vector<std::string> keys = {"announce"};
        for (int i = 0; i < rows; ++i) keys.push_back("Up");  // passing separators, disabled rows
        RunResult r = atspi(keys);
        announced.clear();
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) announced.push_back(line);
    }
    return announced;
}

TEST(UpdateE2E, AServerThatDoesNotAnswerNeverDelaysStartUp) {
    VersionServer server;
    Desktop desktop;
    AccessibilityBus bus;
    write_config(desktop, false);
    server.point_at("silent");  // accepted, never answered
    App app(desktop);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(server.requests()); }, 60s)) << app.log();
    ASSERT_TRUE(app.wait_log("updater: unexpected error — timed out", 30s)) << app.log();
    // The banner came while the check was still waiting: start-up went on without it.
    const std::string log = app.log();
    ASSERT_NE(log.find("Quillora running."), std::string::npos) << log;
    EXPECT_LT(log.find("Quillora running."), log.find("updater: unexpected error")) << log;
    // No offer: no notification, and the menu's update row stays hidden.
    EXPECT_FALSE(desktop.notification_posted("Quillora update"));
    EXPECT_EQ(menu_rows_from_bottom(2),
              (std::vector<std::string>{"menu item\tQuit Quillora", "menu item\tAcknowledgments"}));
    press("Escape");
}

TEST(UpdateE2E, AnOfferShowsTheRowAndANotificationAndTheRowOpensTheLinkInTheBrowser) {
    VersionServer server;
    server.serve("newer", {{"version", "0.3.0"},
                           {"url_linux", "https://downloads.example.com/quillora-0.3.0.tar.gz"},
                           {"url", "https://downloads.example.com/quillora-0.3.0.exe"},
                           {"notes", "Faster \"large\" models"}});
    Desktop desktop;
    AccessibilityBus bus;
    write_config(desktop, false);
    const fs::path opened = desktop.root() / "browser-opened";
    write_recorder(desktop.root() / "browser", opened);
    set_default_browser(desktop, desktop.root() / "browser");
    unsetenv("XDG_CURRENT_DESKTOP");  // the generic opener, which reads the MIME defaults
    server.point_at("newer");
    App app(desktop);
    // The notification, as posted on the session bus.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return desktop.notification_posted(
                "Quillora 0.3.0 is available. Faster \"large\" models");
        },
        60s))
        << app.log();
    EXPECT_TRUE(desktop.notification_posted("\"Quillora update\""));

    // The menu's update row, announced as a screen reader meets it, then chosen.
    const std::vector<std::string> rows = menu_rows_from_bottom(2);
    ASSERT_EQ(rows, (std::vector<std::string>{"menu item\tQuit Quillora",
                                              "menu item\tUpdate to 0.3.0 — download…"}));
    press("Return");
    // The browser stand-in creates its file before it writes it: wait for its whole record.
    const std::string expected = (desktop.root() / "browser").string() +
                                 "\nhttps://downloads.example.com/quillora-0.3.0.tar.gz\n";
    std::string got;
    EXPECT_TRUE(test::wait_until(
        [&] {
            got = fs::exists(opened) ? test::read_file(opened) : "";
            return got == expected;
        },
        30s))
        << got << app.log();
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
        // One walk of the tree may read the row before the re-check and Finish after it, so
        // both are waited for.
        ASSERT_TRUE(test::wait_until(
            [&] {
                parts = window_parts(WELCOME, 5);
                const Part* finish = find(parts, "push button", "Finish");
                const Part* mic = described(parts, "Microphone status");
                return finish && finish->enabled && mic && mic->name == "Status: Granted";
            },
            30s))
            << texts_of(parts);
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

// A session that says Wayland but whose compositor does not answer: transcripts can only wait on
// the clipboard, which loses nothing, so Finish needs only the microphone.
TEST(OnboardingE2E, AWaylandSessionWithoutACompositorSaysTranscriptsWaitOnTheClipboard) {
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
    EXPECT_EQ(described(parts, "Accessibility status")->name, "Status: Clipboard only");
    EXPECT_NE(texts_of(parts).find("No Wayland compositor answered"), std::string::npos)
        << texts_of(parts);
    EXPECT_TRUE(find(parts, "push button", "Finish")->enabled);
    EXPECT_TRUE(app.wait_log("[startup] Accessibility trusted: False")) << app.log();
}

// Onboarded already, on a Wayland session without a compositor or a microphone: start-up's two
// alerts say what is wrong here and what to do, and offer no button that would open nothing.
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
            return texts_of(parts).find("cannot paste into other windows") != std::string::npos;
        },
        60s))
        << texts_of(parts) << app.log();
    // A Wayland session whose compositor does not answer: no virtual keyboard to type with.
    std::string text = texts_of(parts);
    EXPECT_NE(text.find("Quillora cannot paste into other windows here"), std::string::npos);
    EXPECT_NE(text.find("running \"quillora --toggle\""), std::string::npos) << text;
    EXPECT_NE(text.find("No Wayland compositor answered"), std::string::npos) << text;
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
