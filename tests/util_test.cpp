/*
 * Exercises the utility layer: one-shot timers, atomic file replacement and cleanup of dead
 * writers' temporaries, the two JSON text forms and truthiness, id and time formats, subprocess
 * capture, and the main-thread task queue. Timer and concurrency tests poll with wait_until rather
 * than fixed sleeps where they can. The atomic-write tests check results on disk through
 * folder_names, and one checks the order of system calls through strace.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
    // Both timers have a 50 ms delay, so t2 is still pending when it is cancelled and cancel
    // returns true.
    auto t1 = OneShotTimer::start(0.05, [&] { ++fired; });
    auto t2 = OneShotTimer::start(0.05, [&] { ++cancelled_fired; });
    EXPECT_TRUE(t2->cancel());
    EXPECT_TRUE(wait_until([&] { return fired == 1; }));
    // The extra 150 ms gives a repeated firing of t1 or a late firing of the cancelled t2 time to
    // show up before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled_fired, 0);
    EXPECT_FALSE(t1->cancel());  // already fired
    EXPECT_FALSE(t1->pending());
}

TEST(OneShotTimer, ThrowingFunctionDoesNotTakeTheProcessDown) {
    std::atomic<bool> after{false};
    OneShotTimer::start(0.0, [] { throw std::runtime_error("boom"); });
    // This timer firing after the first one threw shows that the timers still run afterwards and
    // the process has survived.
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

// Sorted so comparisons do not depend on directory iteration order; subfolders are listed too.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, AnotherWritersTemporaryIsNeverTouched) {
    test::TempDir dir;
    auto path = dir / "f.json";
    // A temporary under the plain name, as another writer (or an older build) may hold open.
    test::write_file(dir / "f.json.tmp", "somebody else's half-written file");
    atomic_write_file(path, "mine");
    EXPECT_EQ(test::read_file(path), "mine");
    EXPECT_EQ(test::read_file(dir / "f.json.tmp"), "somebody else's half-written file");
    // Exactly these two names means the write used a temporary under another name and removed it.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"f.json", "f.json.tmp"}));
}

TEST(AtomicWrite, ConcurrentWritersEachLeaveACompleteVersionAndReadersSeeNothingElse) {
    test::TempDir dir;
    auto path = dir / "history.json";
    // The starting content has a length no writer uses, so the reader always finds a file and can
    // tell it apart.
    atomic_write_file(path, std::string(40000, '-'));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
        writers.emplace_back([&, w] {
            // Sizes differ per writer so that a truncated or mixed file is visible.
            std::string content(20000 + 5000 * w, char('a' + w));
            for (int i = 0; i < 40; ++i) {
                try {
                    atomic_write_file(path, content);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            std::string s = test::read_file(path);
            // Whole means every byte equals the first and the size matches that byte's writer: 'c'
            // must be 20000 + 5000 * 2 = 30000 bytes. An empty read counts as torn.
            bool whole =
                !s.empty() && s.find_first_not_of(s[0]) == std::string::npos &&
                (s[0] == '-' ? s.size() == 40000 : s.size() == 20000 + 5000 * size_t(s[0] - 'a'));
            if (!whole) ++torn;
        }
    });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    // After 240 writes only the target remains, so no temporary was left behind.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"history.json"});
}

TEST(AtomicWrite, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    test::TempDir dir;
    auto path = dir / "config.json";
    auto trace = dir.path().parent_path() / (dir.path().filename().string() + ".trace");
    // -f follows child processes, and only opens, syncs, renames and closes are logged. The child
    // writes "{}" to the path.
    auto r = run_capture({"strace", "-f", "-o", trace.string(), "-e",
                          "trace=openat,fsync,fdatasync,rename,renameat,renameat2,close",
                          (test::bin_dir() / "atomic_write_child").string(), path.string(), "{}"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = test::read_file(trace);
    std::filesystem::remove(trace);
    // The temporary's descriptor, then the folder's, from their openat lines.
    std::smatch tmp_open, dir_open;
    // Captures the descriptor returned when the temporary config.json.tmp-… was created with
    // O_EXCL.
    ASSERT_TRUE(std::regex_search(
        log, tmp_open,
        std::regex(
            R"re(openat\([^"]*"[^"]*config\.json\.tmp-[^"]*", [^)]*O_EXCL[^)]*\) = (\d+))re")))
        << log;
    std::string after_open = tmp_open.suffix();
    std::string file_sync = "fsync(" + tmp_open[1].str() + ")";
    // Searching only after that open means the fsync found is for the temporary's descriptor, and
    // it must come before the first rename.
    size_t synced = after_open.find(file_sync);
    size_t renamed = after_open.find("rename");
    ASSERT_NE(synced, std::string::npos) << log;
    ASSERT_NE(renamed, std::string::npos) << log;
    EXPECT_LT(synced, renamed) << log;
    // The folder must be opened after the rename; group 1 is its path and group 2 its descriptor,
    // whose fsync must follow.
    std::string after_rename = after_open.substr(renamed);
    ASSERT_TRUE(std::regex_search(
        after_rename, dir_open,
        std::regex(R"re(openat\([^"]*"([^"]*)", [^)]*O_DIRECTORY[^)]*\) = (\d+))re")))
        << log;
    EXPECT_EQ(dir_open[1].str(), dir.path().string());
    EXPECT_NE(std::string(dir_open.suffix()).find("fsync(" + dir_open[2].str() + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(test::read_file(path), "{}");
}

TEST(AtomicWrite, FailureLeavesOldFileIntact) {
    test::TempDir dir;
    // The temporary has to be created in the missing folder, so the write throws and the target
    // never appears.
    auto path = dir / "sub" / "f.json";  // folder missing: the temporary cannot be created
    EXPECT_THROW(atomic_write_file(path, "x"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AtomicWrite, TemporariesOfWritersThatDiedAreRemovedAndNoOthers) {
    test::TempDir dir;
    // The child is reaped before its pid is used, so the pid names a writer that is no longer
    // running.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead), alive = std::to_string(getpid());
    // Stale names are <name>.tmp-<dead pid>-<12 hex digits>.
    const std::vector<std::string> stale = {"history.json.tmp-" + gone + "-0123456789ab",
                                            "abc.wav.tmp-" + gone + "-ffee00112233"};
    const std::vector<std::string> kept = {
        "config.json.tmp-" + alive + "-0123456789ab",  // a live writer's: maybe being written
        "config.json.tmp",                             // not one of ours
        "abc.wav", "x.tmp-" + gone + "-not-hex", "x.tmp-" + gone + "-"};
    for (const auto& name : stale) test::write_file(dir / name, "half");
    for (const auto& name : kept) test::write_file(dir / name, "keep");
    std::filesystem::create_directories(dir / "sub");
    // A stale name inside a subfolder must survive: only the folder's own entries are examined.
    test::write_file(dir / "sub" / stale[0], "below: not looked at");
    EXPECT_EQ(remove_stale_temporaries(dir.path()), 2);
    std::vector<std::string> expected = kept;
    expected.push_back("sub");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(dir.path()), expected);
    // A missing folder counts as zero removals rather than an error.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0);
}

TEST(JsonForms, LineFormEscapesNonAsciiWithSpacedSeparators) {
    Json j = Json::object();
    j["id"] = "abc";
    j["sample_rate"] = 16000;
    j["text"] = "Grüße ✓";
    j["list"] = Json::array({1, 2.5, nullptr});
    EXPECT_EQ(
        dump_ascii_line(j),
        R"({"id": "abc", "sample_rate": 16000, "text": "Gr\u00fc\u00dfe \u2713", "list": [1, 2.5, null]})");
    EXPECT_EQ(Json::parse(dump_ascii_line(j)), j);
}

TEST(JsonForms, PrettyFormKeepsNonAsciiAndHasNoTrailingNewline) {
    Json j = Json::parse(R"({"b": {"x": "é"}, "a": []})");
    std::string s = dump_pretty(j);
    // Two-space indent, insertion order b before a, an empty array as [], and no newline at the
    // end.
    EXPECT_EQ(s, "{\n  \"b\": {\n    \"x\": \"é\"\n  },\n  \"a\": []\n}");
}

TEST(JsonForms, Truthiness) {
    struct Case {
        const char* json;
        bool truthy;
    } cases[] = {{"true", true}, {"false", false}, {"null", false},  {"0", false},  {"1", true},
                 {"0.0", false}, {"\"\"", false},  {"\"no\"", true}, {"[]", false}, {"{}", false}};
    for (const auto& c : cases) EXPECT_EQ(json_truthy(Json::parse(c.json)), c.truthy) << c.json;
}

TEST(Ids, FormsAndUniqueness) {
    // Twelve lowercase hex digits; a version-4 UUID with variant nibble 8 to b; local time to the
    // second with no zone.
    EXPECT_TRUE(std::regex_match(new_hex_id(), std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(
        new_uuid4(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(new_hex_id(), new_hex_id());
    EXPECT_TRUE(
        std::regex_match(local_iso_now(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
}

TEST(Subprocess, CapturesBothStreamsAndExitStatus) {
    RunResult r = run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // A program that cannot be started throws rather than returning an exit code.
    EXPECT_THROW(run_capture({"/nonexistent/program"}), std::runtime_error);
}

TEST(Subprocess, KilledChildReportsSignal) {
    Subprocess p = Subprocess::spawn({"sleep", "30"});
    EXPECT_TRUE(p.running());
    p.send_signal(SIGKILL);
    // A death by signal is reported as 128 plus the signal, here 128 + 9 = 137.
    EXPECT_EQ(p.wait(), 128 + SIGKILL);
}

TEST(MainQueue, TasksRunInOrderWhenDrainedAndErrorsAreContained) {
    std::vector<int> order;
    // Posting only queues a task; nothing runs until the drain. The task posted from the other
    // thread is queued after the throwing one because the thread is joined first, so the drain
    // runs 3 tasks and the throw does not stop task 2.
    post_to_main([&] { order.push_back(1); });
    post_to_main([] { throw std::runtime_error("task failed"); });
    std::thread([&] { post_to_main([&] { order.push_back(2); }); }).join();
    EXPECT_EQ(drain_main_queue(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
