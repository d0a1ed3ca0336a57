// TranscriptionService against the scriptable fake worker: the exchange itself, the failures a
// real engine cannot produce on demand (deaths, silences, late replies, load failures), swaps
// and the idle unload, each with shortened delays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "fake_rig.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::wait_until;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;
// Elapsed seconds on the steady clock, so the timing bounds below are not upset by wall-clock
// changes.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// As the expectations show, the fake worker echoes what it received (sample count, model,
// language, prompt), and language values such as "fail", "die" or "delay=N" script what it does.
class TranscriptionServiceTest : public test::FakeWorkerTest {};

TEST_F(TranscriptionServiceTest, TranscribesThroughAPrivateRawFile) {
    LogCapture log;
    TranscriptionService service("base", fake(), test::fast_timings());

    // An empty buffer returns "" before any worker is started, so the service is still not ready
    // afterwards.
    EXPECT_EQ(service.transcribe({}), "");
    EXPECT_TRUE(worker_pids().empty()) << "an empty buffer must not start a worker";
    EXPECT_FALSE(service.ready());

    std::string text = service.transcribe(std::vector<float>(16000, 0.1f), "en", "Dr. Okafor");
    // Trimmed, the samples intact, the file exclusive to us and named as the worker expects.
    EXPECT_EQ(text, "n=16000 mode=600 name=ok model=base lang=en prompt=Dr. Okafor");
    // With neither language nor prompt given, both fields reach the worker empty.
    EXPECT_EQ(service.transcribe({0.5f}), "n=1 mode=600 name=ok model=base lang= prompt=");
    EXPECT_TRUE(service.ready());
    EXPECT_EQ(service.current_loaded_name(), "base");
    EXPECT_EQ(service.device(), "cpu-int8");
    // The later commands reused the first worker rather than starting another.
    EXPECT_EQ(worker_pids().size(), 1u) << "one worker serves every command";

    // A failure reply gives "" and the raw file is gone either way.
    EXPECT_EQ(service.transcribe({0.1f, 0.2f}, "fail"), "");
    EXPECT_TRUE(leftover_audio().empty());
    EXPECT_TRUE(log.contains("[transcribe] starting worker for \"base\"…"));
    EXPECT_TRUE(log.contains("[transcribe] worker ready — \"base\" on cpu-int8"));
    EXPECT_TRUE(log.contains("[transcribe] failed: engine exploded"));
}

// Every case here gives "" as text; only failure tells them apart: "nothing heard" is an empty
// transcript with no failure, the rest carry a reason for the user, checked by fragment. The
// messages show base under its display name "Sparrow".
TEST_F(TranscriptionServiceTest, OutcomeTellsAFailureFromAnEmptyTranscript) {
    struct Case {
        const char* name;
        WorkerLaunch launch;
        std::string language;
        std::optional<std::string> failure;  // a fragment of it; nothing for a clean outcome
    };
    const Case cases[] = {
        {"nothing heard", fake({"FAKE_EMPTY_BELOW=100"}), "en", std::nullopt},
        {"worker died", fake(), "die", "the speech engine stopped unexpectedly"},
        {"engine error", fake(), "fail", "the speech engine failed (engine exploded)"},
        {"model failed to load", fake({"FAKE_FAIL_MODELS=base"}), "en",
         "the speech model \"Sparrow\" could not be loaded (cannot load base)"},
        {"worker ended while loading", fake({"FAKE_CRASH_ON_LOAD=1"}), "en",
         "the speech engine stopped while loading the model"},
        {"worker cannot be started", WorkerLaunch{(dir() / "missing-worker").string(), {}}, "en",
         "the speech engine could not be started"},
    };
    // A fresh service per case keeps a dead or unloaded worker from one case out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionService service("base", c.launch, test::fast_timings());
        TranscribeOutcome outcome = service.transcribe_outcome({0.1f, 0.2f}, c.language);
        EXPECT_EQ(outcome.text, "");
        // Whether a failure is present must match; value_or prints any unexpected failure text.
        EXPECT_EQ(outcome.failure.has_value(), c.failure.has_value())
            << outcome.failure.value_or("");
        if (c.failure && outcome.failure) {
            EXPECT_THAT(*outcome.failure, HasSubstr(*c.failure));
        }
    }
}

// A worker that has to fetch its model first: each progress line of its standard error reaches
// the observer, the log keeps a line per tenth, and the wait for readiness lasts as long as the
// download makes progress (here 2.5 s against a 1 s load timeout), so the dictation is not lost.
TEST_F(TranscriptionServiceTest, AWorkerFetchingItsModelReportsProgressAndIsWaitedFor) {
    using Stage = ModelDownloadReport::Stage;
    struct Case {
        const char* name;
        std::vector<std::string> env;
        Stage last;
        const char* error;
    } cases[] = {
        {"fetched and loaded", {"FAKE_DOWNLOAD_MS=2500"}, Stage::done, ""},
        {"fetched, load failed",
         {"FAKE_DOWNLOAD_MS=500", "FAKE_FAIL_MODELS=base"},
         Stage::failed,
         "the speech model \"Sparrow\" could not be loaded (cannot load base)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto timings = test::fast_timings();
        // A load timeout of 1 s against a 2.5 s download: the first case can only succeed if the
        // wait is extended while progress lines arrive.
        timings.load_timeout_sec = 1;
        TranscriptionService service("base", fake(c.env), timings);
        std::mutex mutex;
        std::vector<ModelDownloadReport> reports;
        service.set_download_observer([&](const ModelDownloadReport& r) {
            std::lock_guard lock(mutex);
            reports.push_back(r);
        });
        TranscribeOutcome outcome = service.transcribe_outcome({0.1f}, "en");
        EXPECT_EQ(outcome.failure.has_value(), c.last == Stage::failed);
        // Reports can still land after the outcome has returned, so the test waits for the final,
        // non-progress report.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return !reports.empty() && reports.back().stage != Stage::progress;
        }));
        std::lock_guard lock(mutex);
        // 102 reports: one progress report for each percent from 0 to 100, then the single done or
        // failed report.
        ASSERT_EQ(reports.size(), 102u);
        for (int percent = 0; percent <= 100; ++percent) {
            EXPECT_EQ(reports[percent].stage, Stage::progress);
            EXPECT_EQ(reports[percent].progress.percent, percent);
        }
        // Each progress report carries the model, the file being fetched and its size.
        EXPECT_EQ(reports[42].model, "base");
        EXPECT_EQ(reports[42].progress.file, "model.bin");
        EXPECT_DOUBLE_EQ(reports[42].progress.total_mb, 145.2);
        EXPECT_EQ(reports.back().stage, c.last);
        EXPECT_EQ(reports.back().error, c.error);
        const auto lines = log.lines();
        // Eleven log lines, at 0, 10, … 100 percent, although 101 progress reports arrived.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("downloading model.bin") != std::string::npos;
                                }),
                  11);
        EXPECT_TRUE(log.contains("[worker] fetching base"));
    }
}

// plain_load_failure turns the worker's raw load error into the user's words: an unreachable
// server and switched-off downloads each get their own sentence, an unknown name reports the
// chosen setting ("base"), and anything else is quoted in parentheses after the display name.
TEST(PlainLoadFailure, NamesTheCauseInTheUsersWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"cannot reach https://huggingface.co/api/models/Systran/faster-whisper-base/revision/"
         "main: Couldn't resolve host name",
         "the speech model \"Sparrow\" is not downloaded yet, and downloading it failed because "
         "the download server cannot be reached (no network connection?)"},
        {"Systran/faster-whisper-base is not in the models folder and downloads are switched off "
         "(HF_HUB_OFFLINE)",
         "the speech model \"Sparrow\" is not downloaded yet, and downloads are switched off"},
        {"unknown model name \"huge\"",
         "the model \"base\" chosen in the settings is not one Quillora knows"},
        {"model.bin is truncated",
         "the speech model \"Sparrow\" could not be loaded (model.bin is "
         "truncated)"},
    };
    for (const auto& [error, plain] : cases) EXPECT_EQ(plain_load_failure("base", error), plain);
}

// Four callers at once, each delayed 100 ms by the fake; each reply must carry its own sample
// count, so a reply handed to the wrong caller would show up as a mismatched n.
TEST_F(TranscriptionServiceTest, ConcurrentCallersEachGetTheirOwnTranscript) {
    TranscriptionService service("base", fake(), test::fast_timings());
    std::vector<std::future<std::string>> results;
    for (int n : {100, 200, 300, 400})
        results.push_back(std::async(std::launch::async, [&service, n] {
            return service.transcribe(std::vector<float>(n, 0.1f), "delay=100");
        }));
    for (int i = 0; i < 4; ++i)
        EXPECT_THAT(results[i].get(), HasSubstr("n=" + std::to_string(100 * (i + 1)) + " "));
}

TEST_F(TranscriptionServiceTest, KilledWorkerGivesEmptyAtOnceAndTheNextCallRespawns) {
    TranscriptionService service("base", fake(), test::fast_timings());
    ASSERT_NE(service.transcribe({0.1f}), "");
    pid_t first = worker_pids().at(0);

    // A 30-second scripted delay keeps the command in flight, so only the kill can end it.
    auto pending = std::async(std::launch::async, [&] {
        return service.transcribe(std::vector<float>(1600, 0.1f), "delay=30000");
    });
    std::this_thread::sleep_for(300ms);  // let the command reach the worker
    auto killed_at = Clock::now();
    ::kill(first, SIGKILL);
    EXPECT_EQ(pending.get(), "");
    // The caller is answered within 2.5 s of the kill, not at the end of any timeout.
    EXPECT_LT(seconds_since(killed_at), 2.5);
    EXPECT_TRUE(leftover_audio().empty()) << "the failed command's raw file is deleted";

    EXPECT_THAT(service.transcribe({0.1f, 0.1f}), HasSubstr("n=2 "));
    // Two workers have been started in all: the killed one and its replacement.
    EXPECT_EQ(worker_pids().size(), 2u);
}

TEST_F(TranscriptionServiceTest, LateReplyIsNeverTakenForTheNextCommand) {
    LogCapture log;
    auto timings = test::fast_timings();
    // A minimum wait of 1 s lets the command delayed by 2.5 s give up while its reply is still
    // due.
    timings.transcribe_min_wait_sec = 1;
    TranscriptionService service("base", fake(), timings);
    ASSERT_NE(service.transcribe({0.1f}), "");

    // The first reply comes 1.5 s after its command gave up, while the second one waits
    // (2.5 s of audio: up to 10 s).
    EXPECT_EQ(service.transcribe(std::vector<float>(111, 0.1f), "delay=2500"), "");
    EXPECT_TRUE(log.contains("[transcribe] worker response timeout (transcribe)"));
    // The late reply for 111 samples arrives while this command waits; only a reply with n=40000
    // may count as its answer, and the next command again gets its own.
    EXPECT_THAT(service.transcribe(std::vector<float>(40000, 0.1f)), HasSubstr("n=40000 "));
    EXPECT_THAT(service.transcribe(std::vector<float>(333, 0.1f)), HasSubstr("n=333 "));
}

TEST_F(TranscriptionServiceTest, LoadFailures) {
    {  // An announced load failure wakes the waiters at once, not after the load timeout.
        LogCapture log;
        TranscriptionService service("base", fake({"FAKE_FAIL_MODELS=base"}), test::fast_timings());
        auto start = Clock::now();
        try {
            service.transcribe_path((dir() / "any.wav").string());
            ADD_FAILURE() << "expected a failure";
        } catch (const TranscriptionError& e) {
            EXPECT_STREQ(e.what(), "Model failed to load");
        }
        EXPECT_EQ(service.transcribe({0.1f}), "");
        EXPECT_LT(seconds_since(start), 15.0);
        EXPECT_TRUE(log.contains("[transcribe] worker load failed: cannot load base"));
        // A failed load leaves the service not ready and with no loaded model name.
        EXPECT_FALSE(service.ready());
        EXPECT_EQ(service.current_loaded_name(), std::nullopt);
    }
    {  // A worker that dies while loading, without a word, fails the wait at once.
        auto timings = test::fast_timings();
        // With a 60-second load timeout, finishing within 30 s shows that the worker's exit, not
        // the timeout, ended both waits.
        timings.load_timeout_sec = 60;
        TranscriptionService service("base", fake({"FAKE_CRASH_ON_LOAD=1"}), timings);
        auto start = Clock::now();
        EXPECT_EQ(service.transcribe({0.1f}), "");
        try {
            service.transcribe_path((dir() / "talk.wav").string());
            ADD_FAILURE() << "expected a failure";
        } catch (const TranscriptionError& e) {
            EXPECT_STREQ(e.what(), "Model failed to load");
        }
        EXPECT_LT(seconds_since(start), 30);
    }
    {  // One that neither announces nor ends is waited for until the wait runs out.
        LogCapture log;
        auto timings = test::fast_timings();
        // A 1.5 s load timeout against a 20 s ready delay; the 1.4 s lower bound leaves slack for
        // timer granularity.
        timings.load_timeout_sec = 1.5;
        TranscriptionService service("base", fake({"FAKE_READY_DELAY_MS=20000"}), timings);
        auto start = Clock::now();
        EXPECT_EQ(service.transcribe({0.1f}), "");
        EXPECT_GE(seconds_since(start), 1.4);
        EXPECT_TRUE(log.contains("[transcribe] worker never became ready"));
    }
    {  // A program that cannot be started: an empty transcript (the outcome says why), and a
       // swap that reports it.
        TranscriptionService service("base", {(dir() / "no-such-worker").string(), {}},
                                     test::fast_timings());
        EXPECT_EQ(service.transcribe({0.1f}), "");
        std::promise<std::string> outcome;
        // The callback first hears "loading"; only the final status goes to the promise, which can
        // be set just once.
        service.swap_model_async("small", [&](const std::string& s) {
            if (s != "loading") outcome.set_value(s);
        });
        EXPECT_THAT(outcome.get_future().get(), HasSubstr("error: cannot start"));
    }
}

TEST_F(TranscriptionServiceTest, TranscribePathOutcomes) {
    // The fake takes a file's content as its speech, so talk.m4a transcribes to its own text with
    // the model name appended.
    test::write_file(dir() / "talk.m4a", "hello there");
    test::write_file(dir() / "broken.mp4", "CORRUPT bytes");
    struct Case {
        std::string file, language, text, error;
        double duration;
    } cases[] = {
        {"talk.m4a", "", "hello there [base]", "", 0.011},
        {"broken.mp4", "", "", "Invalid data found when processing input", 0},
        {"talk.m4a", "fail", "", "engine exploded", 0},
        {"talk.m4a", "fail-silent", "", "Transcription failed", 0},
        {"talk.m4a", "die", "", "Transcription worker died", 0},
        {"gone.wav", "", "", "No such file or directory", 0},
        {"talk.m4a", "", "hello there [base]", "", 0.011},  // a new worker after the death
    };
    TranscriptionService service("base", fake(), test::fast_timings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.language);
        std::optional<std::string> language;
        // An empty language in the table means no language is passed.
        if (!c.language.empty()) language = c.language;
        try {
            auto [text, duration] = service.transcribe_path((dir() / c.file).string(), language);
            // Getting here means no exception was thrown, which is right only for cases that
            // expect no error.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(text, c.text);
            EXPECT_DOUBLE_EQ(duration, c.duration);
        } catch (const TranscriptionError& e) {
            // Failures arrive as TranscriptionError, whose text is the worker's error or a fixed
            // message such as "Transcription worker died".
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// Collects the progress of one swap and the thread each report came from.
struct SwapProgress {
    // Guards texts and threads, since reports may come from a thread of the service.
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
    // Set on the first report other than "loading"; a second such report would throw, so one
    // instance follows one swap only.
    std::promise<void> done;

    // The callback captures this, so the SwapProgress must outlive the swap it follows.
    TranscriptionService::Progress callback() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(text);
            threads.push_back(std::this_thread::get_id());
            if (text != "loading") done.set_value();
        };
    }
    std::vector<std::string> wait() {
        // Waits at most 30 s and records a failure rather than hanging.
        EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

// The fake refuses base and medium as damaged. The first use fails with advice to download again,
// while model_damage keeps the bare reason; the cold swap to small then starts a worker that loads
// it.
TEST_F(TranscriptionServiceTest, AModelRefusedAsDamagedIsRememberedWithItsReason) {
    TranscriptionService service("base", fake({"FAKE_DAMAGED_MODELS=base,medium"}),
                                 test::fast_timings());
    const TranscribeOutcome outcome = service.transcribe_outcome({0.1f});
    EXPECT_EQ(outcome.failure,
              "the speech model \"Sparrow\" is damaged (model file base/model.bin is truncated); "
              "download it again with the model selector in Settings, General");
    EXPECT_EQ(service.model_damage("base"), "model file base/model.bin is truncated");

    // A swap refused the same way, in a running worker; a model that loads is never damaged.
    SwapProgress cold, hot;
    service.swap_model_async("small", cold.callback());
    EXPECT_EQ(cold.wait(), (std::vector<std::string>{"loading", "ready"}));
    // medium is refused inside the running worker and remembered the same way.
    service.swap_model_async("medium", hot.callback());
    EXPECT_EQ(hot.wait().back(), "error: model file medium/model.bin is truncated");
    EXPECT_EQ(service.model_damage("medium"), "model file medium/model.bin is truncated");
    EXPECT_EQ(service.model_damage("small"), std::nullopt);
}

TEST_F(TranscriptionServiceTest, SwapsModels) {
    using V = std::vector<std::string>;
    LogCapture log;
    // A 1 s swap delay keeps the medium swap running when the tiny request arrives.
    TranscriptionService service(
        "base", fake({"FAKE_FAIL_MODELS=broken", "FAKE_SWAP_DELAY_MS=1000"}), test::fast_timings());

    // No worker yet: the swap starts one with the new name.
    SwapProgress cold;
    service.swap_model_async("small", cold.callback());
    EXPECT_EQ(cold.wait(), (V{"loading", "ready"}));
    EXPECT_EQ(service.current_loaded_name(), "small");
    EXPECT_TRUE(log.contains("[transcribe] swapped → \"small\""));

    // Already loaded: answered at once, on the calling thread.
    SwapProgress same;
    service.swap_model_async("small", same.callback());
    EXPECT_EQ(same.wait(), V{"ready"});
    EXPECT_EQ(same.threads.at(0), std::this_thread::get_id());

    // A swap inside the running worker, and a second request while it runs.
    SwapProgress hot, second;
    service.swap_model_async("medium", hot.callback());
    service.swap_model_async("tiny", second.callback());
    // The second request is refused at once, before the first swap finishes, which is why it is
    // waited for first.
    EXPECT_EQ(second.wait(), V{"error: swap already in progress"});
    EXPECT_EQ(hot.wait(), (V{"loading", "ready"}));
    EXPECT_EQ(service.current_loaded_name(), "medium");
    EXPECT_THAT(service.transcribe({0.1f}), HasSubstr("model=medium"));

    // A name the worker cannot load: the old model keeps answering, model_name keeps the new.
    SwapProgress bad;
    service.swap_model_async("broken", bad.callback());
    EXPECT_EQ(bad.wait(), (V{"loading", "error: cannot load broken"}));
    // model_name takes the requested name even when its load fails, while current_loaded_name
    // keeps the model that answers.
    EXPECT_EQ(service.model_name(), "broken");
    EXPECT_EQ(service.current_loaded_name(), "medium");
    EXPECT_THAT(service.transcribe({0.1f}), HasSubstr("model=medium"));
    // Asked again, it is loaded again, never answered "ready" while the old model serves.
    SwapProgress again;
    service.swap_model_async("broken", again.callback());
    EXPECT_EQ(again.wait(), (V{"loading", "error: cannot load broken"}));
    // Failed swaps happen inside the one worker; none was restarted.
    EXPECT_EQ(worker_pids().size(), 1u);
}

TEST_F(TranscriptionServiceTest, IdleUnloadWaitsForTheCommandInFlight) {
    LogCapture log;
    auto timings = test::fast_timings();
    timings.idle_unload_sec = 2.0;
    TranscriptionService service("base", fake(), timings);
    ASSERT_NE(service.transcribe({0.1f}), "");

    // Armed while a command runs (a dictation ending during a recovery transcription), the
    // timer fires mid-command: it must re-arm, not stop the worker under it.
    auto busy = std::async(std::launch::async, [&] {
        return service.transcribe(std::vector<float>(7, 0.1f), "delay=1500");
    });
    // The delayed command ends about 1.5 s in, while the 0.3 s unload scheduled at about 0.3 s
    // fires near 0.6 s, mid-command.
    std::this_thread::sleep_for(300ms);
    service.schedule_idle_unload(0.3);
    EXPECT_THAT(busy.get(), HasSubstr("n=7 "));
    // Right after the command the model is still loaded; the stop comes only on a later firing.
    EXPECT_EQ(service.current_loaded_name(), "base");
    EXPECT_TRUE(wait_until(
        [&] {
            return log.contains("[transcribe] worker stopped — standby (respawns on next hotkey)");
        },
        15s));
    EXPECT_EQ(service.current_loaded_name(), std::nullopt);

    // A recording start cancels a pending unload.
    service.ensure_loading();
    ASSERT_TRUE(wait_until([&] { return service.ready(); }, 15s));
    service.schedule_idle_unload(0.2);
    service.ensure_loading();
    // 800 ms is well past the 0.2 s unload, so a still-ready service shows the second
    // ensure_loading cancelled it.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(service.ready());
    // Two workers in all: the one stopped by the idle unload and the new one.
    EXPECT_EQ(worker_pids().size(), 2u);
}

TEST_F(TranscriptionServiceTest, UnloadStopsAStubbornWorkerAndStandbyIsQuiet) {
    LogCapture log;
    // The fake ignores the quit request, yet unload must still end the worker within the 5 s bound
    // below.
    TranscriptionService service("base", fake({"FAKE_IGNORE_QUIT=1"}), test::fast_timings());
    // Unloading with no worker running logs nothing.
    service.unload();
    EXPECT_FALSE(log.contains("worker stopped")) << "nothing to stop in standby";

    ASSERT_NE(service.transcribe({0.1f}), "");
    auto start = Clock::now();
    service.unload();
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_FALSE(service.ready());
    EXPECT_TRUE(log.contains("[transcribe] worker stopped — standby (respawns on next hotkey)"));
    // The next use starts a new worker.
    EXPECT_THAT(service.transcribe({0.1f}), HasSubstr("n=1 "));
    // A second worker had to be started, the first having been stopped.
    EXPECT_EQ(worker_pids().size(), 2u);
}

TEST_F(TranscriptionServiceTest, TwoServicesRunTwoWorkersSideBySide) {
    TranscriptionService dictation("base", fake(), test::fast_timings());
    TranscriptionService files("small", fake(), test::fast_timings());
    test::write_file(dir() / "a.wav", "file words");
    // Both commands carry a 500 ms delay and run at once, each on its own service's worker; the
    // file result is the file's text tagged with the files service's model.
    auto a = std::async(std::launch::async, [&] {
        return dictation.transcribe({0.1f, 0.2f, 0.3f}, "delay=500");
    });
    auto b = std::async(std::launch::async, [&] {
        return files.transcribe_path((dir() / "a.wav").string(), "delay=500");
    });
    EXPECT_THAT(a.get(), HasSubstr("n=3 mode=600 name=ok model=base"));
    EXPECT_EQ(b.get().first, "file words [small]");
    EXPECT_EQ(worker_pids().size(), 2u);
    // Unloading one service stops only its worker; the other keeps its model loaded.
    files.unload();
    EXPECT_EQ(dictation.current_loaded_name(), "base");
    EXPECT_EQ(files.current_loaded_name(), std::nullopt);
}

}  // namespace
}  // namespace quillora
