// GNOME's custom keyboard shortcuts against the desktop's real settings store: dconf-service on
// a private session bus, its database in a temporary folder, read back with the gsettings tool.
#include "platform/linux/gnome_keybindings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "util/subprocess.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

// Schema holding the list of custom shortcut folders; SetUp resets it before each test.
constexpr const char* MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
// Relocatable schema of a single custom shortcut; gsettings addresses it as "schema:path/" with
// the folder path appended.
const std::string CUSTOM = std::string(MEDIA_KEYS) + ".custom-keybinding";
// Each shortcut lives in a folder customN/ under this prefix; the path forms built below rely on
// its trailing slash.
const std::string CUSTOM_DIR = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// Key code 1 is S (the keycodes test maps it to XK_s), so this chord is Control+Shift+S.
const KeyStroke CONTROL_SHIFT_S{1, KEY_FLAG_CONTROL | KEY_FLAG_SHIFT};
// The path holds a space and is single-quoted as a shell would need; the single quotes make
// gsettings print the stored command in double quotes.
const std::string COMMAND = "'/opt/dictation tools/quillora' --toggle";

// Runs gsettings with the given arguments, fails the current test with the tool's stderr on a
// nonzero exit, and returns stdout with trailing newlines removed, in GVariant text form such as
// 'x' or @as [].
std::string gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_capture(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Reads one key of the shortcut in folder name; string values come back quoted.
std::string custom_key(const std::string& name, const std::string& key) {
    return gsettings({"get", CUSTOM + ":" + CUSTOM_DIR + name + "/", key});
}

// Writes a shortcut's three keys into folder name but does not add the folder to the
// custom-keybindings list; callers set that list themselves.
void add_custom(const std::string& name, const std::string& title, const std::string& command,
                const std::string& binding) {
    const std::string schema = CUSTOM + ":" + CUSTOM_DIR + name + "/";
    gsettings({"set", schema, "name", title});
    gsettings({"set", schema, "command", command});
    gsettings({"set", schema, "binding", binding});
}

// One settings store for the whole suite: GIO picks its backend, and dconf its bus connection,
// once per process.
class GnomeKeybindingsTest : public ::testing::Test {
  protected:
    // Runs before any GIO use in the process, since setting the environment later would not move a
    // backend or bus connection already chosen. XDG_CONFIG_HOME puts the dconf database in the
    // temporary folder, the runtime folder is made private, and unsetting GSETTINGS_SCHEMA_DIR
    // leaves gsettings reading the installed system schemas.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        fs::create_directories(*dir_ / "run");
        ::chmod((*dir_ / "run").c_str(), 0700);
        setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (*dir_ / "run").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "dconf", 1);
        unsetenv("GSETTINGS_SCHEMA_DIR");
        std::string address;
        bus_ = new Subprocess(test::start_session_bus(&address));
        // An empty address means dbus-daemon reported nowhere to connect, and no test below could
        // reach the store.
        ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    }
    static void TearDownTestSuite() {
        // GIO ends a process whose session bus goes away, unless told otherwise.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
        // The bus is stopped and reaped before the folder holding its runtime directory is
        // deleted.
        bus_->send_signal(SIGTERM);
        bus_->wait();
        delete bus_;
        delete dir_;
    }
    // Resets the list and the three folders the tests write, custom0 to custom2, so each test
    // starts with no custom shortcuts whatever ran before.
    void SetUp() override {
        gsettings({"reset-recursively", MEDIA_KEYS});
        for (const char* name : {"custom0", "custom1", "custom2"})
            gsettings({"reset-recursively", CUSTOM + ":" + CUSTOM_DIR + name + "/"});
    }

    // Raw static pointers so the folder and the bus live from SetUpTestSuite to TearDownTestSuite,
    // across every test in the suite.
    static inline test::TempDir* dir_ = nullptr;
    static inline Subprocess* bus_ = nullptr;
};

// A plain TEST: converting and comparing chords needs no settings store.
TEST(GnomeAccelerators, ChordsConvertAndCompareAsGnomeReadsThem) {
    // Each row holds a chord, the accelerator string GNOME stores, and the text shown to the user;
    // a key code missing from the table yields empty strings for both.
    const struct {
        KeyStroke chord;
        const char* accelerator;
        const char* text;
    } chords[] = {
        {CONTROL_SHIFT_S, "<Control><Shift>s", "Control+Shift+S"},
        {{122, KEY_FLAG_OPTION | KEY_FLAG_COMMAND}, "<Alt><Super>F1", "Alt+Super+F1"},
        {{43, KEY_FLAG_CONTROL}, "<Control>comma", "Control+Comma"},
        {{49, 0}, "space", "Space"},
        {{-1, KEY_FLAG_CONTROL}, "", ""},  // a key outside the table
    };
    for (const auto& c : chords) {
        SCOPED_TRACE(c.accelerator);
        EXPECT_EQ(gnome_accelerator(c.chord), c.accelerator);
        EXPECT_EQ(gnome_chord_text(c.chord), c.text);
    }
    // Pairs compared as GNOME parses them: Primary counts as Control, ctrl and shft are accepted
    // spellings, Mod1 is Alt, and the key letter's case does not matter. Empty strings, a modifier
    // with no key and a folder path never match, not even themselves.
    const struct {
        const char *a, *b;
        bool same;
    } pairs[] = {
        {"<Control><Shift>s", "<Shift><Primary>S", true},
        {"<ctrl><shft>s", "<Control><Shift>s", true},
        {"<Alt>F4", "<Mod1>F4", true},
        {"<Control>s", "<Control><Shift>s", false},
        {"<Control>s", "<Super>s", false},
        {"<Control><Shift>s", "/org/gnome/settings-daemon/plugins/media-keys/custom0/", false},
        {"", "", false},
        {"<Control>", "<Control>", false},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
        EXPECT_EQ(same_gnome_accelerator(p.a, p.b), p.same);
    }
}

// The path mixes a space, an apostrophe and double quotes, each of which breaks naive quoting.
TEST(GnomeAccelerators, ToggleCommandSurvivesShellSplittingAndIsRecognised) {
    const fs::path exe = "/home/a b/it's \"here\"/quillora";
    const std::string command = gnome_toggle_command(exe);
    // A shell splits it into the executable and --toggle.
    RunResult split = run_capture(
        {"sh", "-c", "eval \"set -- $1\"; printf '%s|%s|%s' \"$#\" \"$1\" \"$2\"", "sh", command});
    // sh evaluates the command as "set -- …", so $# counts the words a shell makes of it;
    // "2|path|--toggle" shows exactly two words with the path intact.
    EXPECT_EQ(split.out, "2|" + exe.string() + "|--toggle");
    // Recognised: the bare name, or any absolute path ending in it, with extra spaces allowed.
    // Rejected: another flag, a trailing argument, a longer name, an unbalanced quote and the
    // empty string.
    EXPECT_TRUE(is_toggle_command(command));
    for (const char* other : {"quillora --toggle", "/usr/bin/quillora   --toggle"})
        EXPECT_TRUE(is_toggle_command(other)) << other;
    for (const char* other : {"quillora --settings", "quillora --toggle now", "myquillora --toggle",
                              "'quillora --toggle", ""})
        EXPECT_FALSE(is_toggle_command(other)) << other;
}

TEST_F(GnomeKeybindingsTest, BindsOnceAndGnomeSeesTheShortcut) {
    GnomeKeybindings keys(COMMAND);
    // A fresh store holds no shortcut for the command, so find starts not_bound.
    EXPECT_EQ(keys.find().state, ToggleBinding::State::not_bound);

    const ToggleBinding bound = keys.bind(CONTROL_SHIFT_S);
    ASSERT_EQ(bound.state, ToggleBinding::State::bound) << bound.message;
    EXPECT_NE(bound.message.find("Control+Shift+S"), std::string::npos) << bound.message;
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}),
              "['" + CUSTOM_DIR + "custom0/']");
    EXPECT_EQ(custom_key("custom0", "binding"), "'<Control><Shift>s'");
    EXPECT_EQ(custom_key("custom0", "name"), "'Quillora: start or stop dictation'");
    // GVariant text wraps a string in double quotes when it contains a single quote, as COMMAND
    // does.
    EXPECT_EQ(custom_key("custom0", "command"), "\"" + COMMAND + "\"");

    // Asking again changes nothing; a new hotkey moves our own shortcut.
    EXPECT_EQ(keys.bind(CONTROL_SHIFT_S).state, ToggleBinding::State::bound);
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}),
              "['" + CUSTOM_DIR + "custom0/']");
    const ToggleBinding found = keys.find();
    EXPECT_EQ(found.state, ToggleBinding::State::bound);
    EXPECT_NE(found.message.find("Control+Shift+S"), std::string::npos) << found.message;

    // Key 2 with Control and Option becomes <Control><Alt>d in the same folder; no second entry is
    // added.
    EXPECT_EQ(keys.bind({2, KEY_FLAG_CONTROL | KEY_FLAG_OPTION}).state,
              ToggleBinding::State::bound);
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}),
              "['" + CUSTOM_DIR + "custom0/']");
    EXPECT_EQ(custom_key("custom0", "binding"), "'<Control><Alt>d'");
}

TEST_F(GnomeKeybindingsTest, ATakenChordIsReportedAndLeftAlone) {
    add_custom("custom0", "Terminal", "gnome-terminal", "<Super>t");
    // Once Primary reads as Control, custom1's <Primary><Shift>S is the same chord as
    // Control+Shift+S.
    add_custom("custom1", "Screenshot of an area", "area-shot --select", "<Primary><Shift>S");
    const std::string list = "['" + CUSTOM_DIR + "custom0/', '" + CUSTOM_DIR + "custom1/']";
    gsettings({"set", MEDIA_KEYS, "custom-keybindings", list});

    GnomeKeybindings keys(COMMAND);
    // bind reports the clash with the other shortcut's title and writes nothing, so both folders
    // and the list stay as they were.
    const ToggleBinding taken = keys.bind(CONTROL_SHIFT_S);
    EXPECT_EQ(taken.state, ToggleBinding::State::chord_taken);
    EXPECT_NE(taken.message.find("Screenshot of an area"), std::string::npos) << taken.message;
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}), list);
    EXPECT_EQ(custom_key("custom1", "command"), "'area-shot --select'");
    EXPECT_EQ(custom_key("custom1", "binding"), "'<Primary><Shift>S'");

    // One of GNOME's own keys (Alt+F4 closes a window) is taken just the same.
    const ToggleBinding builtin = keys.bind({118, KEY_FLAG_OPTION});
    EXPECT_EQ(builtin.state, ToggleBinding::State::chord_taken);
    // The message names the built-in action by its description.
    EXPECT_NE(builtin.message.find("Close window"), std::string::npos) << builtin.message;
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}), list);

    // A free chord goes into the first free folder, after the shortcuts already there.
    ASSERT_EQ(keys.bind({1, KEY_FLAG_CONTROL | KEY_FLAG_OPTION}).state,
              ToggleBinding::State::bound);
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}),
              "['" + CUSTOM_DIR + "custom0/', '" + CUSTOM_DIR + "custom1/', '" + CUSTOM_DIR +
                  "custom2/']");
    EXPECT_EQ(custom_key("custom0", "binding"), "'<Super>t'");
}

TEST_F(GnomeKeybindingsTest, AShortcutTheUserMadeForTheToggleCountsAsBound) {
    // The command names no path and the title is the user's own, yet is_toggle_command still
    // recognises it.
    add_custom("custom0", "Dictate", "quillora --toggle", "<Super>d");
    gsettings({"set", MEDIA_KEYS, "custom-keybindings", "['" + CUSTOM_DIR + "custom0/']"});
    // find reports the user's shortcut as bound, giving its chord and title, so it is not
    // replaced.
    const ToggleBinding found = GnomeKeybindings(COMMAND).find();
    EXPECT_EQ(found.state, ToggleBinding::State::bound);
    EXPECT_NE(found.message.find("Super+D"), std::string::npos) << found.message;
    EXPECT_NE(found.message.find("Dictate"), std::string::npos) << found.message;
}

// Without gnome-settings-daemon's schemas there is nothing to bind in, and nothing is written.
TEST_F(GnomeKeybindingsTest, MissingShortcutSchemasFailClearly) {
    // A schema folder with only the window-manager keys compiled, handed to GnomeKeybindings in
    // place of the system schemas, so the media-keys schema cannot be found through it.
    test::TempDir schemas;
    fs::copy_file("/usr/share/glib-2.0/schemas/org.gnome.desktop.wm.keybindings.gschema.xml",
                  schemas / "org.gnome.desktop.wm.keybindings.gschema.xml");
    ASSERT_EQ(run_capture({"glib-compile-schemas", schemas.path().string()}).exit_code, 0);
    GnomeKeybindings keys(COMMAND, schemas.path());
    // The braced list calls find, then bind; both must fail and name the missing schema.
    for (const ToggleBinding& result : {keys.find(), keys.bind(CONTROL_SHIFT_S)}) {
        EXPECT_EQ(result.state, ToggleBinding::State::failed);
        EXPECT_NE(result.message.find("org.gnome.settings-daemon.plugins.media-keys"),
                  std::string::npos)
            << result.message;
    }
    // The gsettings tool still reads the system schemas; "@as []" is the empty default, showing
    // bind wrote nothing.
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}), "@as []");
}

}  // namespace
