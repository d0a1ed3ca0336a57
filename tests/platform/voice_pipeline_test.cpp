// The dictation loop with every neighbour faked: overlay, engine, audio layer and platform.
#include "core/voice_pipeline.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <system_error>

#include "fakes.h"
#include "platform/fake/fake_platform.h"
#include "recovery/recovery.h"
#include "service/fake_rig.h"
#include "storage/config.h"
#include "storage/history.h"
#include "storage/paths.h"
#include "support/test_support.h"
#include "util/main_queue.h"

using namespace quillora;
namespace fs = std::filesystem;
using Events = std::vector<std::string>;

namespace {

// Pending recordings by their metadata file, which exists from the moment recording starts
// (the sample file appears when the writer thread first runs).
size_t pending_recordings() {
    // Returns 0 when the pending folder does not exist yet, since iterating a missing directory
    // would throw; otherwise one per recording, because each recording has exactly one ".json"
    // file.
    if (!fs::exists(pending_dir())) return 0;
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(pending_dir()))
        n += entry.path().extension() == ".json";
    return n;
}

// Counts every entry, so a recording kept whole shows as 2 (its ".json" and ".pcm"), which is what
// the kept cases below expect.
size_t pending_files() {
    if (!fs::exists(pending_dir())) return 0;
    return size_t(std::distance(fs::directory_iterator(pending_dir()), fs::directory_iterator()));
}

// A constant signal has an RMS equal to its magnitude, so level(0.00499f) sits just under the
// silence threshold tested below and level(0.005f) exactly on it; the default 2048 samples make
// two 1024-sample blocks in dictate.
std::vector<float> level(float value, size_t n = 2048) {
    return std::vector<float>(n, value);
}

// Members are built in declaration order: home and log first, then the config inside home, then
// the fake platform installed before the pipeline exists, so the pipeline only ever sees the fake.
struct PipelineTest : ::testing::Test {
    test::TempHome home;
    test::LogCapture log;
    Config config{home.path() / "config.json", 60.0};
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    // Keeps whatever platform was installed before, so the destructor can put it back.
    std::shared_ptr<Platform> previous = install_platform(fake);

    // Guards events, history and heard, which the pipeline's callbacks append to while the test
    // thread reads them through wait_until and the accessors below.
    mutable std::mutex mutex;
    Events events;
    std::vector<std::pair<size_t, std::string>> history;  // (samples, text)
    std::vector<std::string> heard;                       // the texts as the engine gave them
    void record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy so the caller can inspect it without holding the lock while callbacks keep
    // appending.
    Events recorded() const {
        std::lock_guard lock(mutex);
        return events;
    }
    bool has_event(const std::string& e) const {
        auto ev = recorded();
        return std::find(ev.begin(), ev.end(), e) != ev.end();
    }

    // The overlay and engine fakes write their call names into the same list as the state reports,
    // so one sequence shows the relative order of overlay, engine ("service.*") and pipeline
    // events.
    std::shared_ptr<test::FakeOverlay> overlay =
        std::make_shared<test::FakeOverlay>([this](const std::string& e) { record(e); });
    std::shared_ptr<test::FakeTranscriber> engine =
        std::make_shared<test::FakeTranscriber>([this](const std::string& e) { record(e); });
    std::shared_ptr<test::FakeAudioInput> input = std::make_shared<test::FakeAudioInput>();
    // Declared after config, overlay, engine and input so all four exist when the pipeline is
    // constructed.
    VoicePipeline pipeline{overlay, engine, &config, input};

    // Draining first runs anything an earlier test left on the main queue before this fixture's
    // callbacks are installed; the frontmost app set here is what start captures as the paste
    // target ("Editor").
    PipelineTest() {
        drain_main_queue();
        fake->frontmost = TargetApp{0x500001, 77, "Editor", "Editor", "editor"};
        // Each report notes how many pending files exist at that moment.
        pipeline.set_on_state_change([this](const std::string& state) {
            // Appending the pending count at each report lets tests check whether the recording's
            // files were deleted before or after a given state change.
            record("state." + state + " pending=" + std::to_string(pending_recordings()));
        });
        // Stores the sample count with the final text, and separately the text as the engine
        // produced it, so corrections can be checked against both.
        pipeline.set_on_transcription([this](const std::vector<float>& audio,
                                             const std::string& text, const std::string& as_heard) {
            record("history pending=" + std::to_string(pending_recordings()));
            std::lock_guard lock(mutex);
            history.push_back({audio.size(), text});
            heard.push_back(as_heard);
        });
    }
    // Drains before restoring the platform, so queued pipeline work still runs against the fake
    // rather than the previous platform.
    ~PipelineTest() override {
        drain_main_queue();
        install_platform(previous);
    }

    // Records one dictation of the given samples and stops it.
    void dictate(const std::vector<float>& samples) {
        // Splits the samples into 1024-sample blocks, the last one shorter if needed: 2048 samples
        // give two blocks, 4096 give four, and an empty vector delivers nothing at all.
        pipeline.start();
        for (size_t at = 0; at < samples.size(); at += 1024)
            input->deliver(
                std::vector<float>(samples.begin() + long(at),
                                   samples.begin() + long(std::min(at + 1024, samples.size()))));
        pipeline.stop_and_transcribe();
    }
    void wait_for_event(const std::string& e) {
        // A failed ASSERT here ends only this helper; the calling test carries on after the
        // failure is recorded.
        ASSERT_TRUE(test::wait_until([&] { return has_event(e); }, std::chrono::seconds(20)))
            << "never saw " << e;
    }
};

TEST_F(PipelineTest, DictationIsTranscribedPastedReportedAndFiledBeforeItsFilesGo) {
    // The allow-list below mixes a duplicate, a number and an empty string; the engine is expected
    // to receive only {"de", "fr"}.
    config.set({"whisper", "language"}, "de");
    // Each item once, texts only: the allow-list as the engine gets it.
    config.set({"whisper", "languages"}, Json::parse(R"(["de", "fr", 3, "de", ""])"));
    // Two blocks of 2048 samples in total; at 16 kHz that is 0.128 s, which the log shows as
    // "captured 0.13s".
    dictate(level(0.1f));
    // The idle unload comes after history in the expected order, and the drain then runs the
    // overlay hide and idle report queued for the main thread.
    wait_for_event("service.schedule_idle_unload");
    drain_main_queue();

    // "history pending=1" before "state.idle pending=0" shows the files are deleted only after the
    // transcription has been filed.
    EXPECT_EQ(recorded(), (Events{
                              "service.ensure_loading",
                              "overlay.show",
                              "state.recording pending=1",
                              "overlay.mark_processing",
                              "state.transcribing pending=1",
                              "history pending=1",  // history first: the files still exist
                              "service.schedule_idle_unload",
                              "overlay.hide",
                              "state.idle pending=0",
                          }));
    EXPECT_EQ(pending_files(), 0u);
    EXPECT_TRUE(log.contains("[pipeline] start — frontmost: Editor"));
    EXPECT_TRUE(log.contains("[pipeline] captured 0.13s"));
    // "hello world", the fake engine's answer here, is 11 characters.
    EXPECT_TRUE(log.contains("[pipeline] transcribed: 11 chars"));
    // The target is captured at start, the clipboard set, the captured app activated, the
    // frontmost app captured again, and only then the paste chord sent.
    EXPECT_EQ(fake->calls(),
              (Events{"capture_frontmost", "set_clipboard_text hello world", "activate Editor",
                      "capture_frontmost", "paste_chord control_v"}));
    ASSERT_EQ(engine->calls().size(), 1u);
    EXPECT_EQ(engine->calls()[0].samples, 2048u);
    EXPECT_EQ(engine->calls()[0].language, "de");
    EXPECT_EQ(engine->calls()[0].languages, (std::vector<std::string>{"de", "fr"}));
    // No personalization section is set, so no initial prompt is built.
    EXPECT_EQ(engine->calls()[0].prompt, std::nullopt);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0], (std::pair<size_t, std::string>{2048, "hello world"}));
}

TEST_F(PipelineTest, CorrectionsAreAppliedBeforeThePasteAndHistoryKeepsWhatWasHeard) {
    config.set({"personalization", "corrections"},
               Json::parse(R"([{"heard": "hello", "written": "Hi"},
                               {"heard": "world", "written": ""}])"));
    config.set({"personalization", "spoken_layout_words"}, true);
    // With "hello" to "Hi", "world" to nothing and spoken layout words on, the pasted and filed
    // text becomes "Hi.\nHi", while heard keeps the engine's text unchanged.
    engine->answer = "hello world. New line. hello";
    dictate(level(0.1f));
    wait_for_event("service.schedule_idle_unload");
    drain_main_queue();
    EXPECT_TRUE(fake->called("set_clipboard_text Hi.\nHi"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].second, "Hi.\nHi");
    EXPECT_EQ(heard[0], "hello world. New line. hello");

    // Corrected away to nothing: like an empty transcript, nothing is pasted or filed and the
    // recording's files go, as it is no failure.
    fake->clear_calls();
    // "world" alone corrects to an empty text.
    engine->answer = "world";
    dictate(level(0.1f));
    // No idle-unload event is awaited here; the deleted files mark the end of this dictation.
    ASSERT_TRUE(test::wait_until([&] { return pending_files() == 0; }));
    drain_main_queue();
    EXPECT_FALSE(fake->called("paste_chord control_v"));
    EXPECT_EQ(history.size(), 1u);
    EXPECT_TRUE(fake->notifications().empty());
}

// The three cases straddle the silence threshold: empty, an RMS of 0.00499 just below it, and
// 0.005 exactly on it, which is transcribed.
TEST_F(PipelineTest, EmptyAndSilentRecordingsNeverReachTheEngine) {
    struct Case {
        std::vector<float> samples;
        bool transcribed;
        const char* log_line;
    };
    const Case cases[] = {
        {{}, false, "[pipeline] captured 0.00s"},
        {level(0.00499f), false, "[pipeline] silence (rms=0.00499) — skipping transcription"},
        {level(0.005f), true, "[pipeline] transcribed: 11 chars"},  // exactly at the threshold
    };
    // Each begin takes the next number, and a cancelled dictation uses one without adding an
    // engine call: the empty case gets "1" (0 + 1 + 0), the quiet one "2" (0 + 1 + 1), the loud
    // one "3" (0 + 1 + 2).
    size_t cancelled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        {
            // Cleared per case so the last-three check below sees only this case's events.
            std::lock_guard lock(mutex);
            events.clear();
        }
        size_t calls_before = engine->calls().size();
        dictate(c.samples);
        // The number the recording's own begin was given.
        const std::string number = std::to_string(calls_before + 1 + cancelled);
        if (c.transcribed) {
            wait_for_event("service.schedule_idle_unload");
            drain_main_queue();
            EXPECT_EQ(engine->calls().size(), calls_before + 1);
            // Every block went to the engine while recorded; the stop finishes that dictation.
            EXPECT_EQ(engine->dictation_log().back(), "finish " + number + " (" +
                                                          std::to_string(c.samples.size()) +
                                                          " samples streamed)");
        } else {
            // A skipped recording is cancelled with the engine rather than finished.
            EXPECT_EQ(engine->dictation_log().back(), "cancel " + number);
            ++cancelled;
            // Dropped at once on the main thread; files deleted before idle is reported.
            EXPECT_EQ(engine->calls().size(), calls_before);
            auto ev = recorded();
            ASSERT_GE(ev.size(), 3u);
            // The idle report already shows 0 pending files, so the files go before idle is
            // reported, and the unload is rearmed last.
            EXPECT_EQ(
                Events(ev.end() - 3, ev.end()),
                (Events{"overlay.hide", "state.idle pending=0", "service.schedule_idle_unload"}));
        }
        EXPECT_TRUE(log.contains(c.log_line));
        EXPECT_EQ(pending_files(), 0u);
        EXPECT_FALSE(pipeline.is_recording());
    }
}

TEST_F(PipelineTest, NewRecordingDuringTranscriptionKeepsItsOwnTargetAndFiles) {
    // Holds A's transcription open so B can be recorded while A is still being processed.
    engine->hold();
    dictate(level(0.1f));  // dictation A, into Editor
    // One engine call means A has reached transcription.
    ASSERT_TRUE(test::wait_until([&] { return engine->calls().size() == 1; }));

    fake->frontmost = TargetApp{0x600001, 88, "Terminal", "XTerm", "xterm"};
    pipeline.start();  // dictation B, into the terminal
    input->deliver(level(0.2f, 1024));
    // pending_recordings counts ".json" files, so 2 means B's recording and A's, still kept while
    // A is processed.
    ASSERT_EQ(pending_recordings(), 2u);  // B's own, and A's, kept while A is processed
    ASSERT_TRUE(overlay->visible());

    // Refused because A has not finished; B keeps recording.
    pipeline.stop_and_transcribe();  // refused: A is still being processed
    EXPECT_TRUE(log.contains("[pipeline] busy — ignoring stop"));
    EXPECT_TRUE(pipeline.is_recording());

    engine->release();
    ASSERT_TRUE(test::wait_until([&] { return history.size() == 1; }));
    // A's files go once A is filed, leaving only B's.
    ASSERT_TRUE(test::wait_until([&] { return pending_recordings() == 1; }));  // only B's remain
    drain_main_queue();
    // A went to its own target; its idle report and overlay hide were skipped for B's sake, and
    // it did not rearm the idle unload while B records.
    EXPECT_TRUE(fake->called("activate Editor"));
    // No idle report with A's files still there, and no idle unload rearmed while B records.
    EXPECT_FALSE(has_event("state.idle pending=1"));
    EXPECT_FALSE(has_event("service.schedule_idle_unload"));
    EXPECT_TRUE(overlay->visible());

    // B's second block: with the one above, B holds 2048 samples, which history[1] checks.
    input->deliver(level(0.2f, 1024));
    pipeline.stop_and_transcribe();
    wait_for_event("service.schedule_idle_unload");
    drain_main_queue();
    EXPECT_TRUE(fake->called("activate Terminal"));
    // B is pasted into the terminal target with a different chord from Editor's "control_v".
    EXPECT_TRUE(fake->called("paste_chord shift_insert"));
    EXPECT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].first, 2048u);  // B's samples only
    EXPECT_EQ(pending_files(), 0u);
}

// Each case sets one failure after recording and states whether the text is pasted, whether
// history is filed, and whether the files are kept.
TEST_F(PipelineTest, FailuresAfterTheRecordingAreLoggedAndCleanedUp) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> engine_failure;
        bool engine_throws, paste_throws, history_throws;
        bool pasted, filed;
        bool kept;  // the pending files stay for crash recovery and the user is told
        const char* log_line;
    };
    const std::string died = "the speech engine stopped unexpectedly";
    const Case cases[] = {
        {"empty transcript",
         "",
         {},
         false,
         false,
         false,
         false,
         false,
         false,
         "transcribed: 0 chars"},
        {"engine failure keeps the recording", "", died, false, false, false, false, false, true,
         "[pipeline] recording kept for the next start: the speech engine stopped unexpectedly"},
        {"engine exception keeps the recording",
         "x",
         {},
         true,
         false,
         false,
         false,
         false,
         true,
         "[pipeline] error: engine exploded"},
        {"paste failure keeps history",
         "ok",
         {},
         false,
         true,
         false,
         false,
         true,
         false,
         "[paste] not pasted, left on the clipboard: fake key injection failure"},
        {"history failure",
         "ok",
         {},
         false,
         false,
         true,
         true,
         false,
         false,
         "[pipeline] on_transcription error: disk full"},
    };
    // Events, history, pending files and recorded platform calls are reset per case; notifications
    // are not, so counts are taken relative to notes_before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            events.clear();
            history.clear();
        }
        fs::remove_all(pending_dir());
        fake->clear_calls();
        const size_t notes_before = fake->notifications().size();
        engine->answer = c.answer;
        engine->failure = c.engine_failure;
        engine->throws = c.engine_throws;
        fake->paste_throws = c.paste_throws;
        bool filed = false;
        // Replaces the fixture's history callback for this case; filed becomes true only when the
        // callback returns without throwing.
        pipeline.set_on_transcription(
            [&](const std::vector<float>&, const std::string&, const std::string&) {
                if (c.history_throws) throw std::runtime_error("disk full");
                filed = true;
            });
        dictate(level(0.1f));
        wait_for_event("service.schedule_idle_unload");
        drain_main_queue();
        EXPECT_TRUE(log.contains(c.log_line));
        EXPECT_EQ(fake->called("paste_chord control_v"), c.pasted);
        EXPECT_EQ(filed, c.filed);
        EXPECT_TRUE(has_event("overlay.hide"));
        // The idle report shows 1 pending recording exactly when it is kept.
        EXPECT_TRUE(has_event(c.kept ? "state.idle pending=1" : "state.idle pending=0"));
        // Both files, complete: the samples as recorded.
        EXPECT_EQ(pending_files(), c.kept ? 2u : 0u);
        if (c.kept) {
            // Whichever of the two files the iterator yields first, replacing its extension gives
            // the ".pcm": 2048 floats make 8192 bytes.
            fs::path pcm = fs::directory_iterator(pending_dir())->path();
            EXPECT_EQ(fs::file_size(pcm.replace_extension(".pcm")), 2048 * sizeof(float));
        }
        const auto notes = fake->notifications();
        // A paste that could not be sent tells the user where the text is, once.
        ASSERT_EQ(notes.size(),
                  notes_before + (c.kept || c.paste_throws || c.history_throws ? 1 : 0));
        if (c.paste_throws) {
            EXPECT_EQ(notes.back().text, "Copied — press Control+V to paste");
        }
        if (c.history_throws) {
            EXPECT_EQ(notes.back().text,
                      "The history entry (disk full) could not be saved. Your dictation was "
                      "pasted and is on the clipboard.");
        }
        if (c.kept) {
            EXPECT_EQ(notes.back().title, "Quillora");
            EXPECT_NE(notes.back().text.find("The recording is kept"), std::string::npos)
                << notes.back().text;
        }
    }
    fs::remove_all(pending_dir());
}

// A file-size limit stands in for a disk that fills during the recording: the pending file
// stops at a whole block, and a recording the engine fails on too stays in memory until the
// disk takes it whole.
TEST_F(PipelineTest, ARecordingNeitherTranscribedNorWrittenIsHeldUntilTheDiskTakesIt) {
    // The old limit is saved and restored below; ignoring SIGXFSZ makes a write past the limit
    // fail with "File too large" instead of ending the test process.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 1024 floats make 4096 bytes, so of the four 1024-sample blocks dictated below only the first
    // fits in the pending file.
    small.rlim_cur = 1024 * sizeof(float);  // one block
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    engine->answer = "";
    engine->failure = "the speech engine stopped unexpectedly";
    dictate(level(0.1f, 4096));
    wait_for_event("service.schedule_idle_unload");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous_handler);
    drain_main_queue();

    // The recording the engine failed on and the disk could not take whole stays in memory.
    EXPECT_EQ(pipeline.held_recordings(), 1u);
    ASSERT_EQ(fake->notifications().size(), 1u);
    EXPECT_EQ(fake->notifications()[0].text,
              "Your dictation was not transcribed: the speech engine stopped unexpectedly. The "
              "crash-safe copy of the recording (File too large) could not be saved. The "
              "recording is kept in memory only, and quitting Quillora now would lose it; it is "
              "saved as soon as the disk has room.");
    ASSERT_EQ(pending_files(), 2u);
    const fs::path pcm =
        fs::path(fs::directory_iterator(pending_dir())->path()).replace_extension(".pcm");
    // 1024 floats, exactly the one block that fit, not a partial block.
    EXPECT_EQ(fs::file_size(pcm), 1024 * sizeof(float)) << "not cut back to whole blocks";

    // The next dictation, with room again, writes the held one whole for crash recovery.
    engine->answer = "hello world";
    engine->failure.reset();
    {
        std::lock_guard lock(mutex);
        events.clear();
    }
    // The next dictation, with the limit lifted, writes the held recording out whole: 4096 floats,
    // 16384 bytes.
    dictate(level(0.1f));
    wait_for_event("service.schedule_idle_unload");
    ASSERT_TRUE(test::wait_until([&] { return pipeline.held_recordings() == 0; },
                                 std::chrono::seconds(20)));
    EXPECT_EQ(fs::file_size(pcm), 4096 * sizeof(float));
    EXPECT_TRUE(fs::exists(fs::path(pcm).replace_extension(".json")));
    // The now complete held recording is found by the orphan scan.
    EXPECT_EQ(scan_orphans(0.0, 0.0).size(), 1u);
    EXPECT_THAT(fake->notifications().back().text, ::testing::HasSubstr("is saved now"));
    fs::remove_all(pending_dir());
}

TEST_F(PipelineTest, AMicrophoneThatGoesAwayEndsTheDictationWithWhatWasRecorded) {
    struct Case {
        const char* name;
        float level;
        bool pasted;
        const char* told;
    };
    // With speech the partial recording is pasted; with silence nothing is, and the message
    // differs.
    const Case cases[] = {
        {"speech", 0.1f, true,
         "ended there. What was recorded up to then is transcribed and pasted."},
        {"silence", 0.0f, false, "ended there. Nothing had been said yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clear_calls();
        const size_t notes_before = fake->notifications().size();
        const size_t filed_before = history.size();
        pipeline.start();
        input->deliver(level(c.level, 1024));
        // The loss of the device is handled on the main queue, so the drain lets the pipeline end
        // the dictation before is_recording is checked.
        fake->lose_input_device("USB Headset");
        drain_main_queue();
        EXPECT_FALSE(pipeline.is_recording());
        wait_for_event("service.schedule_idle_unload");
        drain_main_queue();
        EXPECT_EQ(fake->called("paste_chord control_v"), c.pasted);
        EXPECT_EQ(history.size(), filed_before + (c.pasted ? 1 : 0));
        EXPECT_EQ(pending_files(), 0u);
        EXPECT_TRUE(log.contains("[pipeline] the microphone \"USB Headset\" went away"));
        ASSERT_GT(fake->notifications().size(), notes_before);
        EXPECT_EQ(
            fake->notifications()[notes_before].text,
            std::string("The microphone \"USB Headset\" went away during your dictation, so it ") +
                c.told);
        std::lock_guard lock(mutex);
        events.clear();
    }
    // A watch outlives nothing: a device lost after the stop changes nothing.
    const size_t notes = fake->notifications().size();
    // With no recording running, losing the device again must not produce a notification.
    fake->lose_input_device("USB Headset");
    drain_main_queue();
    EXPECT_EQ(fake->notifications().size(), notes);
}

TEST_F(PipelineTest, StartAndStopOutOfTurn) {
    // Neither recording nor showing the overlay, so stop produces no event at all.
    pipeline.stop_and_transcribe();  // not recording, overlay hidden: nothing at all
    EXPECT_TRUE(recorded().empty());

    pipeline.start();
    // The second start is ignored: one frontmost capture and one overlay show.
    pipeline.start();  // already recording: no second capture, no second show
    EXPECT_EQ(fake->calls(), (Events{"capture_frontmost"}));
    Events so_far = recorded();
    EXPECT_EQ(std::count(so_far.begin(), so_far.end(), "overlay.show"), 1);

    input->deliver(level(0.1f, 1024));
    // The overlay receives every block's samples for its waveform.
    EXPECT_EQ(overlay->samples_seen(), 1024u);  // every block feeds the waveform
    pipeline.stop_and_transcribe();
    wait_for_event("service.schedule_idle_unload");
    drain_main_queue();

    size_t before = recorded().size();
    // The overlay is shown directly without a recording; stop then hides it without a state
    // report.
    overlay->show();  // a stray overlay while not recording is hidden, with no report
    pipeline.stop_and_transcribe();
    Events after = recorded();
    EXPECT_EQ(Events(after.begin() + long(before), after.end()),
              (Events{"overlay.show", "overlay.hide"}));
}

TEST_F(PipelineTest, NoFrontmostApplicationAndFailingStateCallback) {
    // With no frontmost app captured, the paste goes to whatever is in front and nothing is
    // activated; the throwing state callback is logged and the dictation still finishes.
    fake->frontmost.reset();
    pipeline.set_on_state_change([](const std::string&) { throw std::runtime_error("menu gone"); });
    dictate(level(0.1f));
    wait_for_event("service.schedule_idle_unload");
    drain_main_queue();
    EXPECT_TRUE(log.contains("[pipeline] start — frontmost: unknown"));
    EXPECT_TRUE(log.contains("[pipeline] state-change callback error: menu gone"));
    // Pasted into whatever is in front at paste time, with no activation.
    Events calls = fake->calls();
    // rfind with position 0 matches only at the start, so this checks that no call begins with
    // "activate".
    EXPECT_FALSE(std::any_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("activate", 0) == 0; }));
    EXPECT_TRUE(fake->called("paste_chord control_v"));
}

TEST_F(PipelineTest, MicrophoneFailureRaisesHidesTheOverlayAndReportsNothing) {
    // Opening the microphone fails inside start: the overlay is shown then hidden again, no state
    // is reported and no pending file is left.
    input->fail_open = true;
    EXPECT_THROW(pipeline.start(), std::runtime_error);
    EXPECT_EQ(recorded(), (Events{"service.ensure_loading", "overlay.show", "overlay.hide"}));
    EXPECT_FALSE(pipeline.is_recording());
    EXPECT_EQ(pending_files(), 0u);
}

TEST_F(PipelineTest, ATranscriptionThreadThatCannotStartFreesThePipelineAndKeepsTheRecording) {
    // Every attempt to start the transcription thread throws, as when a process cannot create more
    // threads.
    pipeline._set_thread_starter([](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    dictate(level(0.1f));
    // The state still goes through transcribing to idle, but with 1 pending recording and no
    // history event: the recording is kept and the user told once.
    EXPECT_EQ(recorded(),
              (Events{"service.ensure_loading", "overlay.show", "state.recording pending=1",
                      "overlay.mark_processing", "state.transcribing pending=1", "overlay.hide",
                      "state.idle pending=1", "service.schedule_idle_unload"}));
    EXPECT_EQ(pending_files(), 2u);
    ASSERT_EQ(fake->notifications().size(), 1u);
    EXPECT_THAT(fake->notifications()[0].text, ::testing::HasSubstr("The recording is kept"));

    // The next dictation is taken, not refused as busy.
    pipeline._set_thread_starter({});
    dictate(level(0.1f));
    // Two pending recordings at history time: the kept one from above and this dictation's own.
    wait_for_event("history pending=2");
    EXPECT_FALSE(log.contains("[pipeline] busy — ignoring stop"));
    fs::remove_all(pending_dir());
}

// The real service over a worker that ends in the middle of a live dictation's transcription:
// the recording stays in the pending folder, the user is told, and the next start's recovery
// puts it in history.
struct PipelineWithServiceTest : test::FakeWorkerTest {};

TEST_F(PipelineWithServiceTest, DictationOfADyingWorkerIsRecoveredAtTheNextStart) {
    test::TempHome home;
    test::LogCapture log;
    auto fake = std::make_shared<FakePlatform>();
    auto previous = install_platform(fake);
    Config config{home.path() / "config.json", 60.0};
    HistoryStore history(config, home.path() / "history.json", home.path() / "recordings");
    {
        // The service and pipeline live in this scope only, so both are torn down before recovery
        // runs with a new service.
        auto service =
            std::make_shared<TranscriptionService>("base", this->fake(), test::fast_timings());
        auto input = std::make_shared<test::FakeAudioInput>();
        VoicePipeline pipeline(std::make_shared<test::FakeOverlay>([](const std::string&) {}),
                               std::make_shared<TranscriberFor<TranscriptionService>>(service),
                               &config, input);
        config.set({"whisper", "language"}, "die");  // the fake worker's knob: exit mid-command
        pipeline.start();
        // Eight blocks of 1024 make 8192 samples, which the recovered history text below reports
        // as "n=8192 ".
        for (int block = 0; block < 8; ++block) input->deliver(level(0.1f, 1024));  // 0.5 s
        pipeline.stop_and_transcribe();
        ASSERT_TRUE(test::wait_until([&] {
            return log.contains("[pipeline] recording kept for the next start");
        })) << ::testing::PrintToString(log.lines());
        // The notification is posted to the main queue, so the drain delivers it before the counts
        // below.
        drain_main_queue();
    }
    // The recording's ".json" and ".pcm" both remain for recovery.
    EXPECT_EQ(pending_files(), 2u);
    ASSERT_EQ(fake->notifications().size(), 1u);
    EXPECT_THAT(fake->notifications()[0].text,
                ::testing::HasSubstr("the speech engine stopped unexpectedly"));
    EXPECT_TRUE(history.all().empty());

    // The next start, a while later, with a worker that lives.
    for (const auto& entry : fs::directory_iterator(pending_dir()))
        fs::last_write_time(entry.path(),
                            fs::file_time_type::clock::now() - std::chrono::minutes(1));
    TranscriptionService service("base", this->fake(), test::fast_timings());
    // Recovery reports the number it restored through this callback; the future's 30-second wait
    // bounds the test if it never does.
    std::promise<int> restored;
    ASSERT_TRUE(start_recovery(service, history, "en", std::nullopt,
                               [&](int n) { restored.set_value(n); }));
    ASSERT_EQ(restored.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Recovery files the kept recording in history and removes its pending files.
    ASSERT_EQ(history.all().size(), 1u);
    EXPECT_THAT(history.all()[0].text, ::testing::HasSubstr("n=8192 "));
    EXPECT_EQ(pending_files(), 0u);
    install_platform(previous);
}

TEST_F(PipelineTest, AWorkerThatCannotStartDoesNotStopTheRecording) {
    // Starting the engine early fails, which is logged; the recording goes on and the
    // transcription itself starts the engine again.
    engine->loading_throws = true;
    dictate(level(0.1f));
    wait_for_event("service.schedule_idle_unload");
    drain_main_queue();
    EXPECT_TRUE(log.contains("[pipeline] speech engine not started: cannot start worker"));
    EXPECT_EQ(engine->calls().size(), 1u);  // the transcription itself tries again
    EXPECT_TRUE(fake->called("paste_chord control_v"));
}

// Each case sets only the personalization section and compares the prompt built from it; blank,
// absent or non-text values give no prompt.
TEST(InitialPrompt, PersonalizationRules) {
    struct Case {
        const char* name;
        Json personalization;
        std::optional<std::string> prompt;
    };
    const Case cases[] = {
        {"absent section", nullptr, std::nullopt},
        {"all empty", Json{{"first_name", ""}, {"last_name", ""}, {"context", ""}}, std::nullopt},
        {"blank context only", Json{{"context", "   "}}, std::nullopt},
        {"last name alone", Json{{"last_name", "Okafor"}}, "Speaker: Okafor."},
        {"full name, trimmed", Json{{"first_name", " Ada "}, {"last_name", "Lovelace "}},
         "Speaker: Ada  Lovelace."},
        {"first name, occupation, padded context",
         Json{{"first_name", "Ada"}, {"occupation", "engineer"}, {"context", "  Rust, CMake  "}},
         "Speaker: Ada. Occupation: engineer. Rust, CMake"},
        {"every field",
         Json{{"first_name", "Ada"},
              {"last_name", "L"},
              {"occupation", "poet"},
              {"languages", "English, French"},
              {"context", "Analytical"}},
         "Speaker: Ada L. Occupation: poet. Languages: English, French. Analytical"},
        {"non-text values ignored", Json{{"first_name", 5}, {"languages", nullptr}}, std::nullopt},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Config per case, on the same path, with the whole section replaced.
        Config cfg(dir / "config.json", 60.0);
        cfg.set({"personalization"}, c.personalization);
        EXPECT_EQ(VoicePipeline::_build_initial_prompt(cfg), c.prompt);
    }
}

}  // namespace

// "Keep the microphone ready": the stream opened at start-up serves the dictations that follow;
// switching the setting off closes it at once, so the next dictation opens the device again.
TEST_F(PipelineTest, TheReadyMicrophoneServesTheNextDictationsUntilTheSettingGoesOff) {
    // The setting is off by default, so warming opens no stream.
    pipeline.warm_microphone();  // off by default: nothing opens
    EXPECT_EQ(input->opened(), 0u);

    config.set({"general", "keep_microphone_ready"}, true);
    pipeline.warm_microphone();
    EXPECT_EQ(input->opened(), 1u);
    // Reads the history count under the lock, because the history callback appends from another
    // thread.
    auto dictations = [&] {
        std::lock_guard lock(mutex);
        return history.size();
    };
    dictate(level(0.1f));
    ASSERT_TRUE(test::wait_until([&] { return dictations() == 1; }));
    // Delivered between dictations: the second dictation's 2048 samples in history[1] show this
    // block was not added to it.
    input->deliver(level(0.1f, 1024));  // between dictations: goes nowhere
    dictate(level(0.1f));
    ASSERT_TRUE(test::wait_until([&] { return dictations() == 2; }));
    // Both dictations used the single stream opened by the warm-up.
    EXPECT_EQ(input->opened(), 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(history[1].first, 2048u);
    }

    // The drain runs any work queued by the setting change, so the stream is closed before the
    // next start, which must open the device again.
    config.set({"general", "keep_microphone_ready"}, false);
    drain_main_queue();
    pipeline.start();
    EXPECT_EQ(input->opened(), 2u);
    pipeline.stop_and_transcribe();
}
