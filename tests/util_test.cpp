#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/test_support.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/main_queue.h"
#include "util/one_shot_timer.h"
#include "util/subprocess.h"

using namespace quillora;
using quillora::test::wait_until;

TEST(OneShotTimer, FiresOnceAfterDelayAndCancelledNeverFires) {
    std::atomic<int> fired{0}, cancelled_fired{0};
    auto t1 = OneShotTimer::start(0.05, [&] { ++fired; });
    auto t2 = OneShotTimer::start(0.05, [&] { ++cancelled_fired; });
    EXPECT_TRUE(t2->cancel());
    EXPECT_TRUE(wait_until([&] { return fired == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled_fired, 0);
    EXPECT_FALSE(t1->cancel());  // already fired
    EXPECT_FALSE(t1->pending());
}

TEST(OneShotTimer, ThrowingFunctionDoesNotTakeTheProcessDown) {
    std::atomic<bool> after{false};
    OneShotTimer::start(0.0, [] { throw std::runtime_error("boom"); });
    OneShotTimer::start(0.02, [&] { after = true; });
    EXPECT_TRUE(wait_until([&] { return after.load(); }));
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
    test::TempDir dir;
    auto path = dir / "f.json";
    atomic_write_file(path, "old content that is longer");
    atomic_write_file(path, "new");
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "f.json.tmp"));
}

TEST(AtomicWrite, FailureLeavesOldFileIntact) {
    test::TempDir dir;
    auto path = dir / "sub" / "f.json";  // folder missing: the temporary cannot be created
    EXPECT_THROW(atomic_write_file(path, "x"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(JsonForms, LineFormEscapesNonAsciiWithSpacedSeparators) {
    Json j = Json::object();
    j["id"] = "abc";
    j["sample_rate"] = 16000;
    j["text"] = "Grüße ✓";
    j["list"] = Json::array({1, 2.5, nullptr});
    EXPECT_EQ(dump_ascii_line(j),
              R"({"id": "abc", "sample_rate": 16000, "text": "Gr\u00fc\u00dfe \u2713", "list": [1, 2.5, null]})");
    EXPECT_EQ(Json::parse(dump_ascii_line(j)), j);
}

TEST(JsonForms, PrettyFormKeepsNonAsciiAndHasNoTrailingNewline) {
    Json j = Json::parse(R"({"b": {"x": "é"}, "a": []})");
    std::string s = dump_pretty(j);
    EXPECT_EQ(s, "{\n  \"b\": {\n    \"x\": \"é\"\n  },\n  \"a\": []\n}");
}

TEST(JsonForms, Truthiness) {
    struct Case {
        const char* json;
        bool truthy;
    } cases[] = {{"true", true}, {"false", false}, {"null", false}, {"0", false},
                 {"1", true},    {"0.0", false},   {"\"\"", false}, {"\"no\"", true},
                 {"[]", false},  {"{}", false}};
    for (const auto& c : cases) EXPECT_EQ(json_truthy(Json::parse(c.json)), c.truthy) << c.json;
}

TEST(Ids, FormsAndUniqueness) {
    EXPECT_TRUE(std::regex_match(new_hex_id(), std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(
        new_uuid4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(new_hex_id(), new_hex_id());
    EXPECT_TRUE(std::regex_match(local_iso_now(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
}

TEST(Subprocess, CapturesBothStreamsAndExitStatus) {
    RunResult r = run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_THROW(run_capture({"/nonexistent/program"}), std::runtime_error);
}

TEST(Subprocess, KilledChildReportsSignal) {
    Subprocess p = Subprocess::spawn({"sleep", "30"});
    EXPECT_TRUE(p.running());
    p.send_signal(SIGKILL);
    EXPECT_EQ(p.wait(), 128 + SIGKILL);
}

TEST(MainQueue, TasksRunInOrderWhenDrainedAndErrorsAreContained) {
    std::vector<int> order;
    post_to_main([&] { order.push_back(1); });
    post_to_main([] { throw std::runtime_error("task failed"); });
    std::thread([&] { post_to_main([&] { order.push_back(2); }); }).join();
    EXPECT_EQ(drain_main_queue(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
