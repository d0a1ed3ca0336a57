// Launch at login over the fake platform: what start-up's sync and the switch ask of the
// platform, and what they log.
#include "integration/login_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/fake/fake_platform.h"
#include "platform/linux/linux_platform.h"
#include "support/test_support.h"

using namespace quillora;

namespace {

// Fixture: installs a FakePlatform that reports an installed run, and puts back the platform it
// replaced when the test ends. The executable folder contains a ".." segment, yet the expected add
// call names /opt/quillora/bin/quillora-launcher, so the launcher path reaches the platform
// without it.
struct LoginItemTest : ::testing::Test {
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    std::shared_ptr<Platform> previous;
    LoginItemTest() {
        fake->installed = true;
        fake->exe_dir = "/opt/quillora/bin/../bin";
        // install_platform returns the platform it replaced; the destructor reinstalls it so later
        // tests do not run over this fake.
        previous = install_platform(fake);
    }
    ~LoginItemTest() override { install_platform(previous); }
};

TEST_F(LoginItemTest, SyncBringsTheItemInLineWithTheSetting) {
    // One sync per row: the items before it, the exact platform calls in order, the items after it
    // and the log lines; off_items holds items that exist but are switched off.
    struct Case {
        const char* name;
        bool wanted;
        std::vector<std::string> items;
        std::vector<std::string> calls;
        std::vector<std::string> items_after;
        std::vector<std::string> logged;
        std::vector<std::string> off_items = {};  // present but switched off
    };
    // add is the exact call recorded when sync adds our item, and moved is the log line's prefix
    // when the item under the previous name is carried over.
    const std::string ours(login_item::ITEM_NAME);
    const std::string add = "add_login_item " + ours + " /opt/quillora/bin/quillora-launcher";
    const std::string moved = "[login-item] moved item \"Quillora\" to \"" + ours + "\"";
    // Adding calls list_login_items a second time before the add. A row already in the wanted
    // state makes only the one list call and logs nothing. Legacy items are removed whatever the
    // setting, in the expected order Sayvane then "Say Vane", not the listed order. The previous
    // name's item is moved by adding ours before removing it. When the setting is off, ours is
    // then removed as well. A switched-off old item is only removed, with "(off)".
    const std::vector<Case> cases = {
        {"on, no item",
         true,
         {},
         {"list_login_items", "list_login_items", add},
         {ours},
         {"[login-item] synced → on"}},
        {"off, item present",
         false,
         {ours, "Other"},
         {"list_login_items", "remove_login_item " + ours},
         {"Other"},
         {"[login-item] synced → off"}},
        {"on, already there", true, {ours}, {"list_login_items"}, {ours}, {}},
        {"off, already gone", false, {"Other"}, {"list_login_items"}, {"Other"}, {}},
        {"legacy items go whatever the setting",
         false,
         {"Say Vane", "Other", "Sayvane"},
         {"list_login_items", "remove_login_item Sayvane", "remove_login_item Say Vane"},
         {"Other"},
         {"[login-item] removed legacy item \"Sayvane\"",
          "[login-item] removed legacy item \"Say Vane\""}},
        // The item of the name before the application id: moved in its state, never doubled.
        {"previous name on, wanted on",
         true,
         {"Quillora"},
         {"list_login_items", add, "remove_login_item Quillora"},
         {ours},
         {moved + " (on)"}},
        {"previous name and ours both on",
         true,
         {"Quillora", ours},
         {"list_login_items", "remove_login_item Quillora"},
         {ours},
         {moved + " (on)"}},
        {"previous name on, wanted off",
         false,
         {"Quillora"},
         {"list_login_items", add, "remove_login_item Quillora", "remove_login_item " + ours},
         {},
         {moved + " (on)", "[login-item] synced → off"}},
        {"previous name switched off stays off",
         false,
         {},
         {"list_login_items", "remove_login_item Quillora"},
         {},
         {moved + " (off)"},
         {"Quillora"}},
    };
    // Each row resets the items, the switched-off items, the call log and the captured lines, so
    // no row sees another's leftovers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->login_items = c.items;
        fake->off_login_items = c.off_items;
        fake->clear_calls();
        test::LogCapture lines;
        login_item::sync(c.wanted);
        EXPECT_EQ(fake->calls(), c.calls);
        EXPECT_EQ(fake->login_items, c.items_after);
        // Every row must end with no switched-off items: the previous name's disabled item is
        // removed, not kept.
        EXPECT_TRUE(fake->off_login_items.empty());
        EXPECT_EQ(lines.lines(), c.logged);
    }
}

// installed = false makes a development run. The sync and both set_enabled calls each log the
// dev-run line, which gives three identical lines, and none reaches the platform; set_enabled
// reports false.
TEST_F(LoginItemTest, ADevelopmentRunNeverTouchesTheLoginItems) {
    test::LogCapture log;
    fake->installed = false;
    login_item::sync(true);
    EXPECT_FALSE(login_item::set_enabled(true));
    EXPECT_FALSE(login_item::set_enabled(false));
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(3, "[login-item] dev run — not managing login items"));
}

TEST_F(LoginItemTest, FailuresAreLoggedAndReported) {
    test::LogCapture log;
    // A list that fails counts as empty: the wanted item is added, which fails too.
    fake->login_items_fail = true;
    // With login_items_fail the list is taken as empty, so sync tries to add and logs the failure.
    login_item::sync(true);
    EXPECT_TRUE(log.contains("[login-item] add failed: fake login items failure"));
    EXPECT_TRUE(log.contains("[login-item] synced → on"));  // also when the add failed
    // is_enabled reads false while the platform fails, and set_enabled(false) returns false
    // because its remove fails and is logged.
    EXPECT_FALSE(login_item::is_enabled());
    EXPECT_FALSE(login_item::set_enabled(false));
    EXPECT_TRUE(log.contains("[login-item] remove failed: fake login items failure"));
}

TEST_F(LoginItemTest, TheSwitchAddsOnceAndRemoves) {
    // Starting with no items, the first call adds the item; the second finds it and sends nothing,
    // so exactly one add_ call is counted below.
    EXPECT_TRUE(login_item::set_enabled(true));
    EXPECT_TRUE(login_item::set_enabled(true));  // already there: nothing sent
    EXPECT_TRUE(login_item::is_enabled());
    const std::vector<std::string> calls = fake->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.starts_with("add_"); }),
              1);
    EXPECT_TRUE(login_item::set_enabled(false));
    EXPECT_FALSE(login_item::is_enabled());
    EXPECT_TRUE(login_item::set_enabled(false));  // removed by hand already: still success
}

// start_sync returns without waiting; the test polls the log until the worker logs its synced
// line.
TEST_F(LoginItemTest, StartSyncRunsOnItsOwnThread) {
    test::LogCapture log;
    login_item::start_sync(true);
    EXPECT_TRUE(test::wait_until([&] { return log.contains("[login-item] synced → on"); }));
}

// This test binary runs from the build folder: a development run, which leaves the autostart
// folder alone even when launch at login is wanted.
TEST(LoginItemLinux, ABuildTreeRunLeavesTheAutostartFolderUntouched) {
    // A private home with XDG_CONFIG_HOME pointing inside it lets the real Linux platform work
    // without touching the user's configuration; the config folder must still not exist
    // afterwards.
    test::TempHome home;
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    std::shared_ptr<Platform> previous = install_platform(std::make_shared<LinuxPlatform>());
    test::LogCapture log;
    login_item::sync(true);
    EXPECT_FALSE(login_item::set_enabled(true));
    // The platform and the environment are restored before the checks, so a failed expectation
    // cannot leave them changed.
    install_platform(previous);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config"));
    EXPECT_TRUE(log.contains("[login-item] dev run — not managing login items"));
}

// An installation's start-up over real autostart entries: the entry an older version wrote
// under the product's name is replaced by the application id's, in the state it had, and a
// second start finds nothing more to do.
TEST(LoginItemLinux, TheEntryOfThePreviousNameBecomesTheApplicationIdsInItsState) {
    // Only is_installed and executable_dir are overridden, so the real autostart handling runs as
    // for an installation in /usr/bin.
    struct InstalledLinux : LinuxPlatform {
        bool is_installed() override { return true; }
        std::filesystem::path executable_dir() override { return "/usr/bin"; }
    };
    test::TempHome home;
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    const std::filesystem::path dir = home.path() / "config" / "autostart";
    const std::filesystem::path old_entry = dir / "Quillora.desktop";
    const std::filesystem::path new_entry = dir / "io.quillora.Quillora.desktop";
    std::shared_ptr<Platform> previous = install_platform(std::make_shared<InstalledLinux>());
    // Each row gives the old entry's text, the setting passed to sync, and whether the new entry
    // exists afterwards. Row three shows an old entry marked disabled with the setting on; it
    // still ends up on.
    const struct {
        const char* old_text;
        bool wanted;
        bool on_after;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/quillora-launcher\n", true, true},
        {"[Desktop Entry]\nType=Application\nHidden=true\n", false, false},
        // The setting decides after the move, as it did before it.
        {"[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n", true, true},
        {"[Desktop Entry]\nType=Application\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old_text);
        // Each row starts from an autostart folder that holds only the old entry.
        std::filesystem::remove_all(dir);
        test::write_file(old_entry, c.old_text);
        // Two starts: the first moves the entry, the second must find nothing to do. The old entry
        // must be gone after each.
        for (int start = 0; start < 2; ++start) {
            test::LogCapture log;
            login_item::sync(c.wanted);
            EXPECT_FALSE(std::filesystem::exists(old_entry));
            EXPECT_EQ(std::filesystem::exists(new_entry), c.on_after);
            EXPECT_EQ(login_item::is_enabled(), c.on_after);
            if (start == 1) {
                // The streamed front() runs only when the expectation fails, which means only when
                // lines exist.
                EXPECT_TRUE(log.lines().empty()) << log.lines().front();
            }
        }
        // An entry that is on must carry the name, the icon named by the application id, and the
        // quoted launcher path.
        if (c.on_after) {
            const std::string entry = test::read_file(new_entry);
            EXPECT_NE(entry.find("\nName=Quillora\n"), std::string::npos) << entry;
            EXPECT_NE(entry.find("\nIcon=io.quillora.Quillora\n"), std::string::npos) << entry;
            EXPECT_NE(entry.find("\nExec=\"/usr/bin/quillora-launcher\"\n"), std::string::npos)
                << entry;
        }
    }
    install_platform(previous);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
