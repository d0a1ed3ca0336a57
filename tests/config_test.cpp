/*
 * Tests the JSON config store: defaults, merging a file over them, damaged files set aside on the
 * next save, the saved file's form, errors from set and update, returned copies, the shared
 * accessor and debounced autosave. SaveCounter counts finished saves by watching renames onto the
 * file with inotify, so timing checks see real writes. Other tests use a short second constructor
 * argument so an autosave lands within wait_until, or 60 so none runs during the test. LogCapture
 * is created before the action whose log lines a test reads.
 */
#include "storage/config.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/test_support.h"

using namespace quillora;
using quillora::test::wait_until;

namespace {

// Counts the completed saves of one file: each save ends with a rename onto the name.
class SaveCounter {
  public:
    // Watches the folder rather than the file, since each save renames a new file onto the name;
    // events for other names are ignored in count().
    SaveCounter(const std::filesystem::path& file) : name_(file.filename().string()) {
        // Non-blocking, so count() drains pending events and returns instead of waiting.
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
    }
    ~SaveCounter() { close(fd_); }
    // Saves seen so far (reads pending events).
    int count() {
        // Aligned for inotify_event because events are read by casting into this buffer.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // len is 0 when an event carries no name, so such events are never counted.
                if (ev->len && name_ == ev->name) {
                    ++count_;
                    last_ = std::chrono::steady_clock::now();
                }
                // Events vary in length: a fixed header plus len bytes of padded name.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return count_;
    }
    std::chrono::steady_clock::time_point last() const { return last_; }

  private:
    int fd_;
    std::string name_;
    int count_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// Each test gets a fresh temporary folder; config.json inside it does not exist yet.
struct ConfigTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path path = dir / "config.json";
};

}  // namespace

TEST_F(ConfigTest, NoFileGivesDefaultsAndWritesNothingButCreatesFolders) {
    Config cfg(path);
    EXPECT_EQ(cfg.get({"whisper", "model"}), "base");
    EXPECT_EQ(cfg.get({"onboarded"}, false), false);
    // language exists in the defaults with null, so the fallback "xx" is not used.
    EXPECT_TRUE(cfg.get({"whisper", "language"}, "xx").is_null());  // present with null
    // display is a string, so a key below it is absent and the fallback is returned.
    EXPECT_EQ(cfg.get({"hotkey", "display", "below"}, 7), 7);       // runs through a string
    EXPECT_EQ(cfg.get({"no", "such"}, "d"), "d");
    // Reading alone writes no file, yet the recordings and pending folders exist afterwards.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "recordings"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "pending"));
}

TEST_F(ConfigTest, FileIsMergedOverDefaults) {
    test::write_file(path,
                     R"({"hotkey": {"keycode": 12, "modifiers": ["command"], "extra": {"k": 1}},
                               "general": 5, "future": {"x": [1, 2]}})");
    Config cfg(path);
    EXPECT_EQ(cfg.get({"hotkey", "keycode"}), 12);
    // An array from the file replaces the default array whole, while objects merge key by key, so
    // display keeps its default next to the file's keycode.
    EXPECT_EQ(cfg.get({"hotkey", "modifiers"}), Json::parse(R"(["command"])"));  // replaced
    EXPECT_EQ(cfg.get({"hotkey", "display"}), "⌃⇧S");
    // general is 5 in the file, so the default object is gone and any lookup below it falls back.
    EXPECT_EQ(cfg.get({"general", "waveform_style"}, "dflt"), "dflt");  // scalar replaced object
    EXPECT_EQ(cfg.get({"whisper", "file_model"}), "large-v3-turbo");

    cfg.save_now();
    Json saved = Json::parse(test::read_file(path));
    // Keys unknown to the defaults survive a save.
    EXPECT_EQ(saved["future"], Json::parse(R"({"x": [1, 2]})"));
    EXPECT_EQ(saved["hotkey"]["extra"], Json::parse(R"({"k": 1})"));
    // Defaults' order first, then keys found only in the file.
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hotkey", "whisper", "personalization", "history",
                                              "general", "future"}));
}

TEST_F(ConfigTest, DamagedFileGivesDefaultsAndIsKeptAsideByTheSaveThatReplacesIt) {
    // Four kinds of damage: valid JSON that is not an object, truncated text, bytes that are not
    // UTF-8, and an empty file.
    for (const char* damaged : {"[1, 2]", R"({"hotkey": {"keyc)", "\xff\xfe", ""}) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        test::write_file(path, damaged);
        test::LogCapture log;
        Config cfg(path, 0.01);
        std::mutex mutex;
        std::vector<std::filesystem::path> told;
        cfg.set_damaged_file_handler(
            [&](const std::filesystem::path& file, const std::filesystem::path& kept) {
                // The mutex guards told, which the handler fills while the test also reads it.
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_EQ(file, path);
                told.push_back(kept);
            });
        EXPECT_TRUE(log.contains("[config] read error: ")) << damaged;
        EXPECT_TRUE(log.contains(" — starting from defaults"));
        EXPECT_EQ(test::read_file(path), damaged);  // left alone until the next save
        EXPECT_EQ(cfg.get({"whisper", "model"}), "base");
        cfg.set({"whisper", "model"}, "small");
        // The change triggers an autosave that replaces the damaged file. save_now then saves
        // again, so the checks below confirm a second save neither sets aside another copy nor
        // tells the handler again.
        ASSERT_TRUE(wait_until([&] { return test::read_file(path) != damaged; }));
        cfg.save_now();
        EXPECT_EQ(Json::parse(test::read_file(path))["whisper"]["model"], "small");
        std::vector<std::string> aside;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0)
                aside.push_back(e.path().string());
        std::lock_guard<std::mutex> lock(mutex);
        if (std::string(damaged).empty()) {
            // An empty file holds nothing to keep.
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(told.empty());
            continue;
        }
        ASSERT_EQ(aside.size(), 1u) << damaged;
        EXPECT_EQ(test::read_file(aside[0]), damaged);
        ASSERT_EQ(told.size(), 1u) << "told once, also after later saves";
        EXPECT_EQ(told[0].string(), aside[0]);
        EXPECT_TRUE(log.contains("[config] damaged config.json kept as " + aside[0]));
    }
}

TEST_F(ConfigTest, AKeptAsideFileIsToldToAHandlerSetLater) {
    // The trailing comma makes the file unreadable as JSON.
    test::write_file(path, "{\"general\": {\"launch_at_login\": false,}}");
    Config cfg(path, 60);
    cfg.save_now();
    std::vector<std::filesystem::path> told;
    cfg.set_damaged_file_handler([&](const auto&, const auto& kept) { told.push_back(kept); });
    // A handler set after the save still hears of the kept file, once.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(test::read_file(told[0]), "{\"general\": {\"launch_at_login\": false,}}");
}

TEST_F(ConfigTest, SavedFileFormAndNoTemporaryLeft) {
    Config cfg(path);
    cfg.set({"personalization", "first_name"}, "Zoë");
    cfg.set({"a", "b", "c"}, 1);  // missing levels are created
    cfg.save_now();
    std::string text = test::read_file(path);
    EXPECT_NE(text.find("\"first_name\": \"Zoë\""), std::string::npos);  // not escaped
    EXPECT_NE(text.find("\n  \"hotkey\": {\n    \"keycode\": 1,"), std::string::npos);
    // The saved text uses two-space indentation and ends without a newline.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(Json::parse(text)["a"], Json::parse(R"({"b": {"c": 1}})"));
    // The temporary used for the rename is gone after the save.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

TEST_F(ConfigTest, SetAndUpdateErrors) {
    Config cfg(path);
    try {
        cfg.set({}, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "set() requires at least one path key and a value");
    }
    // A key below a string value cannot be set; the call throws and leaves the string as it was.
    EXPECT_THROW(cfg.set({"hotkey", "display", "x"}, 1), std::runtime_error);
    EXPECT_EQ(cfg.get({"hotkey", "display"}), "⌃⇧S");  // nothing changed
    // update merges the given object into the section, and it creates a section that does not
    // exist.
    cfg.update("history", Json::parse(R"({"max_items": 5})"));
    EXPECT_EQ(cfg.get({"history", "max_items"}), 5);
    EXPECT_EQ(cfg.get({"history", "enabled"}), true);  // other keys left alone
    cfg.update("brand_new", Json::parse(R"({"k": "v"})"));
    EXPECT_EQ(cfg.get({"brand_new", "k"}), "v");
}

TEST_F(ConfigTest, ReturnedValuesAreCopies) {
    Config cfg(path);
    Json mods = cfg.get({"hotkey", "modifiers"});
    mods.push_back("command");
    Json snap = cfg.snapshot();
    snap["whisper"]["model"] = "tiny";
    // Changing the returned copy did not touch the store.
    EXPECT_EQ(cfg.get({"hotkey", "modifiers"}).size(), 2u);
    EXPECT_EQ(cfg.get({"whisper", "model"}), "base");
    EXPECT_EQ(config_defaults()["whisper"]["model"], "base");
}

TEST_F(ConfigTest, BurstOfChangesGivesOneWriteAfterTheQuietPeriod) {
    Config cfg(path);
    SaveCounter saves(path);
    for (int i = 0; i < 3; ++i) {
        cfg.set({"personalization", "context"}, std::string(i + 1, 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The third change happened about 100 ms before now, one sleep earlier.
    auto third = std::chrono::steady_clock::now() - std::chrono::milliseconds(100);
    ASSERT_TRUE(wait_until([&] { return saves.count() >= 1; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Still one rename 800 ms after the first, so the burst gave a single write.
    EXPECT_EQ(saves.count(), 1);
    double after = std::chrono::duration<double>(saves.last() - third).count();
    // The delay is measured from the third change, not the first.
    EXPECT_GE(after, 0.45);
    EXPECT_EQ(Json::parse(test::read_file(path))["personalization"]["context"], "xxx");
}

TEST_F(ConfigTest, FailingListenerDoesNotStopOthersOrTheSave) {
    Config cfg(path, 0.01);
    std::vector<std::string> calls;
    cfg.add_listener([&](Config&) { calls.push_back("first"); });
    cfg.add_listener([&](Config&) { throw std::runtime_error("listener broke"); });
    cfg.add_listener([&](Config& c) {  // may call back into the store
        calls.push_back(c.get({"whisper", "model"}).get<std::string>());
    });
    test::LogCapture log;
    cfg.set({"whisper", "model"}, "small");
    // Listeners run inside set(), in the order added. The throwing one is logged and does not keep
    // the third from running or reading the store.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "small"}));
    EXPECT_TRUE(log.contains("[config] listener error: listener broke"));
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(path); }));
}

TEST_F(ConfigTest, AutosaveFailureIsLoggedAndTheNextChangeRetries) {
    Config cfg(path, 0.01);
    test::LogCapture log;
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // access() asks whether this process can still write, which root can despite the modes.
    bool writable_anyway = access(dir.path().c_str(), W_OK) == 0;  // root ignores modes
    if (writable_anyway) {
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        // A folder in the file's place defeats root too: nothing can be renamed over it.
        std::filesystem::create_directories(dir / "config.json" / "in-the-way");
    }
    cfg.set({"whisper", "model"}, "tiny");
    // The failed autosave is only logged, and the value stays in memory.
    EXPECT_TRUE(wait_until([&] { return log.contains("[config] autosave error: "); }));
    EXPECT_EQ(cfg.get({"whisper", "model"}), "tiny");  // kept in memory
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir / "config.json");
    // With the folder usable again, an unrelated change triggers a save that writes the whole
    // state, including the earlier model change.
    cfg.set({"whisper", "file_model"}, "small");
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(path); }));
    EXPECT_EQ(Json::parse(test::read_file(path))["whisper"]["model"], "tiny");
    // save_now reports a failure by throwing instead of logging it.
    EXPECT_THROW(
        {
            std::filesystem::remove(path);
            std::filesystem::create_directories(dir / "config.json" / "in-the-way");
            cfg.save_now();
        },
        std::runtime_error);
}

TEST_F(ConfigTest, ReloadDropsUnsavedChangesWithoutNotifying) {
    Config cfg(path, 60);
    int notified = 0;
    cfg.add_listener([&](Config&) { ++notified; });
    cfg.set({"whisper", "model"}, "tiny");
    // reload reads the file again, or the defaults when there is none, which drops "tiny".
    // notified stays at the one call from set.
    cfg.reload();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(cfg.get({"whisper", "model"}), "base");
}

TEST(ConfigAccessor, SharedStoreLivesInTheDataFolder) {
    test::TempHome home;
    Config& cfg = get_config();
    // Every call returns the same instance, and its path follows the temporary home's data folder.
    EXPECT_EQ(&cfg, &get_config());
    EXPECT_EQ(cfg.path(), home.path() / ".local/share/Sayvane/config.json");
}
