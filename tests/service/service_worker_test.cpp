// TranscriptionService, file batches and crash recovery against the real worker executable on
// the synthetic fixture model: what a user meets when a worker dies, answers late, cannot load
// its model, or runs beside the other service's worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "engine/file_transcribe.h"
#include "engine/hub.h"
#include "engine/media_decode.h"
#include "engine/transcription.h"
#include "engine/whisper_catalog.h"
#include "platform/fake/fake_platform.h"
#include "recovery/recovery.h"
#include "storage/config.h"
#include "storage/history.h"
#include "storage/paths.h"
#include "storage/wav.h"
#include "support/test_support.h"
#include "util/subprocess.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::wait_until;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path fixture_dir() {
    return test::shared_dir() / "fixtures" / "whisper-synth";
}

// The synthetic model as a finished download of name's repository in the models folder.
void place_model(const std::string& name) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    fs::path repo = models_dir() / hub::repo_folder_name(CT2_REPOS.at(name));
    fs::create_directories(repo / "snapshots" / commit);
    fs::create_directories(repo / "refs");
    for (const auto& e : fs::directory_iterator(fixture_dir() / "model"))
        fs::create_symlink(fs::absolute(e.path()),
                           repo / "snapshots" / commit / e.path().filename());
    test::write_file(repo / "refs" / "main", commit);
}

std::vector<float> clip(const std::string& name) {
    return decode_media_file((fixture_dir() / "inputs" / (name + ".wav")).string());
}

std::vector<float> repeated(const std::vector<float>& audio, int times) {
    std::vector<float> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), audio.begin(), audio.end());
    return out;
}

// Our child processes started as workers.
std::vector<pid_t> worker_children() {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid != ::getpid() || state == 'Z') continue;
        std::ifstream cmd(e.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), {});
        if (args.find("--transcription-worker") != std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// CPU seconds a process has used so far: an idle worker uses none, a transcribing one plenty.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (close == std::string::npos ||
        std::sscanf(line.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0.0;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Waits until the service's only worker is at work on a command.
bool wait_busy() {
    auto pids = worker_children();
    if (pids.size() != 1) return false;
    double before = cpu_seconds(pids[0]);
    return wait_until([&] { return cpu_seconds(pids[0]) > before + 0.3; }, 60s);
}

class RealWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        home_ = std::make_unique<test::TempHome>();
        place_model("base");
        place_model("tiny");
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return worker_children().empty(); }, 20s))
            << "a worker outlived its service";
        home_.reset();
    }
    WorkerLaunch real() const {
        return {(test::bin_dir() / "quillora").string(), {"HF_HUB_OFFLINE=1"}};
    }
    fs::path home() const { return home_->path(); }

    std::unique_ptr<test::TempHome> home_;
};

TEST_F(RealWorkerTest, ConcurrentCallersAndTwoServicesEachGetTheirOwnTranscript) {
    TranscriptionService dictation("base", real());
    auto a = clip("en_short"), b = clip("en_long");
    std::string ref_a = dictation.transcribe(a, "en"), ref_b = dictation.transcribe(b, "en");
    ASSERT_NE(ref_a, "");
    ASSERT_NE(ref_a, ref_b) << "the two clips must be told apart";

    auto ta = std::async(std::launch::async, [&] { return dictation.transcribe(a, "en"); });
    auto tb = std::async(std::launch::async, [&] { return dictation.transcribe(b, "en"); });
    EXPECT_EQ(ta.get(), ref_a);
    EXPECT_EQ(tb.get(), ref_b);

    // The file service runs its own worker beside the dictation worker.
    TranscriptionService files("tiny", real());
    auto wav = (fixture_dir() / "inputs" / "en_long.wav").string();
    auto tf = std::async(std::launch::async, [&] { return files.transcribe_path(wav, "en"); });
    auto td = std::async(std::launch::async, [&] { return dictation.transcribe(a, "en"); });
    auto [file_text, duration] = tf.get();
    EXPECT_EQ(td.get(), ref_a);
    EXPECT_EQ(file_text, ref_b);
    EXPECT_NEAR(duration, 9.67, 0.05);
    EXPECT_EQ(worker_children().size(), 2u);
    EXPECT_EQ(files.current_loaded_name(), "tiny");
    EXPECT_EQ(dictation.current_loaded_name(), "base");
}

// Descriptors of ours that hold a recording handed to a worker.
int open_handoffs() {
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().find("quillora-audio") != std::string::npos)
            ++count;
    }
    return count;
}

// A full or unusable temporary folder does not stop a dictation: the samples reach the worker
// in memory, and nothing of them stays open once the reply is in.
TEST_F(RealWorkerTest, RecordingReachesTheWorkerWithoutTheTemporaryFolder) {
    TranscriptionService service("base", real());
    auto a = clip("en_short");
    std::string ref = service.transcribe(a, "en");
    ASSERT_NE(ref, "");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    test::write_file(home() / "not-a-folder", "");
    ::setenv("TMPDIR", (home() / "not-a-folder").c_str(), 1);
    TranscribeOutcome outcome = service.transcribe_outcome(a, "en");
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(outcome.text, ref);
    EXPECT_FALSE(outcome.failure) << *outcome.failure;
    EXPECT_EQ(open_handoffs(), 0);
}

TEST_F(RealWorkerTest, KilledWorkerGivesEmptyAtOnceAndTheNextCallStartsANewOne) {
    TranscriptionService service("base", real());
    auto a = clip("en_short");
    std::string ref = service.transcribe(a, "en");
    ASSERT_NE(ref, "");
    ASSERT_EQ(worker_children().size(), 1u);
    pid_t first = worker_children().at(0);

    auto long_audio = repeated(clip("en_long"), 30);
    auto pending =
        std::async(std::launch::async, [&] { return service.transcribe(long_audio, "en"); });
    ASSERT_TRUE(wait_busy());
    auto killed_at = Clock::now();
    ::kill(first, SIGKILL);
    EXPECT_EQ(pending.get(), "");
    EXPECT_LT(seconds_since(killed_at), 2.5);

    EXPECT_EQ(service.transcribe(a, "en"), ref);
    auto now = worker_children();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now.at(0), first);
}

TEST_F(RealWorkerTest, LateReplyIsNeverTakenForTheNextCommand) {
    LogCapture log;
    ServiceTimings timings;
    timings.transcribe_path_wait_sec = 0.5;
    TranscriptionService service("base", real(), timings);
    auto a = clip("en_short");
    std::string ref = service.transcribe(a, "en");
    ASSERT_NE(ref, "");

    auto long_wav = home() / "long.wav";
    // Long enough to outlast the half-second wait however fast the engine gets.
    write_wav_pcm16(long_wav, repeated(clip("en_long"), 40), 16000);
    try {
        service.transcribe_path(long_wav.string(), "en");
        ADD_FAILURE() << "the reply should have come too late";
    } catch (const TranscriptionError& e) {
        EXPECT_STREQ(e.what(), "Transcription worker died");
    }
    EXPECT_TRUE(log.contains("[transcribe] worker response timeout (transcribe_path)"));
    // The long file's reply arrives while this command waits; it must not be taken for ours.
    EXPECT_EQ(service.transcribe(a, "en"), ref);
    EXPECT_EQ(service.transcribe(a, "en"), ref);
}

// Blocks of a dictation handed over while it is recorded, as the audio thread does.
void feed(TranscriptionService& service, const std::vector<float>& audio, size_t from, size_t to) {
    for (size_t at = from; at < to; at += 1024)
        service.add_dictation_audio(audio.data() + at, std::min<size_t>(1024, to - at));
}

// A dictation streamed to the worker while it is recorded ends with the text of the whole
// recording sent at the stop: when the worker keeps it, when it dies in the middle (the next
// worker gets the recording whole), and after a cancelled one.
TEST_F(RealWorkerTest, AStreamedDictationGivesTheTextOfTheWholeRecording) {
    WorkerLaunch launch = real();
    launch.extra_env.push_back("QUILLORA_SAMPLING_SEED=5");  // one text for one recording
    TranscriptionService service("base", launch);
    auto audio = repeated(clip("en_long"), 7);
    const std::vector<std::string> languages = {"en", "de"};
    const TranscribeOutcome want =
        service.transcribe_outcome(audio, std::nullopt, "Quillora", languages);
    ASSERT_FALSE(want.failure) << *want.failure;

    struct Case {
        const char* name;
        bool kill_midway;
    };
    for (const Case c : {Case{"kept", false}, Case{"worker killed midway", true}}) {
        SCOPED_TRACE(c.name);
        const uint64_t d = service.begin_dictation(std::nullopt, "Quillora", languages);
        feed(service, audio, 0, audio.size() / 2);
        if (c.kill_midway) {
            ASSERT_EQ(worker_children().size(), 1u);
            ::kill(worker_children().at(0), SIGKILL);
            ASSERT_TRUE(wait_until([&] { return !service.ready(); }, 20s));
        }
        feed(service, audio, audio.size() / 2, audio.size());
        const TranscribeOutcome got =
            service.finish_dictation(d, audio, std::nullopt, "Quillora", languages);
        EXPECT_FALSE(got.failure) << *got.failure;
        EXPECT_EQ(got.text, want.text);
    }

    // A cancelled dictation leaves nothing behind for the next one.
    const uint64_t cancelled = service.begin_dictation(std::nullopt, "Quillora", languages);
    feed(service, audio, 0, 16000 * 5);
    service.cancel_dictation(cancelled);
    const uint64_t d = service.begin_dictation(std::nullopt, "Quillora", languages);
    EXPECT_NE(d, cancelled);
    feed(service, audio, 0, audio.size());
    EXPECT_EQ(service.finish_dictation(cancelled, audio, std::nullopt, "Quillora", languages).text,
              want.text)
        << "a finish of a dictation no longer open transcribes the recording whole";
    EXPECT_EQ(service.finish_dictation(d, audio, std::nullopt, "Quillora", languages).text,
              want.text);
}

TEST_F(RealWorkerTest, ModelsThatCannotLoad) {
    LogCapture log;
    {  // Not downloaded and no network: the load fails and says so at once.
        TranscriptionService service("small", real());
        auto start = Clock::now();
        try {
            service.transcribe_path((fixture_dir() / "inputs" / "en_short.wav").string());
            ADD_FAILURE() << "expected a failure";
        } catch (const TranscriptionError& e) {
            EXPECT_STREQ(e.what(), "Model failed to load");
        }
        EXPECT_LT(seconds_since(start), 60.0) << "must not wait out the 300-second limit";
        EXPECT_TRUE(log.contains("[transcribe] worker load failed: "));
    }
    {  // A swap to it keeps the old model answering.
        TranscriptionService service("base", real());
        auto a = clip("en_short");
        std::string ref = service.transcribe(a, "en");
        std::promise<std::string> outcome;
        service.swap_model_async("small", [&](const std::string& s) {
            if (s != "loading") outcome.set_value(s);
        });
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
        EXPECT_THAT(f.get(), ::testing::StartsWith("error: "));
        EXPECT_EQ(service.current_loaded_name(), "base");
        EXPECT_EQ(service.model_name(), "small");
        EXPECT_EQ(service.transcribe(a, "en"), ref);
    }
}

TEST_F(RealWorkerTest, IdleTimerFiringDuringACommandWaitsForIt) {
    LogCapture log;
    ServiceTimings timings;
    timings.idle_unload_sec = 3;
    TranscriptionService service("base", real(), timings);
    auto wav = (fixture_dir() / "inputs" / "en_long.wav").string();
    std::string ref = service.transcribe_path(wav, "en").first;

    auto long_audio = repeated(clip("en_long"), 40);  // keeps the worker busy for a while
    auto busy =
        std::async(std::launch::async, [&] { return service.transcribe(long_audio, "en"); });
    ASSERT_TRUE(wait_busy());
    service.schedule_idle_unload(0.1);
    EXPECT_NE(busy.get(), "") << "the worker was stopped under the command";
    EXPECT_FALSE(log.contains("worker stopped"));
    EXPECT_TRUE(wait_until([&] { return log.contains("worker stopped"); }, 30s));
    EXPECT_EQ(service.current_loaded_name(), std::nullopt);
}

TEST_F(RealWorkerTest, BatchOfFiles) {
    auto dir = home() / "media";
    fs::create_directories(dir);
    fs::copy_file(fixture_dir() / "inputs" / "en_short.wav", dir / "talk.final.wav");
    test::write_file(dir / "broken.mp3", "this is not audio at all");
    TranscriptionService service("base", real());
    auto results =
        transcribe_files_async({(dir / "talk.final.wav").string(), (dir / "gone.wav").string(),
                                (dir / "broken.mp3").string()},
                               service, "en", {})
            .get();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].error, std::nullopt);
    EXPECT_EQ(results[0].text, service.transcribe(clip("en_short"), "en"));
    EXPECT_EQ(test::read_file(dir / "talk.final.txt"), results[0].text);
    EXPECT_EQ(results[1].error, "File not found");
    ASSERT_TRUE(results[2].error.has_value());
    EXPECT_FALSE(results[2].error->empty());
    EXPECT_EQ(results[2].output_txt, std::nullopt);
}

// The languages detection may choose from reach the worker from a dictation and from a batch
// whose language is automatic: one allowed language transcribes as if it had been given.
TEST_F(RealWorkerTest, AnAllowListReachesTheWorkerForDictationsAndFiles) {
    WorkerLaunch launch = real();
    launch.extra_env.push_back("QUILLORA_SAMPLING_SEED=5");
    TranscriptionService service("base", launch);
    const auto audio = clip("de_speech");
    const std::string german = service.transcribe(audio, "de");
    ASSERT_NE(german, service.transcribe(audio)) << "the clip must not be detected as German";
    EXPECT_EQ(service.transcribe(audio, std::nullopt, std::nullopt, {"de"}), german);

    const fs::path file = fixture_dir() / "inputs" / "de_speech.wav";
    const auto media = home() / "media";
    fs::create_directories(media);
    fs::copy_file(file, media / "talk.wav");
    const auto results =
        transcribe_files_async({(media / "talk.wav").string()}, service, std::nullopt, {"de"})
            .get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, service.transcribe_path(file.string(), "de").first);
}

TEST_F(RealWorkerTest, RecordingsOfAKilledRunAreRecoveredAtTheNextStart) {
    auto fake = std::make_shared<FakePlatform>();
    struct Restore {
        std::shared_ptr<Platform> previous;
        ~Restore() { install_platform(previous); }
    } restore{install_platform(fake)};
    LogCapture log;
    // A run records a clip and is killed mid-recording.
    auto speech = clip("en_short");
    auto raw = home() / "speech.f32";
    test::write_file(raw, std::string(reinterpret_cast<const char*>(speech.data()),
                                      speech.size() * sizeof(float)));
    {
        SpawnOptions options;
        options.pipe_stdout = true;
        auto child = Subprocess::spawn(
            {(test::bin_dir() / "recording_child").string(), raw.string()}, options);
        char buf[16] = {};
        ASSERT_GT(::read(child.stdout_fd(), buf, sizeof buf - 1), 0);
        EXPECT_STREQ(buf, "recorded\n");
        child.send_signal(SIGKILL);
        child.wait();
    }
    // The next start comes later than the settle time of a recording still being written.
    for (const auto& e : fs::directory_iterator(pending_dir()))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 10s);

    Config config(home() / "config.json");
    HistoryStore history(config, home() / "history.json", home() / "recordings");
    TranscriptionService service("base", real());
    std::promise<int> done;
    ASSERT_TRUE(
        start_recovery(service, history, "en", std::nullopt, [&](int n) { done.set_value(n); }));
    auto restored = done.get_future();
    ASSERT_EQ(restored.wait_for(180s), std::future_status::ready);
    EXPECT_EQ(restored.get(), 1);

    std::string expected = service.transcribe(speech, "en");
    auto entries = history.all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, expected);
    EXPECT_NEAR(entries[0].duration_sec, 3.47, 0.05);
    EXPECT_EQ(fake->clipboard(), expected);
    ASSERT_EQ(fake->notifications().size(), 1u);
    EXPECT_EQ(fake->notifications()[0].text, recovery_message(1));
    EXPECT_TRUE(fs::is_empty(pending_dir()));
}

}  // namespace
}  // namespace quillora
