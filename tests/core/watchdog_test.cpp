#include "core/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>

#include "support/test_support.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {
void run_event_loop_for(int ms) {
    QTimer::singleShot(ms, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
}
}  // namespace

TEST(Heartbeat, BeatsFromTheMainLoopOnlyAndStopsCleanly) {
    int argc = 1;
    char name[] = "watchdog_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    test::TempDir dir;
    fs::path file = dir / "heartbeat";

    start_heartbeat(0.05, file);
    ASSERT_TRUE(fs::exists(file));  // at once, before the first timer firing
    EXPECT_EQ(test::read_file(file), "1");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto stale = fs::last_write_time(file);
    run_event_loop_for(300);
    EXPECT_GT(fs::last_write_time(file), stale);

    // A blocked main thread stops the beats although other threads run on.
    fs::last_write_time(file, stale);
    std::atomic<bool> advanced{false};
    std::thread watcher([&] {
        for (int i = 0; i < 30; ++i) {
            if (fs::last_write_time(file) != stale) advanced = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    watcher.join();  // the main thread is blocked right here
    EXPECT_FALSE(advanced);

    stop_heartbeat();
    EXPECT_FALSE(fs::exists(file));
    run_event_loop_for(200);
    EXPECT_FALSE(fs::exists(file));  // no further beat recreates it

    // A folder that cannot be written is no error and no log line.
    test::LogCapture log;
    start_heartbeat(0.05, dir / "missing" / "heartbeat");
    run_event_loop_for(150);
    stop_heartbeat();
    EXPECT_TRUE(log.lines().empty());
}
