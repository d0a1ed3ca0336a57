// Crash recovery against the fake worker and the fake platform: which leftovers reach history,
// which transcript ends on the clipboard, what the notification says, that a leftover is
// deleted after one attempt unless the worker failed on it, and what happens when it keeps
// failing.
#include "recovery/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "audio/pending_store.h"
#include "fake_rig.h"
#include "platform/fake/fake_platform.h"
#include "storage/config.h"
#include "storage/history.h"
#include "storage/paths.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// One leftover recording: its id, its sample count, its "started" text and its sample rate, which
// is 16000 unless given.
struct Leftover {
    std::string id;
    size_t samples;
    std::string started;
    int rate = 16000;
};

// Writes a leftover as a killed run leaves it, old enough to count as settled.
void write_leftover(const Leftover& l) {
    // The audio is raw float32 samples, all 0.1, and the JSON sidecar holds the rate and the start
    // time.
    fs::create_directories(pending_dir());
    std::vector<float> audio(l.samples, 0.1f);
    auto pcm = pending_dir() / (l.id + ".pcm");
    test::write_file(pcm, std::string(reinterpret_cast<const char*>(audio.data()),
                                      audio.size() * sizeof(float)));
    test::write_file(
        pending_dir() / (l.id + ".json"),
        "{\"sample_rate\": " + std::to_string(l.rate) + ", \"started\": \"" + l.started + "\"}");
    // The backdating comes after both writes, since writing a file sets its time to now.
    fs::last_write_time(pcm, fs::file_time_type::clock::now() - 30s);
}

// Each test installs a fresh FakePlatform and puts the previous one back afterwards, so clipboard
// text and notifications never carry over between tests.
class RecoveryTest : public test::FakeWorkerTest {
  protected:
    void SetUp() override {
        FakeWorkerTest::SetUp();
        platform_ = std::make_shared<FakePlatform>();
        previous_ = install_platform(platform_);
    }
    void TearDown() override {
        install_platform(previous_);
        FakeWorkerTest::TearDown();
    }
    std::shared_ptr<FakePlatform> platform_;
    std::shared_ptr<Platform> previous_;
};

// Neither a missing pending folder nor an empty one starts anything: no log line, no worker and no
// notification.
TEST_F(RecoveryTest, NothingLeftOverStartsNothing) {
    test::TempHome home;
    LogCapture log;
    Config config(home.path() / "config.json");
    HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
    TranscriptionService service("base", fake(), test::fast_timings());
    EXPECT_FALSE(start_recovery(service, history));  // no pending folder
    fs::create_directories(pending_dir());
    EXPECT_FALSE(start_recovery(service, history));  // an empty one
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(worker_pids().empty());
    EXPECT_TRUE(platform_->notifications().empty());
}

// A leftover that gives no text keeps its audio: in history as "(no text)" with its WAV, or, where
// history keeps no audio, in recordings/failed.
TEST_F(RecoveryTest, TranscribesEachLeftoverOnceNewestTranscriptOnTheClipboard) {
    // Each case sets the leftovers and the history flags, then states the expected history texts,
    // clipboard, notification and restored count. In the first case 6400 samples fall under the
    // fake's 7000-sample threshold and give no text. Its clipboard gets "n=16000 ", the
    // latest-started leftover with text, and restored is 2.
    struct Case {
        std::string name;
        std::vector<Leftover> leftovers;
        bool history_on;
        bool store_audio;
        std::vector<std::string> history_texts;  // newest entry first
        std::string clipboard;                   // a fragment of it; "" for untouched
        std::string notification;                // "" for none
        int restored;
    } cases[] = {
        {"newest silent, two with text",
         {{"c0ffee000003", 6400, "2026-12-16T10:00:03"},
          {"c0ffee000002", 16000, "2026-12-16T10:00:02"},
          {"c0ffee000001", 8000, "2026-12-16T10:00:01", 8000}},
         true,
         true,
         {"n=8000 ", "n=16000 ", NO_TEXT},
         "n=16000 ",
         "Recovered 2 recordings from your last session — saved to history, latest copied to "
         "clipboard.",
         2},
        {"one",
         {{"abc000000001", 8000, "2026-12-16T09:00:00"}},
         true,
         true,
         {"n=8000 "},
         "n=8000 ",
         "Recovered 1 recording from your last session — saved to history, latest copied to "
         "clipboard.",
         1},
        {"history off still counts, the silent one kept as a failed recording",
         {{"abc000000003", 5000, "2026-12-16T09:00:01"},
          {"abc000000002", 8000, "2026-12-16T09:00:00"}},
         false,
         true,
         {},
         "n=8000 ",
         "Recovered 1 recording from your last session — saved to history, latest copied to "
         "clipboard.",
         1},
        {"all silent",
         {{"dead00000001", 6400, "2026-12-16T08:00:01"},
          {"dead00000002", 5000, "2026-12-16T08:00:00"}},
         true,
         true,
         {NO_TEXT, NO_TEXT},
         "",
         "2 recordings from your last session gave no text. The audio is kept: History tab.",
         0},
        {"silent where history keeps no audio",
         {{"dead00000003", 6400, "2026-12-16T08:00:01"}},
         true,
         false,
         {},
         "",
         "1 recording from your last session gave no text. The audio is kept: History tab.",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        LogCapture log;
        platform_->set_clipboard_text("");
        auto before = platform_->notifications().size();
        Config config(home.path() / "config.json");
        config.set({"history", "enabled"}, c.history_on);
        config.set({"history", "store_audio"}, c.store_audio);
        HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
        // With FAKE_EMPTY_BELOW=7000 the fake returns no text for fewer than 7000 samples and
        // otherwise echoes "n=<samples>". The checks at the end of the loop use the same
        // threshold.
        TranscriptionService service("base", fake({"FAKE_EMPTY_BELOW=7000"}), test::fast_timings());
        for (const auto& l : c.leftovers) write_leftover(l);

        std::promise<int> done;
        // "de" and the prompt reach the worker, and the fake echoes them as "lang=... prompt=..."
        // in every text entry.
        ASSERT_TRUE(start_recovery(service, history, "de", "Zoë Okafor",
                                   [&](int restored) { done.set_value(restored); }));
        // The count is checked before waiting, so it must be logged before start_recovery returns.
        EXPECT_TRUE(log.contains("[recovery] found " + std::to_string(c.leftovers.size()) +
                                 " pending recording(s) from a previous session"));
        auto restored = done.get_future();
        ASSERT_EQ(restored.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(restored.get(), c.restored);

        auto entries = history.all();
        ASSERT_EQ(entries.size(), c.history_texts.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_THAT(entries[i].text, HasSubstr(c.history_texts[i]));
            if (entries[i].text == NO_TEXT) {
                // A silent entry still gets its own WAV: 6400 samples at 16000 Hz are 0.4 s, above
                // the 0.3 s bound.
                ASSERT_TRUE(entries[i].audio_path);
                EXPECT_TRUE(fs::is_regular_file(*entries[i].audio_path));
                EXPECT_GT(entries[i].duration_sec, 0.3);
            } else {
                EXPECT_THAT(entries[i].text, HasSubstr("lang=de prompt=Zoë Okafor"));
            }
        }
        if (c.name == "newest silent, two with text") {
            // Here 8000 samples at the leftover's 8000 Hz give 1.0 s. The default 16000 Hz would
            // give 0.5 s.
            EXPECT_DOUBLE_EQ(entries.at(0).duration_sec, 1.0) << "stored at the leftover's rate";
            EXPECT_TRUE(log.contains("[recovery] transcribing c0ffee000002 (1.0s)…"));
        }
        // "ë" takes two bytes in UTF-8, so the logged character count is the byte size minus one.
        if (c.name == "one") {  // counted in characters: "ë" is one
            std::string text = entries.at(0).text;
            EXPECT_TRUE(log.contains("[recovery] recovered abc000000001: " +
                                     std::to_string(text.size() - 1) + " chars"));
        }
        if (c.clipboard.empty())
            EXPECT_EQ(platform_->clipboard(), "");
        else
            EXPECT_THAT(platform_->clipboard(), HasSubstr(c.clipboard));
        auto notes = platform_->notifications();
        if (c.notification.empty()) {
            EXPECT_EQ(notes.size(), before);
        } else {
            ASSERT_EQ(notes.size(), before + 1);
            EXPECT_EQ(notes.back().title, "Quillora");
            EXPECT_EQ(notes.back().text, c.notification);
        }
        // Each leftover leaves the pending folder after one attempt, with or without text.
        EXPECT_TRUE(fs::is_empty(pending_dir())) << "every leftover is done with after its attempt";
        for (const auto& l : c.leftovers) {
            EXPECT_TRUE(log.contains("[recovery] transcribing " + l.id + " (")) << l.id;
            const bool silent = l.samples < 7000;
            EXPECT_EQ(log.contains("[recovery] " + l.id + " produced no text"), silent);
            EXPECT_EQ(log.contains("[recovery] recovered " + l.id + ": "), !silent);
            // Where history took no audio, the silent one's audio is a failed recording.
            const bool in_history = c.history_on && c.store_audio;
            // A silent recording goes to recordings/failed only when history is off or keeps no
            // audio. Otherwise its WAV stays with the history entry.
            EXPECT_EQ(fs::exists(failed_recordings_dir() / (l.id + ".wav")), silent && !in_history)
                << l.id;
        }
    }
}

// The corrected text goes to history and to the clipboard. The entry's "heard" metadata keeps the
// uncorrected transcript.
TEST_F(RecoveryTest, ARecoveredTranscriptIsCorrectedAndHistoryKeepsWhatWasHeard) {
    test::TempHome home;
    Config config(home.path() / "config.json");
    HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
    TranscriptionService service("base", fake(), test::fast_timings());
    write_leftover({"beef00000001", 8000, "2026-12-16T09:00:00"});
    std::promise<int> done;
    ASSERT_TRUE(start_recovery(
        service, history, "de", "Zoë Okafor", [&](int restored) { done.set_value(restored); }, 3.0,
        {}, Corrections{{{"zoë okafor", "Zoë Okafor-Ade"}}, false}));
    auto restored = done.get_future();
    ASSERT_EQ(restored.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(history.all().size(), 1u);
    const HistoryEntry entry = history.all()[0];
    EXPECT_THAT(entry.text, HasSubstr("prompt=Zoë Okafor-Ade"));
    EXPECT_THAT(entry.metadata.value("heard", ""), HasSubstr("prompt=Zoë Okafor"));
    EXPECT_THAT(entry.metadata.value("heard", ""), ::testing::Not(HasSubstr("Okafor-Ade")));
    EXPECT_EQ(platform_->clipboard(), entry.text);
}

// With a model that cannot load, nothing is restored, the leftover stays pending and no
// notification appears. The next start, with a working model, recovers it once and empties the
// folder.
TEST_F(RecoveryTest, LeftoversWaitForTheNextStartWhenTheModelCannotLoad) {
    test::TempHome home;
    Config config(home.path() / "config.json");
    HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
    write_leftover({"feed00000001", 16000, "2026-12-16T07:00:00"});
    {
        LogCapture log;
        TranscriptionService broken("base", fake({"FAKE_FAIL_MODELS=base"}), test::fast_timings());
        std::promise<int> done;
        ASSERT_TRUE(start_recovery(broken, history, std::nullopt, std::nullopt,
                                   [&](int restored) { done.set_value(restored); }));
        auto restored = done.get_future();
        ASSERT_EQ(restored.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(restored.get(), 0);
        EXPECT_TRUE(
            log.contains("[recovery] the speech model is unavailable — keeping 1 "
                         "recording(s) for the next start"));
        EXPECT_TRUE(fs::exists(pending_dir() / "feed00000001.pcm"));
        EXPECT_TRUE(platform_->notifications().empty());
    }
    // The next start, with a model that loads, recovers it.
    TranscriptionService working("base", fake(), test::fast_timings());
    std::promise<int> done;
    ASSERT_TRUE(start_recovery(working, history, std::nullopt, std::nullopt,
                               [&](int restored) { done.set_value(restored); }));
    auto restored = done.get_future();
    ASSERT_EQ(restored.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(restored.get(), 1);
    EXPECT_EQ(history.all().size(), 1u);
    EXPECT_TRUE(fs::is_empty(pending_dir()));
}

// Runs one recovery and waits for it. It returns -1 when start_recovery started nothing, -2 when
// the wait times out, and otherwise the restored count.
int run_recovery(TranscriptionService& service, HistoryStore& history,
                 std::optional<std::string> language = std::nullopt) {
    std::promise<int> done;
    if (!start_recovery(service, history, std::move(language), std::nullopt,
                        [&](int restored) { done.set_value(restored); }))
        return -1;
    auto restored = done.get_future();
    if (restored.wait_for(60s) != std::future_status::ready) return -2;
    return restored.get();
}

// A history that cannot be saved (a full disk at start-up) must not cost a recording: the one with
// text stays pending and comes back once at the next start, the silent one is kept as a WAV, and
// neither lingers in memory to be written twice.
TEST_F(RecoveryTest, ARecordingHistoryCannotSaveStaysForTheNextStartAndComesBackOnce) {
    // A regular file sits where history's folder would be created, so every history save fails.
    test::TempHome home;
    LogCapture log;
    Config config(home.path() / "config.json");
    const fs::path blocker = home.path() / "data";
    test::write_file(blocker, "a file where history's folder should be");
    HistoryStore history(config, blocker / "history.json", home.path() / "recordings");
    TranscriptionService service("base", fake({"FAKE_EMPTY_BELOW=7000"}), test::fast_timings());
    write_leftover({"5a7e00000001", 16000, "2026-12-16T04:00:01"});
    write_leftover({"5a7e00000002", 5000, "2026-12-16T04:00:00"});

    // Nothing counts as restored. The 16000-sample recording stays pending, and the 5000-sample
    // silent one leaves pending as a failed WAV.
    ASSERT_EQ(run_recovery(service, history), 0);
    EXPECT_TRUE(log.contains("[recovery] could not save 5a7e00000001 to history: "));
    EXPECT_TRUE(fs::exists(pending_dir() / "5a7e00000001.pcm"));
    EXPECT_FALSE(fs::exists(pending_dir() / "5a7e00000002.pcm"));
    EXPECT_TRUE(fs::exists(failed_recordings_dir() / "5a7e00000002.wav"));
    EXPECT_TRUE(history.all().empty()) << "nothing is left in memory to be saved later";
    EXPECT_TRUE(!fs::exists(home.path() / "recordings") || fs::is_empty(home.path() / "recordings"))
        << "no WAV without its entry";

    // With the blocking file gone, the second run saves the kept recording, and exactly one entry
    // results.
    fs::remove(blocker);  // room again
    ASSERT_EQ(run_recovery(service, history), 1);
    ASSERT_EQ(history.all().size(), 1u);
    EXPECT_THAT(history.all()[0].text, HasSubstr("n=16000 "));
    EXPECT_TRUE(fs::is_empty(pending_dir()));
}

// Start-up schedules the idle unload and recovery's wait cancels it. Recovery must re-arm it when
// it ends, or the model would stay loaded with nobody dictating.
TEST_F(RecoveryTest, TheModelGoesAwayWhenRecoveryEndsAndNobodyDictates) {
    test::TempHome home;
    Config config(home.path() / "config.json");
    HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
    auto timings = test::fast_timings();
    timings.idle_unload_sec = 0.5;
    TranscriptionService service("base", fake(), timings);
    service.start_loading_async();
    service.schedule_idle_unload();  // as start-up does; recovery's wait cancels it
    write_leftover({"beef00000001", 16000, "2026-12-16T06:00:00"});
    ASSERT_EQ(run_recovery(service, history), 1);
    EXPECT_TRUE(test::wait_until([&] { return !service.current_loaded_name(); }, 10s))
        << "the worker is still loaded";
}

// "die" ends the fake worker mid-transcription. Each such failure keeps the leftover pending with
// a growing attempt count. After RECOVERY_MAX_ATTEMPTS it leaves pending as a WAV in
// recordings/failed, with a single notification.
TEST_F(RecoveryTest, AWorkerFailureKeepsTheRecordingAndAfterThreeAttemptsItIsKeptAsAWav) {
    test::TempHome home;
    LogCapture log;
    Config config(home.path() / "config.json");
    HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
    TranscriptionService service("base", fake(), test::fast_timings());
    const std::string id = "bad000000001";
    write_leftover({id, 12000, "2026-12-16T05:00:00", 8000});
    const fs::path wav = recordings_dir() / "failed" / (id + ".wav");
    for (int attempt = 1; attempt <= RECOVERY_MAX_ATTEMPTS; ++attempt) {
        SCOPED_TRACE(attempt);
        // "die": the fake worker ends in the middle of each transcription.
        ASSERT_EQ(run_recovery(service, history, "die"), 0);
        EXPECT_TRUE(history.all().empty());
        if (attempt == RECOVERY_MAX_ATTEMPTS) break;
        EXPECT_TRUE(log.contains("[recovery] keeping " + id + " for the next start (attempt " +
                                 std::to_string(attempt) + " of 3)"));
        EXPECT_FALSE(log.contains("produced no text"));
        // Still readable as before, now with its count.
        auto left = scan_orphans(0.3, 0.0);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].started, "2026-12-16T05:00:00");
        EXPECT_EQ(left[0].sample_rate, 8000);
        EXPECT_EQ(left[0].recovery_attempts, attempt);
        EXPECT_FALSE(fs::exists(wav));
    }
    EXPECT_TRUE(log.contains("[recovery] gave up on " + id + " after 3 attempts"));
    EXPECT_TRUE(fs::is_empty(pending_dir()));
    ASSERT_TRUE(fs::exists(wav));
    // A 44-byte header plus two bytes per sample: 44 + 2 × 12000 = 24044 bytes.
    EXPECT_EQ(fs::file_size(wav), 44u + 2 * 12000);
    // A standard WAV header stores the sample rate little-endian at byte 24, so this checks that
    // the leftover's own rate was kept.
    EXPECT_EQ(test::read_file(wav).substr(24, 2), std::string("\x40\x1f", 2));  // 8000 Hz
    ASSERT_EQ(platform_->notifications().size(), 1u);
    EXPECT_EQ(platform_->notifications()[0].text, recovery_gave_up_message(1));
    // The pending folder is empty now, so start_recovery starts nothing and the helper returns -1.
    EXPECT_EQ(run_recovery(service, history), -1) << "nothing is left to try";
}

}  // namespace
}  // namespace quillora
