// The Linux backend's parts that need no display: autostart entries, machine facts and
// notifications.
#include "platform/linux/linux_platform.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUrl>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "platform/platform_texts.h"
#include "support/test_support.h"
#include "util/subprocess.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

// Undoes the Exec escaping the way a desktop launcher does: string escapes first, then the
// quoting rules; returns the single argument.
std::string unescape_exec(const std::string& value) {
    // First pass undoes the desktop entry string escapes: \n, \t and \r become control characters,
    // a backslash before any other character keeps that character, and %% becomes %. A lone
    // trailing backslash is kept as it is.
    std::string unstring;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            unstring += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            unstring += '%';
            ++i;
        } else {
            unstring += value[i];
        }
    }
    // The whole value must be a single double-quoted argument.
    EXPECT_TRUE(unstring.size() >= 2 && unstring.front() == '"' && unstring.back() == '"')
        << unstring;
    std::string arg;
    // Second pass, inside the quotes: a backslash keeps the next character literally, and any ", `
    // or $ must arrive escaped. Written as "a\\\\b", the value becomes "a\\b" after the first pass
    // and a\b here.
    for (size_t i = 1; i + 1 < unstring.size(); ++i) {
        if (unstring[i] == '\\')
            ++i;
        else
            EXPECT_TRUE(std::string("\"`$").find(unstring[i]) == std::string::npos)
                << "unescaped " << unstring[i] << " in " << unstring;
        arg += unstring[i];
    }
    return arg;
}

struct AutostartTest : ::testing::Test {
    test::TempHome home;
    // Saved before the constructor points the variable at the temporary home; an empty saved value
    // is restored as unset.
    std::string old_config = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    AutostartTest() { setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1); }
    ~AutostartTest() override {
        if (old_config.empty())
            unsetenv("XDG_CONFIG_HOME");
        else
            setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
    }
    LinuxPlatform backend;
};

// Paths with spaces, double quotes, $, backticks, backslashes, % and ; must each come back
// unchanged through both unescaping passes.
TEST_F(AutostartTest, ExecArgumentsSurviveEveryShellAndDesktopCharacter) {
    for (std::string path : {"/opt/quillora/bin/quillora-launcher", "/home/a b/Quillora \"beta\"",
                             "/x/$HOME/`id`/back\\slash/100%/semi;colon"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(unescape_exec(desktop_exec_argument(path)), path);
    }
}

TEST_F(AutostartTest, AddListRemove) {
    // No autostart folder exists yet; listing still succeeds, with no names.
    EXPECT_TRUE(backend.list_login_items().ok);
    EXPECT_TRUE(backend.list_login_items().names.empty());  // no folder yet

    fs::path app = "/opt/quillora dev/bin/quillora-launcher";
    ASSERT_TRUE(backend.add_login_item("Quillora", app).ok);
    // The second add rewrites the same Quillora.desktop, named after the item.
    ASSERT_TRUE(backend.add_login_item("Quillora", app).ok);  // again: still one entry
    std::string entry = test::read_file(autostart_dir() / "Quillora.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    // The Exec line holds the path in double quotes, keeping its space inside one argument.
    EXPECT_NE(entry.find("\nExec=\"/opt/quillora dev/bin/quillora-launcher\"\n"),
              std::string::npos);

    // An entry the user switched off does not count as a login item.
    test::write_file(autostart_dir() / "Sayvane.desktop",
                     "[Desktop Entry]\nType=Application\nHidden=true\n");
    test::write_file(autostart_dir() / "Say Vane.desktop", "[Desktop Entry]\nType=Application\n");
    // The name with a space is listed and the Hidden=true entry is not; names are sorted first
    // because the listing's order is not what is being checked.
    auto names = backend.list_login_items().names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Quillora", "Say Vane"}));

    EXPECT_TRUE(backend.remove_login_item("Quillora").ok);
    // Removing an item that is already gone still succeeds.
    EXPECT_TRUE(backend.remove_login_item("Quillora").ok);  // already gone: success
    EXPECT_FALSE(fs::exists(autostart_dir() / "Quillora.desktop"));
    // A name containing ../ is refused instead of writing outside the autostart folder.
    EXPECT_FALSE(backend.add_login_item("../escape", app).ok);
}

// Every way a desktop's startup tools switch an entry off, read only in the entry's own group.
TEST_F(AutostartTest, AnEntryIsOffWhenTheSessionWillNotStartIt) {
    // Each case gives the entry text, the current desktop and whether the session skips the entry.
    // Only keys in [Desktop Entry] count; Hidden allows blanks around =; comments and X-Hidden do
    // nothing; the GNOME and MATE enabled keys switch an entry off only when false; with no
    // current desktop, OnlyShowIn means off and NotShowIn means on; a colon-separated current
    // desktop matches if any part is listed.
    const struct {
        const char* entry;
        const char* desktop;  // XDG_CURRENT_DESKTOP
        bool off;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nHidden=true\n", "GNOME", true},
        {"[Desktop Entry]\nHidden = true\nType=Application\n", "", true},  // blanks
        {"[Desktop Entry]\nHidden=false\n", "GNOME", false},
        {"[Desktop Entry]\n# Hidden=true\nX-Hidden=true\n", "GNOME", false},
        {"[Desktop Entry]\nName=Q\n[Desktop Action new]\nHidden=true\n", "GNOME", false},
        {"", "GNOME", false},
        // GNOME's and MATE's startup tools.
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", "MATE", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", "GNOME", false},
        {"[Desktop Entry]\nX-MATE-Autostart-enabled=false\n", "MATE", true},
        {"[Desktop Entry]\nName=Q\n[Other]\nX-GNOME-Autostart-enabled=false\n", "", false},
        // Desktops the entry is limited to, or kept from; the current one may be a list.
        {"[Desktop Entry]\nOnlyShowIn=KDE;\n", "GNOME", true},
        {"[Desktop Entry]\nOnlyShowIn=KDE;GNOME;\n", "ubuntu:GNOME", false},
        {"[Desktop Entry]\nOnlyShowIn=KDE;\n", "", true},
        {"[Desktop Entry]\nNotShowIn=GNOME;XFCE;\n", "ubuntu:GNOME", true},
        {"[Desktop Entry]\nNotShowIn=KDE;\n", "GNOME", false},
        {"[Desktop Entry]\nNotShowIn=KDE;\n", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(autostart_entry_off(c.entry, c.desktop), c.off) << c.entry << "on " << c.desktop;

    // The listing asks the current desktop.
    const char* was = getenv("XDG_CURRENT_DESKTOP");
    // An optional tells unset apart from set-but-empty, so the variable is restored exactly.
    const std::optional<std::string> old_desktop =
        was ? std::optional<std::string>(was) : std::nullopt;
    setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    fs::create_directories(autostart_dir());
    test::write_file(autostart_dir() / "Quillora.desktop",
                     "[Desktop Entry]\nType=Application\nNotShowIn=XFCE;\n");
    // XFCE is in the entry's NotShowIn, so nothing is listed; under GNOME the same entry is.
    EXPECT_TRUE(backend.list_login_items().names.empty());
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    EXPECT_EQ(backend.list_login_items().names, std::vector<std::string>{"Quillora"});
    if (old_desktop)
        setenv("XDG_CURRENT_DESKTOP", old_desktop->c_str(), 1);
    else
        unsetenv("XDG_CURRENT_DESKTOP");
}

// GLib's desktop entry parser (gio launch) runs the entry as a session's autostart would.
TEST_F(AutostartTest, TheEntryStartsALauncherWhoseFolderHasQuotesAndShellCharacters) {
    if (run_capture({"sh", "-c", "command -v gio"}).exit_code != 0)
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    // The folder name holds a space, a double quote, $HOME, backticks and a backslash; any shell
    // expansion or wrong unquoting would change the path the script sees.
    const fs::path bin = home.path() / "pre fix \"q\" $HOME `id` back\\slash" / "bin";
    fs::create_directories(bin);
    const fs::path launcher = bin / "quillora-launcher", marker = home.path() / "started";
    // The script writes its own $0 and argument count; "path 0" shows it ran from exactly that
    // path with no extra arguments.
    test::write_file(launcher,
                     "#!/bin/sh\nprintf '%s %s' \"$0\" \"$#\" > '" + marker.string() + "'\n");
    // owner_all replaces the file's permissions with read, write and execute for the owner, so gio
    // can run it.
    fs::permissions(launcher, fs::perms::owner_all);

    ASSERT_TRUE(backend.add_login_item("Quillora", launcher).ok);
    RunResult launch =
        run_capture({"gio", "launch", (autostart_dir() / "Quillora.desktop").string()});
    ASSERT_EQ(launch.exit_code, 0) << launch.err;
    // Waits for the file first, then for its full contents, because the file may appear before the
    // script has finished writing.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }));
    EXPECT_TRUE(test::wait_until([&] {
        return test::read_file(marker) == launcher.string() + " 0";
    })) << test::read_file(marker);
}

// sound_settings_command gets the desktop and an is-installed check, answered here from the case's
// set.
TEST(Permissions, SoundSettingsProgramByDesktopAndWhatIsInstalled) {
    struct Case {
        const char* desktop;
        std::set<std::string> installed;
        std::vector<std::string> command;
    };
    const std::vector<std::string> gnome = {"gnome-control-center", "sound"},
                                   kde = {"systemsettings", "kcm_pulseaudio"},
                                   pavucontrol = {"pavucontrol", "--tab=4"};
    // GNOME's panel is chosen only when the desktop names GNOME, systemsettings only on KDE, and
    // pavucontrol elsewhere or as the fallback; the command is empty when none fits, even if other
    // programs are installed.
    const Case cases[] = {
        {"ubuntu:GNOME", {"gnome-control-center", "pavucontrol"}, gnome},
        {"KDE", {"systemsettings", "gnome-control-center"}, kde},
        // GNOME's panel refuses to run on other desktops, so it is never chosen there.
        {"XFCE", {"gnome-control-center", "pavucontrol"}, pavucontrol},
        {"GNOME", {"pavucontrol"}, pavucontrol},
        {"XFCE", {"gnome-control-center", "systemsettings"}, {}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        EXPECT_EQ(sound_settings_command(
                      c.desktop, [&](const std::string& p) { return c.installed.count(p) > 0; }),
                  c.command);
    }
}

TEST(Permissions, AWaylandSessionIsNotTrustedAndSaysSo) {
    // Either variable alone marks the session as Wayland.
    for (const char* variable : {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}) {
        SCOPED_TRACE(variable);
        // The variable's name is the part before '=', and the value set is the part after it.
        const std::string name = std::string(variable).substr(0, std::string(variable).find('='));
        const char* old = getenv(name.c_str());
        const std::string kept = old ? old : "";
        setenv(name.c_str(), strchr(variable, '=') + 1, 1);
        // The backend is built and asked while the variable is set; the old value is restored
        // before the checks, which run on the saved readiness.
        LinuxPlatform backend;
        Readiness readiness = backend.accessibility_readiness();
        EXPECT_FALSE(backend.accessibility_trusted(false));
        if (old)
            setenv(name.c_str(), kept.c_str(), 1);
        else
            unsetenv(name.c_str());
        EXPECT_FALSE(readiness.ok);
        EXPECT_NE(readiness.reason.find("Wayland session"), std::string::npos) << readiness.reason;
        EXPECT_NE(readiness.reason.find("X11"), std::string::npos) << readiness.reason;
    }
}

TEST(MachineFacts, ProcessorAndHardwareNames) {
    // The value after "model name" and its tab-colon separator is taken; without it, the Hardware
    // line is used; an empty value gives an empty string.
    EXPECT_EQ(cpu_model_from_cpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                     "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"),
              "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ(cpu_model_from_cpuinfo("processor\t: 0\nHardware\t: BCM2835\n"), "BCM2835");
    EXPECT_EQ(cpu_model_from_cpuinfo("processor\t: 0\nmodel name\t: \n"), "");
    // On the real machine, processor_name gives something other than empty or "Unknown", and
    // hardware_name matches uname -m, whose output ends in a newline.
    LinuxPlatform backend;
    EXPECT_FALSE(backend.processor_name().empty());
    EXPECT_NE(backend.processor_name(), "Unknown");
    RunResult uname = run_capture({"uname", "-m"});
    EXPECT_EQ(backend.hardware_name() + "\n", uname.out);
}

}  // namespace

namespace {

// A private session bus, with dbus-monitor printing every Notify call made on it.
TEST(Notifications, ReachTheSessionBusWithTextsUnescaped) {
    std::string address;
    Subprocess bus = test::start_session_bus(&address);
    ASSERT_FALSE(address.empty());

    test::TempDir dir;
    fs::path log = dir / "monitor.log";
    // dbus-monitor takes the private bus's address from DBUS_SESSION_BUS_ADDRESS and writes only
    // Notify calls on the notifications interface to the log.
    Subprocess monitor =
        Subprocess::spawn({"sh", "-c",
                           "exec dbus-monitor --address \"$DBUS_SESSION_BUS_ADDRESS\" "
                           "\"interface='org.freedesktop.Notifications',member='Notify'\" > '" +
                               log.string() + "'"});
    // A non-empty log shows the monitor has connected, so the Notify posted below cannot be
    // missed.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }));

    // QCoreApplication keeps references to argc and argv, so they are declared before app and
    // outlive it.
    int argc = 1;
    char name[] = "notify_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    LinuxPlatform backend;
    EXPECT_TRUE(backend.supports(Capability::notifications));
    // The body holds an em dash, double quotes and a backslash; the check looks only for the part
    // before the first quote.
    const std::string text = "Recovered 1 recording — \"quoted\" and back\\slash";
    backend.post_notification("Quillora", text);
    EXPECT_TRUE(test::wait_until([&] {
        QCoreApplication::processEvents();  // the server's capabilities are asked first
        std::string seen = test::read_file(log);
        return seen.find("string \"Quillora\"") != std::string::npos &&
               seen.find("Recovered 1 recording — ") != std::string::npos;
    })) << test::read_file(log);
    // The desktop-entry hint names the application by its id.
    const std::string seen = test::read_file(log);
    EXPECT_NE(seen.find("string \"desktop-entry\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("string \"io.quillora.Quillora\""), std::string::npos) << seen;

    // The monitor is stopped before the bus it watches, and each is reaped.
    monitor.send_signal(SIGTERM);
    monitor.wait();
    bus.send_signal(SIGTERM);
    bus.wait();
}

}  // namespace

namespace {

// A notification server that says whether it reads markup in bodies, and keeps every body.
class FakeNotificationServer : public QDBusVirtualObject {
  public:
    // This list is sent in reply to every GetCapabilities.
    explicit FakeNotificationServer(QStringList capabilities) : capabilities_(capabilities) {}
    int capability_questions = 0;
    std::vector<std::string> bodies;
    // GetCapabilities is counted and answered with the set list. For Notify, argument 4 is the
    // body in the Notifications specification's order (app name, replaces id, icon, summary, body,
    // …), and the reply carries the body count as the notification id. Any other member is left
    // unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "GetCapabilities") {
            ++capability_questions;
            connection.send(message.createReply(QVariant(capabilities_)));
        } else if (message.member() == "Notify") {
            bodies.push_back(message.arguments().value(4).toString().toStdString());
            connection.send(message.createReply(QVariant(uint(bodies.size()))));
        } else {
            return false;
        }
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

  private:
    QStringList capabilities_;
};

}  // namespace

// Release notes and transcripts may hold <, > and &: escaped for a server that reads markup
// (asked once), sent as they are to one that does not.
TEST(Notifications, BodiesAreEscapedOnlyForAServerThatReadsMarkup) {
    std::string address;
    Subprocess bus = test::start_session_bus(&address);
    ASSERT_FALSE(address.empty());

    int argc = 1;
    char name[] = "markup_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Holds &, < and >; a server that reads markup must get &amp;, &lt; and &gt; in their place.
    const std::string notes = "Fish & chips: <b>2</b> > 1";
    const struct {
        QStringList capabilities;
        std::string body;
    } cases[] = {
        {{"body", "body-markup", "actions"}, "Fish &amp; chips: &lt;b&gt;2&lt;/b&gt; &gt; 1"},
        {{"body", "actions"}, notes},
    };
    // Each case builds a new connection, server and backend, so the capabilities question is asked
    // afresh for each server.
    for (const auto& server_case : cases) {
        SCOPED_TRACE(server_case.capabilities.join(",").toStdString());
        {
            // A second, named connection to the same bus, on which this process registers as the
            // notification server.
            QDBusConnection connection =
                QDBusConnection::connectToBus(QString::fromStdString(address), "notifications");
            FakeNotificationServer server(server_case.capabilities);
            ASSERT_TRUE(
                connection.registerVirtualObject("/org/freedesktop/Notifications", &server));
            ASSERT_TRUE(connection.registerService("org.freedesktop.Notifications"));

            LinuxPlatform backend;
            backend.post_notification("Quillora update", notes);
            // Posted before any events have run, so before the capabilities reply could be
            // handled; it must still be escaped the same way without a second question.
            backend.post_notification("Quillora update", notes);  // before the answer came
            // A post from another thread, joined at once.
            std::thread([&] { backend.post_notification("Quillora", notes); }).join();
            ASSERT_TRUE(test::wait_until([&] {
                QCoreApplication::processEvents();
                return server.bodies.size() == 3;
            }));
            // Posted after the reply was handled, so the stored answer decides the escaping.
            backend.post_notification("Quillora", notes);  // after it
            ASSERT_TRUE(test::wait_until([&] {
                QCoreApplication::processEvents();
                return server.bodies.size() == 4;
            }));
            // Four equal bodies and exactly one question show the answer is asked once per backend
            // and then reused.
            EXPECT_EQ(server.bodies, std::vector<std::string>(4, server_case.body));
            EXPECT_EQ(server.capability_questions, 1);
            // Released so the next case can register the same name and path.
            connection.unregisterService("org.freedesktop.Notifications");
            connection.unregisterObject("/org/freedesktop/Notifications");
        }
        // Removes the named connection from Qt's registry once the block has ended, so the next
        // case's connectToBus opens a new one.
        QDBusConnection::disconnectFromBus("notifications");
    }
    bus.send_signal(SIGTERM);
    bus.wait();
}

// Every text a user sees that names the other system has a wording here that does not, and keeps
// its placeholders for the caller to fill.
TEST(PlatformTexts, TextsNamingTheOtherSystemSpeakOfThisOne) {
    // Each row holds a text in the other system's wording and the placeholders its replacement
    // must keep. Some replacements carry placeholders the given text lacks, such as {reason},
    // {cores} and {arch}, for the caller to fill.
    const struct {
        std::string mac_text;
        std::vector<std::string> placeholders;
    } texts[] = {
        {"Open System Settings", {}},
        {"Quillora needs Accessibility permission", {}},
        {"The global hotkey ({disp}) and Esc-to-stop require Accessibility.", {"{disp}"}},
        {"Click \"Open System Settings\", enable Quillora in the list (use + if it isn't there "
         "yet), then QUIT this app from the menu bar and relaunch it.",
         {"{reason}"}},
        {"Open System Settings → Privacy & Security → Microphone and enable Quillora, then quit "
         "and relaunch this app.",
         {"{reason}"}},
        {"Recording, the global hotkey, and pasting into other apps all rely on macOS Privacy "
         "permissions. Grant the ones below, then click Re-check and Finish.",
         {}},
        {"Lightweight default — instant on any Mac.", {}},
        {"Recommended for Intel Mac.", {"{cores}", "{arch}"}},
        {"Why this tab exists — and what stays on this Mac", {}},
        {"Everything here stays on this Mac — nothing is uploaded.", {}},
        {"Stored only on this Mac — nothing is uploaded.", {}},
        {"Downloading {label} ({size_mb} MB) first — one time only, then it stays on this Mac…",
         {"{label}", "{size_mb}"}},
        {"Shows the recordings folder in the Finder.", {}},
        {"Show menu-bar state animations", {}},
    };
    // Each replacement must contain none of the other system's names, yet every listed
    // placeholder.
    for (const auto& t : texts) {
        const std::string here = platform_text(t.mac_text);
        SCOPED_TRACE(t.mac_text + " → " + here);
        for (const char* name :
             {"Mac", "System Settings", "Finder", "Privacy & Security", "menu-bar", "menu bar"})
            EXPECT_EQ(here.find(name), std::string::npos) << name;
        for (const std::string& p : t.placeholders) EXPECT_NE(here.find(p), std::string::npos);
    }
    // Texts that name no system pass through unchanged.
    EXPECT_EQ(platform_text("Continue Without"), "Continue Without");
}

namespace {

// Answers every call made to it with an empty reply and remembers each.
class FakeFileManager : public QDBusVirtualObject {
  public:
    // Member name and first argument, read as a string list, in the order calls arrive.
    std::vector<std::pair<QString, QStringList>> calls;
    // Every message gets an empty reply and is marked handled, whatever its member.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.emplace_back(message.member(), message.arguments().value(0).toStringList());
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

// A private session bus on which this process also plays the desktop's file manager.
TEST(FileManager, AFolderIsShownAndAFileSelectedThroughFileManager1) {
    std::string address;
    Subprocess bus = test::start_session_bus(&address);
    ASSERT_FALSE(address.empty());

    int argc = 1;
    char name[] = "file_manager_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    {
        // A named second connection on which this process registers as the file manager.
        QDBusConnection manager =
            QDBusConnection::connectToBus(QString::fromStdString(address), "file-manager");
        FakeFileManager fake;
        ASSERT_TRUE(manager.registerVirtualObject("/org/freedesktop/FileManager1", &fake));
        ASSERT_TRUE(manager.registerService("org.freedesktop.FileManager1"));

        test::TempDir dir;
        fs::create_directories(dir / "my recordings");
        // An empty file is enough for a path to select.
        test::write_file(dir / "my recordings" / "a.wav", "");
        LinuxPlatform backend;
        // A folder is sent through ShowFolders and a file through ShowItems, each as a one-element
        // list of file URIs.
        EXPECT_TRUE(backend.reveal_in_file_manager(dir / "my recordings"));
        EXPECT_TRUE(backend.reveal_in_file_manager(dir / "my recordings" / "a.wav"));
        // FullyEncoded escapes the space as %20, the form the backend is expected to send.
        const QString folder_uri =
            QUrl::fromLocalFile(QString::fromStdString((dir / "my recordings").string()))
                .toString(QUrl::FullyEncoded);
        // Events are processed while polling so the bus calls reach the fake.
        ASSERT_TRUE(test::wait_until([&] {
            QCoreApplication::processEvents();
            return fake.calls.size() == 2;
        }));
        EXPECT_EQ(fake.calls[0].first, "ShowFolders");
        EXPECT_EQ(fake.calls[0].second, QStringList{folder_uri});
        EXPECT_TRUE(folder_uri.contains("my%20recordings"));
        EXPECT_EQ(fake.calls[1].first, "ShowItems");
        EXPECT_EQ(fake.calls[1].second, QStringList{folder_uri + "/a.wav"});
        // The object is unregistered while the fake it points to still exists.
        manager.unregisterObject("/org/freedesktop/FileManager1");
    }
    // The named connection is dropped, then the bus is stopped and reaped.
    QDBusConnection::disconnectFromBus("file-manager");
    bus.send_signal(SIGTERM);
    bus.wait();
}

}  // namespace
