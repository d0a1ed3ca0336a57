// The desktop-portal client against a stand-in portal (tests/support/portal_stand_in.py) on a
// private session bus: the request and response objects, sessions, the global shortcut bound
// once and kept across a restart, its presses and releases, and typing into other apps with the
// desktop's consent (accepted, declined, restored by token). Plus the pure translations.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "platform/portal/app_identity.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/portal/portal_client.h"
#include "platform/portal/remote_desktop.h"
#include "support/test_support.h"
#include "util/app_id.h"
#include "util/files.h"
#include "util/subprocess.h"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The modifier flags come out as CTRL, SHIFT, ALT and LOGO prefixes joined by '+' ahead of the
// key's name. A key with no name yields an empty trigger rather than a partial one.
TEST(PortalFormats, ChordsBecomeTheShortcutFormatAndEvdevKeys) {
    const struct {
        KeyStroke chord;
        std::string trigger;
    } triggers[] = {
        {{1, KEY_FLAG_CONTROL | KEY_FLAG_SHIFT}, "CTRL+SHIFT+s"},
        {{49, KEY_FLAG_OPTION | KEY_FLAG_COMMAND}, "ALT+LOGO+space"},
        {{122, KEY_FLAG_CONTROL}, "CTRL+F1"},
        {{-1, KEY_FLAG_CONTROL}, ""},  // a key without a name cannot be asked for
    };
    for (const auto& t : triggers)
        EXPECT_EQ(portal::portal_trigger(t.chord), t.trigger) << t.chord.keycode;

    // Modifiers come first and the final key last. The remote-desktop test below expects the keys
    // pressed in this order and released in reverse.
    EXPECT_EQ(portal::chord_keycodes(PasteChord::control_v), (std::vector<int>{29, 47}));
    EXPECT_EQ(portal::chord_keycodes(PasteChord::control_shift_v), (std::vector<int>{29, 42, 47}));
    EXPECT_EQ(portal::chord_keycodes(PasteChord::shift_insert), (std::vector<int>{42, 110}));
}

TEST(AppIdentity, TheUnitIsReadFromTheCgroupAndItsNameCarriesTheAppId) {
    // Prefix for the app-scope paths that the cgroup rows build on.
    const std::string app_slice = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    // The rows expect the last path component of the unified line when it names a unit. Otherwise
    // the systemd line is used. Empty comes back for a root path, empty input or lines without
    // colons.
    const struct {
        std::string cgroup, unit;
    } cgroups[] = {
        // hybrid layout: the unified line wins
        {"12:pids:/user.slice\n1:name=systemd:" + app_slice + "a.scope\n0::" + app_slice +
             "b.scope\n",
         "b.scope"},
        {"0::" + app_slice + "app-io.quillora.Quillora-1f2e.scope\n",
         "app-io.quillora.Quillora-1f2e.scope"},
        // systemd's own hierarchy alone (cgroup v1), or a unified line at the root
        {"1:name=systemd:" + app_slice + "c.scope\n0::/\n", "c.scope"},
        {"0::/\n", ""},
        {"", ""},
        {"garbage without colons\n", ""},
    };
    for (const auto& c : cgroups) EXPECT_EQ(portal::unit_of_cgroup(c.cgroup), c.unit) << c.cgroup;

    // The rows expect an app- prefix, optionally followed by a launcher prefix. The random -suffix
    // before .scope or the @instance before .service is dropped, and \x2d escapes become hyphens.
    // Session scopes, slices, the user manager and an apps- prefix all give empty.
    const struct {
        const char* unit;
        const char* app_id;
    } units[] = {
        {"app-io.quillora.Quillora-1f2e.scope", "io.quillora.Quillora"},
        {"app-gnome-io.quillora.Quillora-4242.scope", "io.quillora.Quillora"},
        {"app-io.quillora.Quillora@autostart.service", "io.quillora.Quillora"},
        {"app-flatpak-org.kde.konsole@12.service", "org.kde.konsole"},
        {"app-org.kde.konsole.service", "org.kde.konsole"},
        {"app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-2437.scope",
         "org.gnome.Evolution-alarm-notify"},
        {"session-3.scope", ""},
        {"user@1000.service", ""},
        {"app.slice", ""},
        {"apps-io.quillora.Quillora-1.scope", ""},
    };
    for (const auto& u : units) EXPECT_EQ(portal::app_id_of_unit(u.unit), u.app_id) << u.unit;

    // Our own scope's name reads back as our id.
    EXPECT_EQ(portal::app_id_of_unit(portal::app_scope_name(APP_ID, "a1b2c3")), APP_ID);
}

// QCoreApplication keeps references to argc and argv, so they live at namespace scope for the
// whole run.
int argc_ = 1;
char arg0_[] = "portal_tests";
char* argv_[] = {arg0_, nullptr};

// A private bus with the stand-in portal on it, and a connection of ours to that bus. Calls and
// answers need the event loop: pump() runs it until a condition holds.
struct PortalStandInTest : ::testing::Test {
    // Filled in by start_session_bus. Each connection below is opened to this address.
    std::string address;
    Subprocess bus;
    // Empty until start_portal runs; TearDown then skips it.
    std::optional<Subprocess> portal;
    test::TempDir dir;
    // Passed to the portal process, which logs one line per call there. logged() and count() read
    // it back.
    fs::path calls = dir / "portal-calls.log";
    std::unique_ptr<portal::PortalClient> client;
    // Gives each connect() a new connection name. Qt hands back an existing connection when a name
    // is reused, which would defeat the fresh connection a restart needs.
    int connections = 0;

    static void SetUpTestSuite() {
        // Made once for the suite and never deleted. Qt allows one application object per process,
        // and processEvents in pump() needs it.
        if (!QCoreApplication::instance()) new QCoreApplication(argc_, argv_);
    }

    void SetUp() override {
        bus = test::start_session_bus(&address);
        // Every later step needs the bus, so the test stops here without an address.
        ASSERT_FALSE(address.empty());
    }
    // The client is dropped before its connection is closed. The portal is stopped before the bus
    // it sits on, and a process without a pid is skipped.
    void TearDown() override {
        client.reset();
        QDBusConnection::disconnectFromBus(connection_name());
        for (Subprocess* process : {portal ? &*portal : nullptr, &bus}) {
            if (!process || process->pid() <= 0) continue;
            process->send_signal(SIGTERM);
            process->wait();
        }
    }

    QString connection_name() const { return QString("portal-test-%1").arg(connections); }

    // Runs the portal under python3 with the call-log path and any extra options. It then waits up
    // to 10 s for the ready line, so no call goes out before the portal is on the bus.
    void start_portal(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", QUILLORA_PORTAL_STAND_IN, calls.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        SpawnOptions out;
        out.pipe_stdout = true;
        portal.emplace(Subprocess::spawn(argv, out));
        std::string pending;
        ASSERT_EQ(test::read_line(portal->stdout_fd(), pending, 10s), "ready");
    }

    // A fresh connection and client, as a new run of the app makes.
    portal::PortalClient& connect() {
        // Drops the old client and closes its named connection before the counter moves on, so
        // only one client is live at a time.
        client.reset();
        QDBusConnection::disconnectFromBus(connection_name());
        ++connections;
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(address), connection_name());
        EXPECT_TRUE(connection.isConnected());
        client = std::make_unique<portal::PortalClient>(connection);
        return *client;
    }

    // Processes pending events in 10 ms slices between checks of cond, so D-Bus replies and
    // signals reach this thread while it waits. The result is wait_until's.
    static bool pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
        return test::wait_until(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                return cond();
            },
            timeout);
    }

    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        std::error_code ec;
        // Empty before the portal has written anything, so count() gives zero instead of failing.
        if (!fs::exists(calls, ec)) return lines;
        std::istringstream in(read_whole_file(calls));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A line counts when it begins with prefix; rfind at position 0 checks only the start. So
    // count("Start") also counts StartTransientUnit lines, and count("key") any line starting with
    // key.
    long count(const std::string& prefix) const {
        const auto lines = logged();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    // Plays the user's part, such as pressing a shortcut or setting consent, through the portal's
    // test interface on the client's own bus. The second argument is sent only when non-empty, and
    // an error reply fails the test.
    void user(const char* method, const std::string& argument, const std::string& more = "") {
        QDBusMessage m = QDBusMessage::createMethodCall(portal::PORTAL_SERVICE, portal::PORTAL_PATH,
                                                        "org.quillora.test.PortalStandIn", method);
        m << QString::fromStdString(argument);
        if (!more.empty()) m << QString::fromStdString(more);
        const QDBusMessage reply = client->bus().call(m);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }
};

TEST_F(PortalStandInTest, VersionsAreProbedAndAMissingInterfaceIsZero) {
    // A shortcuts version of 0 makes the portal report that interface as absent.
    start_portal({"--shortcuts-version", "0", "--remote-desktop-version", "2"});
    portal::PortalClient& c = connect();
    EXPECT_EQ(c.version(portal::GLOBAL_SHORTCUTS_INTERFACE), 0u);
    EXPECT_EQ(c.version(portal::REMOTE_DESKTOP_INTERFACE), 2u);
    // An interface the portal never heard of also reads as version 0.
    EXPECT_EQ(c.version("org.freedesktop.portal.NoSuchThing"), 0u);
}

TEST_F(PortalStandInTest, TheShortcutIsBoundOnceKeptAcrossARestartAndItsPressesArrive) {
    start_portal({"--shortcuts-version", "1"});
    int activated = 0, deactivated = 0;
    auto make = [&] {
        portal::PortalClient& c = connect();
        return std::make_unique<portal::GlobalShortcuts>(
            c, c.version(portal::GLOBAL_SHORTCUTS_INTERFACE),
            portal::GlobalShortcuts::Handlers{[&] { ++activated; }, [&] { ++deactivated; }, {}});
    };
    auto shortcuts = make();
    shortcuts->start("CTRL+SHIFT+s");
    ASSERT_TRUE(pump([&] { return shortcuts->status().state == DesktopShortcut::State::bound; }));
    // The trigger comes back in the desktop's spelling. Version 1 has no desktop dialog, so
    // configurable is false.
    EXPECT_EQ(shortcuts->status().trigger, "Ctrl+Shift+s");
    EXPECT_FALSE(shortcuts->status().configurable);
    EXPECT_EQ(count("BindShortcuts toggle-dictation CTRL+SHIFT+s Start or stop dictation"), 1);

    user("Activate", "toggle-dictation");
    ASSERT_TRUE(pump([&] { return activated == 1; }));
    user("Deactivate", "toggle-dictation");
    ASSERT_TRUE(pump([&] { return deactivated == 1; }));
    user("Activate", "someone-elses-shortcut");
    // Activations under another shortcut's id must not reach the handlers. Pumping 200 ms with a
    // condition that never holds gives a stray activation time to arrive.
    pump([] { return false; }, 200ms);
    EXPECT_EQ(activated, 1);

    // A restart: a new connection and session find the binding kept and bind nothing.
    shortcuts.reset();
    shortcuts = make();
    shortcuts->start("CTRL+SHIFT+s");
    ASSERT_TRUE(pump([&] { return shortcuts->status().state == DesktopShortcut::State::bound; }));
    EXPECT_EQ(count("CreateSession GlobalShortcuts"), 2);
    EXPECT_EQ(count("ListShortcuts"), 2);
    // The second run opens a new session and lists shortcuts. Finding the binding kept, it binds
    // nothing, so BindShortcuts stays at one.
    EXPECT_EQ(count("BindShortcuts"), 1);
    user("Activate", "toggle-dictation");
    ASSERT_TRUE(pump([&] { return activated == 2; }));

    // Without the desktop's own dialog (version 1), a change binds the new chord in a new session.
    shortcuts->change("CTRL+ALT+d");
    ASSERT_TRUE(pump([&] { return count("BindShortcuts toggle-dictation CTRL+ALT+d") == 1; }));
    ASSERT_TRUE(pump([&] { return shortcuts->status().state == DesktopShortcut::State::bound; }));
    EXPECT_EQ(count("CreateSession GlobalShortcuts"), 3);
    // The change opens a third session, and both earlier sessions are closed, hence two Close
    // lines.
    EXPECT_EQ(count("Close"), 2) << "each earlier session is closed";
}

// KDE's portal answers BindShortcuts with success and an empty list for an app it has no id for:
// nothing fires then, so the shortcut must not be reported as bound.
TEST_F(PortalStandInTest, ABindingTheDesktopAnswersWithoutOurShortcutIsAFailure) {
    // With this option BindShortcuts succeeds but returns an empty list. The state must then leave
    // starting for failed, not bound.
    start_portal({"--shortcuts-version", "1", "--bind-nothing"});
    portal::PortalClient& c = connect();
    // Empty handlers: only the binding's outcome is checked here.
    portal::GlobalShortcuts shortcuts(c, c.version(portal::GLOBAL_SHORTCUTS_INTERFACE), {});
    shortcuts.start("CTRL+SHIFT+s");
    ASSERT_TRUE(pump([&] { return count("BindShortcuts toggle-dictation") == 1; }));
    ASSERT_TRUE(pump([&] { return shortcuts.status().state != DesktopShortcut::State::starting; }));
    EXPECT_EQ(shortcuts.status().state, DesktopShortcut::State::failed);
    EXPECT_EQ(shortcuts.status().message, "The desktop did not bind the shortcut.");
}

// KDE's portal of Plasma 5.27 takes the shortcut only with the session, and the session that made
// it hears no presses: a second session does. A rebinding in the desktop's settings is followed.
TEST_F(PortalStandInTest, KdesPortalBindsWithTheSessionAndASecondSessionHearsThePresses) {
    // GlobalShortcuts is built with version 1 directly instead of asking the portal.
    start_portal({"--shortcuts-version", "1", "--kde-5-27"});
    int activated = 0, deactivated = 0;
    auto make = [&] {
        portal::PortalClient& c = connect();
        return std::make_unique<portal::GlobalShortcuts>(
            c, 1,
            portal::GlobalShortcuts::Handlers{[&] { ++activated; }, [&] { ++deactivated; }, {}});
    };
    auto shortcuts = make();
    shortcuts->start("CTRL+SHIFT+s");
    ASSERT_TRUE(pump([&] { return shortcuts->status().state == DesktopShortcut::State::bound; }));
    EXPECT_EQ(shortcuts->status().trigger, "Ctrl+Shift+s");
    EXPECT_EQ(count("CreateSession GlobalShortcuts"), 2);
    // The session that did the binding is closed, and the second one receives the presses checked
    // below.
    EXPECT_EQ(count("Close quillora_shortcut"), 1) << "the first session gives way";
    user("Activate", "toggle-dictation");
    user("Deactivate", "toggle-dictation");
    ASSERT_TRUE(pump([&] { return activated == 1 && deactivated == 1; }));

    user("Rebind", "toggle-dictation", "Meta+D");
    // A rebinding made in the desktop's settings reaches status() without any call from the app.
    ASSERT_TRUE(pump([&] { return shortcuts->status().trigger == "Meta+D"; }));
    user("Activate", "toggle-dictation");
    ASSERT_TRUE(pump([&] { return activated == 2; }));

    // The next run keeps the user's trigger and hears the presses.
    shortcuts.reset();
    shortcuts = make();
    shortcuts->start("CTRL+SHIFT+s");
    ASSERT_TRUE(pump([&] { return shortcuts->status().state == DesktopShortcut::State::bound; }));
    // The next run reports the user's trigger, not the one passed to start().
    EXPECT_EQ(shortcuts->status().trigger, "Meta+D");
    user("Activate", "toggle-dictation");
    ASSERT_TRUE(pump([&] { return activated == 3; }));
}

TEST_F(PortalStandInTest, VersionTwoChangesTheShortcutInTheDesktopsOwnDialog) {
    start_portal({"--shortcuts-version", "2"});
    portal::PortalClient& c = connect();
    portal::GlobalShortcuts shortcuts(c, c.version(portal::GLOBAL_SHORTCUTS_INTERFACE), {});
    shortcuts.start("CTRL+SHIFT+s");
    ASSERT_TRUE(pump([&] { return shortcuts.status().state == DesktopShortcut::State::bound; }));
    EXPECT_TRUE(shortcuts.status().configurable);
    shortcuts.change("CTRL+ALT+d");
    EXPECT_EQ(count("ConfigureShortcuts"), 1);
    // With version 2, change() goes through ConfigureShortcuts, the desktop's dialog, and binds
    // nothing new.
    EXPECT_EQ(count("BindShortcuts"), 1);
}

// The portal learns our id before anything else is asked: by its registry where it has one, else
// from the app scope the user manager moved us into (a terminal's scope would name the terminal).
const std::string TERMINAL_SCOPE =
    "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.konsole-77.scope\n";

TEST_F(PortalStandInTest, APortalWithARegistryIsToldOurIdFirst) {
    const fs::path cgroup = dir / "cgroup";
    test::write_file(cgroup, TERMINAL_SCOPE);
    start_portal({"--registry", "--user-manager", cgroup.string()});
    portal::PortalClient& c = connect();
    // The cgroup file names another app's scope.
    const portal::Identity identity = portal::tell_portals_who_we_are(c.bus(), APP_ID, cgroup);
    EXPECT_EQ(identity.route, portal::IdentityRoute::registered);
    // With a registry, the id is registered and nothing else is called, so no StartTransientUnit
    // appears.
    EXPECT_EQ(logged(), std::vector<std::string>{"Register io.quillora.Quillora"});
}

TEST_F(PortalStandInTest, AnOlderPortalFindsUsInAnAppScopeOfOurOwn) {
    const fs::path cgroup = dir / "cgroup";
    test::write_file(cgroup, TERMINAL_SCOPE);
    start_portal({"--user-manager", cgroup.string()});
    portal::PortalClient& c = connect();
    // Without a registry, the cgroup naming another app makes the client start a transient unit
    // holding our pid. detail carries the new unit's name.
    const portal::Identity moved = portal::tell_portals_who_we_are(c.bus(), APP_ID, cgroup);
    EXPECT_EQ(moved.route, portal::IdentityRoute::moved_to_scope) << moved.detail;
    EXPECT_EQ(portal::app_id_of_unit(moved.detail), APP_ID) << moved.detail;
    EXPECT_EQ(count("StartTransientUnit " + moved.detail + " pids=" + std::to_string(::getpid())),
              1);
    // Started by the desktop in a scope of ours: nothing to move.
    const portal::Identity kept = portal::tell_portals_who_we_are(c.bus(), APP_ID, cgroup);
    EXPECT_EQ(kept.route, portal::IdentityRoute::in_app_scope);
    EXPECT_EQ(count("StartTransientUnit"), 1);
}

TEST_F(PortalStandInTest, WithoutAUserManagerTheAppCarriesOnUnknown) {
    const fs::path cgroup = dir / "cgroup";
    test::write_file(cgroup, "0::/user.slice/user-1000.slice/session-2.scope\n");
    start_portal();
    portal::PortalClient& c = connect();
    const portal::Identity identity = portal::tell_portals_who_we_are(c.bus(), APP_ID, cgroup);
    EXPECT_EQ(identity.route, portal::IdentityRoute::unknown);
    // A session scope with no user manager on the bus gives route unknown and this exact detail.
    EXPECT_EQ(identity.detail, "no systemd user manager on the session bus");
    // The portal still serves us afterwards.
    EXPECT_EQ(c.version(portal::GLOBAL_SHORTCUTS_INTERFACE), 1u);
}

// Keys are sent from another thread (a paste runs on a dictation's thread) while this one runs
// the event loop, as the main thread does.
struct Sender {
    // send_chord runs on this thread so the test thread can keep pumping the event loop that
    // delivers the portal's replies.
    std::thread thread;
    std::atomic<bool> done{false};
    std::string error;
    Sender(portal::RemoteDesktopKeyboard& keyboard, PasteChord chord) {
        thread = std::thread([this, &keyboard, chord] {
            try {
                keyboard.send_chord(chord, 0.0);
            } catch (const std::exception& e) {
                error = e.what();
            }
            // Set after error is written. A reader that loads done as true then sees the error
            // text too.
            done = true;
        });
    }
    // Joins here, so the keyboard passed in must outlive the Sender.
    ~Sender() {
        if (thread.joinable()) thread.join();
    }
};

TEST_F(PortalStandInTest, TheFirstPasteAsksAndTypesAndTheGrantIsRestoredByItsToken) {
    start_portal({"--remote-desktop-version", "2", "--consent", "accept"});
    const fs::path token = dir / "token";
    {
        portal::PortalClient& c = connect();
        portal::RemoteDesktopKeyboard keyboard(c, c.version(portal::REMOTE_DESKTOP_INTERFACE),
                                               token);
        EXPECT_EQ(keyboard.access().state, KeyboardAccess::State::not_asked);
        // Building the keyboard asks for nothing. No session exists until the first paste needs
        // one.
        EXPECT_EQ(count("CreateSession"), 0) << "asked before any need";
        Sender paste(keyboard, PasteChord::control_shift_v);
        // The first send_chord goes through the consent round trip before any key, hence the
        // longer limit.
        ASSERT_TRUE(pump([&] { return paste.done.load(); }, 20s));
        EXPECT_EQ(paste.error, "");
        EXPECT_EQ(keyboard.access().state, KeyboardAccess::State::allowed);
        // Exactly one request with these options shows the grant was asked for with persistence.
        EXPECT_EQ(count("SelectDevices types=1 persist_mode=2"), 1);
        const std::vector<std::string> lines = logged();
        std::vector<std::string> keys;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(keys),
                     [](const std::string& l) { return l.rfind("key ", 0) == 0; });
        // Each key is logged once down and once up, with the up events in reverse order.
        EXPECT_EQ(keys, (std::vector<std::string>{"key 29 1", "key 42 1", "key 47 1", "key 47 0",
                                                  "key 42 0", "key 29 0"}));
        EXPECT_EQ(read_whole_file(token), "token-1\n");
        // The token is stored with a trailing newline and readable and writable by the owner only.
        EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The next run offers the kept token, so the desktop need not ask again.
    portal::PortalClient& c = connect();
    portal::RemoteDesktopKeyboard keyboard(c, 2, token);
    Sender paste(keyboard, PasteChord::control_v);
    ASSERT_TRUE(pump([&] { return paste.done.load(); }, 20s));
    EXPECT_EQ(paste.error, "");
    // The next run offers token-1 and stores the new token in its place, so the desktop need not
    // ask again.
    EXPECT_EQ(count("SelectDevices types=1 persist_mode=2 restore_token=token-1"), 1);
    EXPECT_EQ(read_whole_file(token), "token-2\n");
}

TEST_F(PortalStandInTest, ADeclinedConsentIsNotAskedAgainUntilTheUserAsks) {
    start_portal({"--remote-desktop-version", "1", "--consent", "decline"});
    portal::PortalClient& c = connect();
    portal::RemoteDesktopKeyboard keyboard(c, c.version(portal::REMOTE_DESKTOP_INTERFACE),
                                           dir / "token");
    // Each of the three pastes fails with the refusal message.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Sender paste(keyboard, PasteChord::control_v);
        ASSERT_TRUE(pump([&] { return paste.done.load(); }, 20s));
        EXPECT_NE(paste.error.find("You did not allow Quillora to type into other apps."),
                  std::string::npos)
            << paste.error;
    }
    // Start is logged once, so the refusal is remembered rather than asked again.
    EXPECT_EQ(count("Start"), 1);
    EXPECT_EQ(count("key"), 0);
    // Version 1 has no persist mode, so SelectDevices carries no persist_mode option.
    EXPECT_EQ(count("SelectDevices types=1 persist_mode"), 0) << "version 1 has no persist mode";
    EXPECT_EQ(keyboard.access().state, KeyboardAccess::State::not_allowed);

    // The user presses the button and this time agrees.
    user("SetConsent", "accept");
    bool told = false;
    keyboard.ask([&] { told = true; });
    // ask() moves to asking at once. The callback fires when the desktop answers, and the state is
    // then allowed.
    EXPECT_EQ(keyboard.access().state, KeyboardAccess::State::asking);
    ASSERT_TRUE(pump([&] { return told; }));
    EXPECT_EQ(keyboard.access().state, KeyboardAccess::State::allowed);
    EXPECT_EQ(count("Start"), 2);
    // Version 1 hands back no token, so none is written.
    EXPECT_FALSE(fs::exists(dir / "token")) << "version 1 hands back no token";
    Sender paste(keyboard, PasteChord::control_v);
    ASSERT_TRUE(pump([&] { return paste.done.load(); }, 20s));
    EXPECT_EQ(paste.error, "");
    // Four lines: the two keys of control_v, each down and up.
    EXPECT_EQ(count("key"), 4);
}

}  // namespace
}  // namespace quillora
