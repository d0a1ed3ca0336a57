// The real tray application with its data folder and temporary folder on a small file system
// that fills up before and during a dictation: the transcript is pasted and stays on the
// clipboard, the user is told once that the disk is full and what was not saved, the saved files
// keep their last good contents with nothing half-written beside them, and once space is back
// the next dictation is saved as usual.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "e2e_session.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* HOTKEY = "ctrl+shift+s";

// Writes filler until the file system holding dir has no room left.
void fill(const fs::path& dir) {
    std::ofstream out(dir / "filler", std::ios::binary | std::ios::app);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
}

// Files whose names say they were left half-written (a temporary of a whole-file write, a raw
// audio file for the worker).
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.rfind("sv_audio_", 0) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

struct FullDiskTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;
    fs::path mount_point;
    bool mounted = false;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        desktop = std::make_unique<Desktop>();
        // The whole of XDG_DATA_HOME, so that a kept copy of a capture can sit beside the
        // data folder on the same file system.
        mount_point = desktop->data_dir().parent_path();
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=48m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs at " << mount_point << ": "
                         << std::strerror(errno);
        mounted = true;
        fs::create_directories(mount_point / "tmp");
        ::setenv("TMPDIR", (mount_point / "tmp").c_str(), 1);
        desktop->place_model(test::fixture_model_dir());
    }

    void TearDown() override {
        if (HasFailure() && desktop) keep_logs_of_failed_test(desktop->root());
        ::unsetenv("TMPDIR");
        if (mounted && ::umount2(mount_point.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "cannot unmount " << mount_point << ": " << std::strerror(errno);
    }

    // Records speech with the hotkey and stops; while_recording runs once the
    // recording has begun.
    void dictate(App& app, const fs::path& speech, const std::function<void()>& while_recording,
                 int nth) {
        press(HOTKEY);
        ASSERT_TRUE(
            test::wait_until([&] { return count(app.log(), "[pipeline] start") >= nth; }, 60s))
            << app.log();
        while_recording();
        desktop->play(speech);
        press(HOTKEY);
    }

    static int count(const std::string& text, const std::string& fragment) {
        int n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos;
             at = text.find(fragment, at + 1))
            ++n;
        return n;
    }
};

TEST_F(FullDiskTest, DictationOnAFullDiskIsPastedToldAndSavedOnceSpaceIsBack) {
    TargetWindow target(desktop->root(), "full-disk-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();
    const fs::path speech = make_speech(desktop->root(), "the disk is full of notes");
    const fs::path data = desktop->data_dir();

    // The disk fills while the recording goes on: its crash-safe copy stops short.
    target.activate();
    dictate(
        app, speech,
        [&] {
            auto capture = wait_capture(*desktop, mount_point / "first.f32");
            ASSERT_TRUE(capture) << app.log();
            fill(mount_point);
        },
        1);
    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 120s))
        << "nothing was pasted\n"
        << app.log();
    const std::string first = target.text();
    EXPECT_EQ(desktop->clipboard(), first);
    ASSERT_TRUE(
        test::wait_until([&] { return desktop->notification_posted("The disk is full: "); }, 30s))
        << app.log();
    EXPECT_TRUE(desktop->notification_posted("the crash-safe copy of the recording"));
    EXPECT_TRUE(desktop->notification_posted("the history entry could not be saved"));
    EXPECT_TRUE(desktop->notification_posted("Your dictation was pasted and is on the clipboard"));
    EXPECT_TRUE(test::wait_until([&] { return files_in(data / "pending") == 0; }, 30s))
        << app.log();
    EXPECT_FALSE(fs::exists(data / "history.json"));
    EXPECT_EQ(leftovers(mount_point), std::vector<std::string>{});

    // Full before it starts: still pasted, the user told again.
    target.activate();
    dictate(
        app, speech, [] {}, 2);
    ASSERT_TRUE(test::wait_until([&] { return target.text().size() > first.size(); }, 120s))
        << "nothing was pasted on a full disk\n"
        << app.log();
    EXPECT_EQ(desktop->clipboard(), target.text().substr(first.size()));
    EXPECT_TRUE(test::wait_until([&] { return files_in(data / "pending") == 0; }, 30s))
        << app.log();
    EXPECT_EQ(leftovers(mount_point), std::vector<std::string>{});
    EXPECT_NE(app.log().find("[pipeline] captured"), std::string::npos);

    // Space is back: the next dictation is saved, and the two before it with it.
    fs::remove(mount_point / "filler");
    const size_t before = target.text().size();
    target.activate();
    dictate(
        app, speech, [] {}, 3);
    ASSERT_TRUE(test::wait_until([&] { return target.text().size() > before; }, 120s)) << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 3; }, 60s))
        << app.log();
    const auto history = read_history(*desktop);
    EXPECT_EQ(history.front().text, target.text().substr(before));
    EXPECT_FALSE(history.front().audio_path.empty());
    EXPECT_TRUE(fs::exists(history.front().audio_path));
    EXPECT_EQ(history.back().text, first);
    EXPECT_TRUE(test::wait_until([&] { return files_in(data / "pending") == 0; }, 30s))
        << app.log();
    EXPECT_EQ(leftovers(mount_point), std::vector<std::string>{});
}

}  // namespace
