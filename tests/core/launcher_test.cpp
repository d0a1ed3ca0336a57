// The launcher script watches a stand-in app: what matters is how it reads the heartbeat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/test_support.h"
#include "util/subprocess.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

struct LauncherTest : ::testing::Test {
    test::TempDir dir;
    fs::path data = dir / "data";
    fs::path heartbeat = data / "Sayvane" / "heartbeat";

    // Runs the launcher on a stand-in app whose body is the given shell code; returns its status
    // and how long it ran.
    std::pair<int, double> launch(const std::string& body) {
        fs::create_directories(heartbeat.parent_path());
        fs::path app = dir / "fake-app";
        test::write_file(app, "#!/bin/sh\nHB='" + heartbeat.string() + "'\n" + body + "\n");
        fs::permissions(app, fs::perms::owner_all);
        fs::path launcher = fs::path(QUILLORA_SOURCE_DIR) / "scripts" / "quillora-launcher";
        SpawnOptions options;
        options.extra_env = {"QUILLORA_APP=" + app.string(), "QUILLORA_STALE_SEC=2",
                             "QUILLORA_POLL_SEC=0.3", "XDG_DATA_HOME=" + data.string()};
        auto t0 = std::chrono::steady_clock::now();
        Subprocess p = Subprocess::spawn({launcher.string()}, options);
        int status = p.wait();
        return {status, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
    }
};

}  // namespace

TEST_F(LauncherTest, KillsAnAppWhoseHeartbeatGoesStale) {
    auto [status, seconds] = launch("printf 1 > \"$HB\"; exec sleep 60");
    EXPECT_EQ(status, 128 + 9);  // SIGKILL
    EXPECT_LT(seconds, 30);
}

TEST_F(LauncherTest, LeavesAHealthyAppAndANormalQuitAlone) {
    // Slow start (no file yet), then beats, then a normal quit that deletes the file.
    auto [status, seconds] = launch(
        "sleep 3; i=0; while [ $i -lt 12 ]; do printf 1 > \"$HB\"; sleep 0.5; i=$((i+1)); done;"
        " rm -f \"$HB\"; exit 0");
    EXPECT_EQ(status, 0);
    EXPECT_GE(seconds, 8);
}

// A heartbeat left by an earlier (perhaps hung) instance is the app's to judge: it must find it
// as it was, and it is no hang of the new app; once the app takes over, its own beats count.
TEST_F(LauncherTest, AHeartbeatFoundAtLaunchIsLeftForTheAppAndIsNotItsHang) {
    const auto plant = [&] {
        fs::create_directories(heartbeat.parent_path());
        test::write_file(heartbeat, "1");
        fs::last_write_time(heartbeat, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    plant();
    auto [status, seconds] =
        launch("find \"$HB\" -mmin +30 | grep -q . && touch \"$HB.seen-stale\"; sleep 4; exit 3");
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(fs::exists(heartbeat.string() + ".seen-stale")) << "the app did not find it";

    // Taking over, the app replaces it with its own, then hangs.
    plant();
    auto [hung_status, hung_seconds] =
        launch("sleep 1; rm -f \"$HB\"; printf 1 > \"$HB\"; exec sleep 60");
    EXPECT_EQ(hung_status, 128 + 9);
    EXPECT_LT(hung_seconds, 30);
}
