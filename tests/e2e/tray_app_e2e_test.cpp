// The real tray application on a private desktop: the hotkey from xdotool, speech from a virtual
// microphone, the transcript pasted into another program's window, the clipboard and history as
// the user would find them, a crash in the middle of a recording, and the launcher's watchdog.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_session.h"
#include "util/json.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* HOTKEY = "ctrl+shift+s";
// Half a second of samples, in bytes of the pending file.
constexpr uintmax_t HALF_SECOND = 8000 * sizeof(float);

uintmax_t wav_data_bytes(const fs::path& wav) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(wav, ec);
    return ec || size < 44 ? 0 : size - 44;
}

struct TrayAppTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;

    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        desktop = std::make_unique<Desktop>();
        desktop->place_model(test::fixture_model_dir());
    }

    // A failed case keeps the logs of everything it started in the build folder.
    void TearDown() override {
        if (!HasFailure() || !desktop) return;
        keep_logs_of_failed_test(desktop->root());
    }

    // Starts a recording with the hotkey and waits until samples reach its pending file, which
    // is kept (hard-linked) as keep_as.
    fs::path start_recording(const std::string& keep_as) {
        press(HOTKEY);
        auto capture = wait_capture(*desktop, desktop->root() / keep_as);
        if (!capture) throw std::runtime_error("no samples reached the pending folder");
        return *capture;
    }

    // Plays speech into the microphone and waits until the capture has caught up with it.
    void speak(const fs::path& wav, const fs::path& capture) {
        desktop->play(wav);
        ASSERT_TRUE(wait_growth(capture, HALF_SECOND)) << "the capture stopped";
    }

    void expect_idle_with_nothing_pending(App& app) {
        EXPECT_TRUE(
            test::wait_until([&] { return files_in(desktop->data_dir() / "pending") == 0; }, 60s))
            << app.log();
    }
};

TEST_F(TrayAppTest, HotkeyDictationPastesTheWorkersTranscriptWithTheRedDotWhileRecording) {
    TargetWindow target(desktop->root(), "dictation-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    // A warm worker: the model loads at start-up.
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();
    const fs::path speech = make_speech(desktop->root(), "this is a dictation test of the tray");

    target.activate();
    const fs::path capture = start_recording("dictation.f32");

    // The tray icon gains its red dot while recording (the tray host docks it asynchronously).
    const fs::path shots = artifact_dir() / "tray";
    int red = 0;
    test::wait_until(
        [&] {
            desktop->screenshot(shots / "recording.png");
            return (red = red_pixels_in_tray(shots / "recording.png")) >= 8;
        },
        30s);
    EXPECT_GE(red, 8) << "no red dot in the tray while recording; see " << shots;

    speak(speech, capture);
    press(HOTKEY);

    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 120s))
        << "nothing was pasted\n"
        << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 60s))
        << app.log();
    expect_idle_with_nothing_pending(app);

    const std::string pasted = target.text();
    EXPECT_EQ(desktop->clipboard(), pasted);
    const HistoryItem item = read_history(*desktop).front();
    EXPECT_EQ(item.text, pasted);
    // The history keeps exactly the dictated samples, as 16-bit PCM.
    ASSERT_FALSE(item.audio_path.empty());
    EXPECT_EQ(wav_data_bytes(item.audio_path), fs::file_size(capture) / 2);
    // What the engine makes of those very samples.
    EXPECT_EQ(worker_transcript(*desktop, capture, pasted), pasted);

    // Back to idle: the dot goes away.
    EXPECT_TRUE(test::wait_until(
        [&] {
            desktop->screenshot(shots / "idle.png");
            return red_pixels_in_tray(shots / "idle.png") == 0;
        },
        30s))
        << "the red dot stayed after the dictation; see " << shots;
}

TEST_F(TrayAppTest, EscStopsAndPastesAndASilentRecordingPastesNothing) {
    TargetWindow target(desktop->root(), "esc-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    const fs::path speech = make_speech(desktop->root(), "stop me with the escape key");

    target.activate();
    fs::path capture = start_recording("esc.f32");
    speak(speech, capture);
    press("Escape");
    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 120s))
        << "Esc did not stop and paste\n"
        << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 60s))
        << app.log();
    expect_idle_with_nothing_pending(app);
    const std::string pasted = target.text();
    EXPECT_EQ(read_history(*desktop).front().text, pasted);

    // Nothing played: the recording is silence, dropped before it reaches the engine.
    capture = start_recording("silent.f32");
    ASSERT_TRUE(wait_growth(capture, 2 * HALF_SECOND));
    press(HOTKEY);
    ASSERT_TRUE(app.wait_log("— skipping transcription")) << app.log();
    expect_idle_with_nothing_pending(app);
    EXPECT_EQ(target.text(), pasted);
    EXPECT_EQ(read_history(*desktop).size(), 1u);
    EXPECT_EQ(desktop->clipboard(), pasted);
}

// Hold to talk: the hotkey held down records and letting it go stops and pastes; a quick tap
// still starts a recording that runs on until the next press.
TEST_F(TrayAppTest, HoldToTalkPastesAtTheReleaseAndATapStillToggles) {
    fs::create_directories(desktop->data_dir());
    test::write_file(desktop->data_dir() / "config.json",
                     R"({"onboarded": true, "general": {"hotkey_mode": "hold"}})");
    TargetWindow target(desktop->root(), "hold-target");
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    const fs::path held = make_speech(desktop->root(), "I hold the key while I speak");
    const fs::path tapped = make_speech(desktop->root(), "a tap keeps it running");

    target.activate();
    key_down(HOTKEY);
    auto capture = wait_capture(*desktop, desktop->root() / "held.f32");
    ASSERT_TRUE(capture) << app.log();
    speak(held, *capture);
    // The key first: keys are not grabbed, so the server's repeats of a key still held after
    // its modifiers would type it into the target.
    key_up("s");
    key_up("ctrl+shift");
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 120s))
        << "letting the key go did not stop and transcribe\n"
        << app.log();
    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 30s)) << app.log();
    EXPECT_EQ(target.text(), read_history(*desktop).front().text);
    EXPECT_TRUE(app.wait_log("[hotkey] released", 1s)) << app.log();
    expect_idle_with_nothing_pending(app);

    // A tap: the recording goes on after the key is up (through the whole speech), and the next
    // press ends it. (What the fixture model makes of this speech may be empty, so the log
    // tells.)
    press(HOTKEY);
    capture = wait_capture(*desktop, desktop->root() / "tapped.f32");
    ASSERT_TRUE(capture) << app.log();
    speak(tapped, *capture);
    EXPECT_TRUE(app.wait_log("[hotkey] tapped", 1s)) << app.log();
    auto stops = [&] {
        const std::string log = app.log();
        size_t n = 0;
        for (size_t at = log.find("[pipeline] captured"); at != std::string::npos;
             at = log.find("[pipeline] captured", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(stops(), 1u) << app.log();
    press(HOTKEY);
    EXPECT_TRUE(test::wait_until([&] { return stops() == 2; }, 30s)) << app.log();
    expect_idle_with_nothing_pending(app);
}

TEST_F(TrayAppTest, ARecordingCutShortByAKillIsRecoveredAtTheNextStart) {
    fs::path capture;
    {
        App app(*desktop, "first-run.log");
        ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
        capture = start_recording("killed.f32");
        speak(make_speech(desktop->root(), "the app is killed while I am speaking"), capture);
        app.kill_now();
    }
    // Restarted at once: holding the instance lock, the new run knows no other instance is
    // writing that recording, however fresh it is.
    ASSERT_EQ(files_in(desktop->data_dir() / "pending"), 2u) << "samples and metadata";

    App app(*desktop, "second-run.log");
    ASSERT_TRUE(app.wait_log("[recovery] found 1 pending recording(s)")) << app.log();
    ASSERT_TRUE(app.wait_log("[recovery] recovered", 120s)) << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 30s));
    const HistoryItem item = read_history(*desktop).front();
    ASSERT_FALSE(item.text.empty());
    EXPECT_TRUE(test::wait_until([&] { return desktop->clipboard() == item.text; }, 30s))
        << "clipboard: " << desktop->clipboard();
    EXPECT_TRUE(test::wait_until(
        [&] {
            return desktop->notification_posted(
                "Recovered 1 recording from your last session — saved to history, latest "
                "copied to clipboard.");
        },
        30s));
    EXPECT_EQ(files_in(desktop->data_dir() / "pending"), 0u);
    EXPECT_EQ(wav_data_bytes(item.audio_path), fs::file_size(capture) / 2);
    EXPECT_EQ(worker_transcript(*desktop, capture, item.text), item.text);
}

// A leftover that gives no text is still the user's only copy of what was said before the
// crash: it is kept in history as "(no text)" with its audio, and the user is told where.
TEST_F(TrayAppTest, ALeftoverWithoutWordsKeepsItsAudioInHistory) {
    const std::vector<float> silence(2 * 16000, 0.0f);
    leave_pending_recording(*desktop, "c0ffee000002", silence);
    const std::string clipboard_before = desktop->clipboard();

    App app(*desktop);
    ASSERT_TRUE(
        app.wait_log("[recovery] c0ffee000002 produced no text — kept in history with "
                     "its audio",
                     120s))
        << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 30s));
    const HistoryItem item = read_history(*desktop).front();
    EXPECT_EQ(item.text, "(no text)");
    EXPECT_EQ(wav_data_bytes(item.audio_path), silence.size() * 2);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return desktop->notification_posted(
                "1 recording from your last session gave no text. The audio is kept: History "
                "tab.");
        },
        30s));
    EXPECT_EQ(files_in(desktop->data_dir() / "pending"), 0u);
    EXPECT_EQ(desktop->clipboard(), clipboard_before);
}

TEST_F(TrayAppTest, ASettingsFileWithASlipIsKeptAsideAndTheUserIsToldAtStart) {
    // A hand edit with one comma too many.
    const std::string edited = "{\"whisper\": {\"model\": \"tiny\",}}";
    fs::create_directories(desktop->data_dir());
    test::write_file(desktop->data_dir() / "config.json", edited);
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    ASSERT_TRUE(app.wait_log("[config] damaged config.json kept as ")) << app.log();
    EXPECT_TRUE(test::wait_until(
        [&] {
            return desktop->notification_posted(
                "Your settings file could not be read, so Quillora started with default "
                "settings. The damaged file was kept as ");
        },
        30s));
    // Quit saves the defaults beside the kept copy.
    ASSERT_TRUE(quit_from_tray_menu()) << "the tray menu did not open";
    const std::optional<int> status = app.exit_status(60s);
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_EQ(*status, 0) << app.log();

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(desktop->data_dir()))
        if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0)
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << app.log();
    EXPECT_EQ(test::read_file(kept[0]), edited);
    const Json saved = Json::parse(test::read_file(desktop->data_dir() / "config.json"));
    EXPECT_EQ(saved["whisper"]["model"], "base") << "the defaults were saved";
    EXPECT_NE(app.log().find("[config] damaged config.json kept as " + kept[0].string()),
              std::string::npos)
        << app.log();
    EXPECT_TRUE(
        desktop->notification_posted("The damaged file was kept as " + kept[0].string() + "."));
}

TEST_F(TrayAppTest, StartsWithoutItsWorkerAndDictatesOnceTheWorkerCanStart) {
    TargetWindow target(desktop->root(), "late-worker-target");
    const fs::path exe = App::install(*desktop);
    const fs::path kept = desktop->root() / "quillora.kept";
    fs::create_hard_link(exe, kept);
    App app(*desktop);
    // The program file goes away as soon as the app runs from it, before start-up reaches the
    // worker: no worker can be started from it.
    const fs::path proc_exe = "/proc/" + std::to_string(app.pid()) + "/exe";
    for (int tries = 0; tries < 10000; ++tries) {
        std::error_code ec;
        if (fs::read_symlink(proc_exe, ec) == exe) break;
        std::this_thread::sleep_for(100us);
    }
    fs::remove(exe);
    ASSERT_TRUE(app.wait_log("Quillora running.")) << app.log();
    EXPECT_TRUE(app.wait_log("[startup] speech engine not started: cannot start")) << app.log();
    ASSERT_TRUE(app.running()) << app.log();

    // The program is back: the next dictation starts a worker and is pasted.
    fs::create_hard_link(kept, exe);
    const fs::path speech = make_speech(desktop->root(), "the worker came back for this one");
    target.activate();
    const fs::path capture = start_recording("late.f32");
    speak(speech, capture);
    press(HOTKEY);
    ASSERT_TRUE(test::wait_until([&] { return !target.text().empty(); }, 120s))
        << "nothing was pasted\n"
        << app.log();
    ASSERT_TRUE(test::wait_until([&] { return read_history(*desktop).size() == 1; }, 60s))
        << app.log();
    expect_idle_with_nothing_pending(app);
}

TEST_F(TrayAppTest, QuitWhileADictationIsTranscribedExitsCleanlyAndKeepsItsRecording) {
    const fs::path exe = App::install(*desktop);
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("[transcribe] worker ready", 120s)) << app.log();
    std::vector<pid_t> workers = processes_running(exe);
    workers.erase(std::remove(workers.begin(), workers.end(), app.pid()), workers.end());
    ASSERT_EQ(workers.size(), 1u);

    // The worker is held still, so the transcription is in progress when Quit is chosen; it
    // goes on as soon as the app has begun to end.
    const fs::path capture = start_recording("quit.f32");
    speak(make_speech(desktop->root(), "quit while this is transcribed"), capture);
    ::kill(workers[0], SIGSTOP);
    press(HOTKEY);
    ASSERT_TRUE(app.wait_log("[pipeline] captured")) << app.log();
    ASSERT_TRUE(quit_from_tray_menu()) << "the tray menu did not open";
    // Quit has begun once the heartbeat file is gone.
    ASSERT_TRUE(
        test::wait_until([&] { return !fs::exists(desktop->data_dir() / "heartbeat"); }, 30s))
        << app.log();
    ::kill(workers[0], SIGCONT);
    const std::optional<int> status = app.exit_status(60s);
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_FALSE(fs::exists(desktop->data_dir() / "heartbeat"));
    // The dictation was never finished: it waits in the pending folder for the next start, and
    // the worker has ended with the app.
    EXPECT_EQ(files_in(desktop->data_dir() / "pending"), 2u) << app.log();
    EXPECT_TRUE(test::wait_until([&] { return processes_running(exe).empty(); }, 30s));
}

TEST_F(TrayAppTest, QuitDuringRecoveryExitsCleanlyAndKeepsTheLeftoverForTheNextStart) {
    // A leftover long enough that its transcription is surely still running when Quit comes.
    const fs::path pending = desktop->data_dir() / "pending";
    fs::create_directories(pending);
    const fs::path speech = make_speech(desktop->root(), "a long leftover from an earlier run");
    const fs::path pcm = pending / "c0ffee000001.pcm";
    ASSERT_EQ(run_capture({"sox", speech.string(), "-t", "f32", "-r", "16000", "-c", "1",
                           pcm.string(), "repeat", "15"})
                  .exit_code,
              0);
    std::ofstream(pending / "c0ffee000001.json")
        << R"({"sample_rate": 16000, "started": "2026-01-01T09:00:00"})";
    fs::last_write_time(pcm, fs::file_time_type::clock::now() - 1min);

    const fs::path exe = App::install(*desktop);
    App app(*desktop);
    ASSERT_TRUE(app.wait_log("[recovery] transcribing c0ffee000001", 120s)) << app.log();
    std::vector<pid_t> workers = processes_running(exe);
    workers.erase(std::remove(workers.begin(), workers.end(), app.pid()), workers.end());
    ASSERT_EQ(workers.size(), 1u);
    ::kill(workers[0], SIGSTOP);  // held mid-transcription
    ASSERT_TRUE(quit_from_tray_menu()) << "the tray menu did not open";
    const std::optional<int> status = app.exit_status(60s);
    ::kill(workers[0], SIGCONT);
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_EQ(files_in(pending), 2u) << app.log();
    EXPECT_TRUE(read_history(*desktop).empty());
    EXPECT_TRUE(test::wait_until([&] { return processes_running(exe).empty(); }, 30s));
}

}  // namespace

namespace {

// Ends every process of the private executable when the test ends, however it ends.
struct EndProcessesOf {
    fs::path exe;
    ~EndProcessesOf() { kill_processes_running(exe); }
};

}  // namespace

TEST_F(TrayAppTest, TheLauncherKillsAHungAppAndLeavesOneThatQuitFromTheMenuAlone) {
    const fs::path exe = App::install(*desktop);
    EndProcessesOf cleanup{exe};
    const fs::path heartbeat = desktop->data_dir() / "heartbeat";
    auto launch = [&](const fs::path& log) {
        SpawnOptions options;
        // A hang is declared well after the 3-second beat, and looked for often.
        options.extra_env = {"QUILLORA_APP=" + exe.string(), "QUILLORA_STALE_SEC=6",
                             "QUILLORA_POLL_SEC=0.5"};
        return Child(Subprocess::spawn(
            {"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1",
             (fs::path(QUILLORA_SOURCE_DIR) / "scripts" / "quillora-launcher").string(),
             log.string()},
            options));
    };
    auto log_of = [](const fs::path& log) {
        return fs::exists(log) ? test::read_file(log) : std::string();
    };
    auto started = [&](const fs::path& log) {
        return test::wait_until(
            [&] {
                return log_of(log).find("Quillora running.") != std::string::npos &&
                       fs::exists(heartbeat);
            },
            60s);
    };

    // A main thread that stops: the heartbeat goes stale and the launcher kills the app.
    {
        const fs::path log = desktop->root() / "hung.log";
        Child launcher = launch(log);
        ASSERT_TRUE(started(log)) << log_of(log);
        // The app is the launcher's child of that name (its workers are grandchildren).
        pid_t app = 0;
        const RunResult children = run_capture(
            {"pgrep", "-P", std::to_string(launcher.pid()), "-x", exe.filename().string()});
        std::istringstream(children.out) >> app;
        ASSERT_GT(app, 0) << children.out;
        ::kill(app, SIGSTOP);
        ASSERT_TRUE(test::wait_until([&] { return !launcher.process().running(); }, 60s))
            << log_of(log);
        EXPECT_EQ(launcher.process().wait(), 128 + SIGKILL);
        EXPECT_NE(log_of(log).find("[launcher] heartbeat is"), std::string::npos) << log_of(log);
    }
    kill_processes_running(exe);  // its worker, had it not ended yet

    // Quit from the tray menu: the heartbeat file goes with it and the launcher lets it be.
    const fs::path log = desktop->root() / "quit.log";
    Child launcher = launch(log);
    ASSERT_TRUE(started(log)) << log_of(log);
    ASSERT_TRUE(quit_from_tray_menu()) << "the tray menu did not open";
    ASSERT_TRUE(test::wait_until([&] { return !launcher.process().running(); }, 60s))
        << log_of(log);
    EXPECT_EQ(launcher.process().wait(), 0) << log_of(log);
    EXPECT_FALSE(fs::exists(heartbeat));
    EXPECT_EQ(log_of(log).find("[launcher] heartbeat is"), std::string::npos) << log_of(log);
}
