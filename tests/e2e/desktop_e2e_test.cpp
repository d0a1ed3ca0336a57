// The real tray application meeting the Linux desktop: a hotkey typed with a non-Latin first
// layout, a second launch from the desktop's menu while it runs, and one while it hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "e2e_session.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* HOTKEY = "ctrl+shift+s";
constexpr uintmax_t HALF_SECOND = 8000 * sizeof(float);

// Processes started as the tray app itself (the whole command line is the executable's path):
// workers carry arguments and are not instances.
std::vector<pid_t> instances_of(const fs::path& exe) {
    std::vector<pid_t> out;
    for (pid_t pid : processes_running(exe)) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text == exe.string() + '\0') out.push_back(pid);
    }
    return out;
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct DesktopTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        desktop->place_model(test::fixture_model_dir());
    }

    fs::path start_recording(const std::string& keep_as) {
        press(HOTKEY);
        auto capture = wait_capture(*desktop, desktop->root() / keep_as);
        if (!capture) throw std::runtime_error("no samples reached the pending folder");
        return *capture;
    }

    // A launch as the desktop's menu makes it: the executable with no arguments. Returns its
    // exit status.
    int launch_and_wait(const fs::path& log) {
        Subprocess launch = Subprocess::spawn({"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1",
                                               App::executable(*desktop).string(), log.string()});
        return launch.wait();
    }
};

}  // namespace

TEST_F(DesktopTest, OneInstanceAnswersLaterLaunchesAndAHungOneIsReplacedWithItsRecording) {
    App first(*desktop, "first.log");
    ASSERT_TRUE(first.wait_log("Quillora running.")) << first.log();
    const fs::path exe = App::executable(*desktop);
    const fs::path speech = make_speech(desktop->root(), "one instance is enough for me");

    // A Cyrillic first layout: the hotkey still starts and stops a dictation by its key.
    RunResult layout = run_capture({"setxkbmap", "ru,us"});
    ASSERT_EQ(layout.exit_code, 0) << layout.err;
    fs::path capture = start_recording("layout.f32");
    desktop->play(speech);
    ASSERT_TRUE(wait_growth(capture, HALF_SECOND));
    press(HOTKEY);
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 120s))
        << first.log();

    // Launched again while it runs: the running one shows its notification, the new one leaves.
    EXPECT_EQ(launch_and_wait(desktop->root() / "second.log"), 0);
    EXPECT_NE(test::read_file(desktop->root() / "second.log").find("[startup] already running"),
              std::string::npos);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return desktop->notification_posted(
                "Already running — look for the mic icon. Hotkey: ⌃⇧S");
        },
        30s));
    EXPECT_EQ(instances_of(exe), std::vector<pid_t>{first.pid()});

    // Hung in the middle of a recording: its heartbeat goes stale, and the next launch replaces
    // it and recovers what it had recorded, at once.
    capture = start_recording("hung.f32");
    desktop->play(speech);
    ASSERT_TRUE(wait_growth(capture, HALF_SECOND));
    ::kill(first.pid(), SIGSTOP);
    const fs::path heartbeat = desktop->data_dir() / "heartbeat";
    fs::last_write_time(heartbeat, fs::file_time_type::clock::now() - std::chrono::minutes(1));

    App third(*desktop, "third.log");
    ASSERT_TRUE(third.wait_log("[startup] replacing unresponsive instance pid=" +
                               std::to_string(first.pid())))
        << third.log();
    EXPECT_TRUE(test::wait_until([&] { return !process_alive(first.pid()); }, 30s));
    ASSERT_TRUE(third.wait_log("[recovery] found 1 pending recording(s)")) << third.log();
    ASSERT_TRUE(third.wait_log("[recovery] recovered", 120s)) << third.log();
    EXPECT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 2; }, 60s));
    EXPECT_EQ(instances_of(exe), std::vector<pid_t>{third.pid()});
}
