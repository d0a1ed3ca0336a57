// The recorder through real PortAudio capture from a virtual microphone that each test sets up
// for itself: the ALSA file plugin (byte-exact, unpaced) and a private PulseAudio null sink
// played into with espeak-ng speech (paced like a real device). Each case runs in its own
// process, as CTest runs them, so no case starts with PortAudio already set up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/audio_recorder.h"
#include "audio/portaudio_access.h"
#include "platform/linux/linux_platform.h"
#include "support/test_support.h"
#include "util/subprocess.h"

using namespace quillora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<float> read_f32(const fs::path& path) {
    std::string bytes = test::read_file(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

void write_f32(const fs::path& path, const std::vector<float>& samples) {
    test::write_file(
        path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
}

size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Collects what the recorder hands to its per-block callback, in order.
struct ChunkLog {
    std::mutex mutex;
    std::vector<float> samples;
    AudioRecorder::ChunkCallback callback() {
        return [this](const float* s, size_t n) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), s, s + n);
        };
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

struct AudioTest : ::testing::Test {
    test::TempHome home;  // ALSA reads ~/.asoundrc from here
    test::TempDir pending;
    ChunkLog chunks;

    // Stops, then checks that the returned buffer, the per-block callback and the pending file
    // all hold the same samples in the same order.
    std::vector<float> stop_and_check(AudioRecorder& recorder) {
        std::vector<float> got = recorder.stop();
        auto writer = recorder.take_pending();
        EXPECT_TRUE(writer);
        if (!writer) return got;
        EXPECT_EQ(read_f32(writer->pcm_path()), got);
        std::lock_guard lock(chunks.mutex);
        EXPECT_EQ(chunks.samples, got);
        writer->discard();
        EXPECT_EQ(files_in(pending.path()), 0u);
        return got;
    }
};

TEST_F(AudioTest, FileMicrophoneSamplesComeBackExactlyAndInOrder) {
    // A signal where any reordering, gain, dropped or repeated block shows: a chirp with a
    // sample-index ramp on top, then silence (the plugin repeats its last frames after the end).
    const size_t n = 16000 * 3 / 2;
    std::vector<float> mic(n + 16000 * 3, 0.0f);
    for (size_t i = 0; i < n; ++i)
        mic[i] = 0.5f * std::sin(0.001f * float(i) * float(i) / 16.0f) + float(i) * 1e-6f;
    fs::path mic_file = home.path() / "mic.f32";
    write_f32(mic_file, mic);
    test::write_file(home.path() / ".asoundrc", R"(
pcm.filemic_raw {
    type file
    slave.pcm "null"
    file "/dev/null"
    infile ")" + mic_file.string() + R"("
    format "raw"
}
pcm.filemic {
    type plug
    slave { pcm "filemic_raw" format FLOAT_LE rate 16000 channels 1 }
}
pcm.!default { type asym playback.pcm "null" capture.pcm "filemic" }
)");

    AudioRecorder recorder(chunks.callback(), nullptr, pending.path());
    recorder.start();
    ASSERT_TRUE(test::wait_until([&] { return chunks.size() >= n; }, 30s));
    std::vector<float> got = stop_and_check(recorder);
    ASSERT_GE(got.size(), n);
    EXPECT_TRUE(std::equal(mic.begin(), mic.begin() + long(n), got.begin()))
        << "the captured samples differ from the microphone's";
}

TEST_F(AudioTest, NoInputDeviceRaisesAndLeavesNothing) {
    // Capture goes to a device that does not exist, and nothing else can be reached.
    test::write_file(home.path() / ".asoundrc",
                     "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"nowhere\" }\n"
                     "pcm.pulse { type null }\n");
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
    AudioRecorder recorder(chunks.callback(), nullptr, pending.path());
    EXPECT_THROW(recorder.start(), std::runtime_error);
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.take_pending(), nullptr);
    EXPECT_EQ(files_in(pending.path()), 0u);
    EXPECT_TRUE(recorder.stop().empty());
}

// The sound libraries probe every device the system's ALSA configuration names (there are no
// sound cards here) and a JACK server that is not running; all they say goes to our log, and the
// terminal gets nothing while a microphone is opened and recorded from.
TEST_F(AudioTest, OpeningTheMicrophonePrintsNothingOfTheSoundLibraries) {
    const fs::path mic_file = home.path() / "mic.f32";
    write_f32(mic_file, std::vector<float>(16000, 0.25f));
    test::write_file(home.path() / ".asoundrc", R"(
pcm.filemic_raw { type file slave.pcm "null" file "/dev/null" infile ")" +
                                                    mic_file.string() + R"(" format "raw" }
pcm.filemic { type plug slave { pcm "filemic_raw" format FLOAT_LE rate 16000 channels 1 } }
pcm.!default { type asym playback.pcm "null" capture.pcm "filemic" }
)");
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);  // no daemon is started for the probe
    test::LogCapture log;
    const fs::path err_file = home.path() / "stderr.txt";
    const int saved = dup(STDERR_FILENO);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    dup2(err, STDERR_FILENO);
    close(err);
    {
        AudioRecorder recorder(chunks.callback(), nullptr, pending.path());
        recorder.start();
        test::wait_until([&] { return chunks.size() >= 8000; }, 30s);
        stop_and_check(recorder);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    unsetenv("PULSE_SERVER");

    EXPECT_GE(chunks.size(), 8000u) << "the microphone was not recorded from";
    EXPECT_EQ(test::read_file(err_file), "");
    // The probing happened, and went to the log.
    EXPECT_TRUE(log.contains("[audio] ALSA: ")) << "no ALSA message reached the log";
    EXPECT_TRUE(log.contains("[audio] JACK: ")) << "no JACK message reached the log";
}

// The private PulseAudio microphone of test support, for one test.
class PulseMicrophone {
  public:
    explicit PulseMicrophone(const fs::path& home) {
        SpawnOptions quiet;
        quiet.pipe_stderr = true;  // it warns about running as root and without D-Bus
        daemon_ = Subprocess::spawn(test::private_pulse_command(home / "pulse", home), quiet);
        ok_ = test::private_pulse_ready();
    }
    ~PulseMicrophone() {
        daemon_.send_signal(SIGTERM);
        if (!test::wait_until([&] { return !daemon_.running(); }, 10s))
            daemon_.send_signal(SIGKILL);
        daemon_.wait();
        unsetenv("PULSE_SERVER");
    }
    bool ok() const { return ok_; }

  private:
    Subprocess daemon_;
    bool ok_ = false;
};

TEST_F(AudioTest, PacedSpeechFromAPulseMicrophoneIsCapturedInOrder) {
    PulseMicrophone mic(home.path());
    ASSERT_TRUE(mic.ok()) << "the private PulseAudio daemon did not come up";
    // Speech as a 16 kHz float WAV, with half a second of silence first: a fresh playback
    // stream loses its first ~55 ms on the monitor.
    fs::path spoken = home.path() / "spoken.wav", speech = home.path() / "speech.wav";
    fs::path speech_raw = home.path() / "speech.f32";
    ASSERT_EQ(run_capture({"espeak-ng", "-w", spoken.string(),
                           "this is a dictation test of the microphone"})
                  .exit_code,
              0);
    for (const fs::path& out : {speech, speech_raw})
        ASSERT_EQ(run_capture({"sox", spoken.string(), "-r", "16000", "-c", "1", "-e",
                               "floating-point", "-b", "32", out.string(), "pad", "0.5", "0.5"})
                      .exit_code,
                  0);
    std::vector<float> source = read_f32(speech_raw);

    AudioRecorder recorder(chunks.callback(), nullptr, pending.path());
    recorder.start();
    ASSERT_TRUE(test::wait_until([&] { return chunks.size() > 0; }, 30s)) << "no block arrived";
    auto played = std::chrono::steady_clock::now();
    ASSERT_EQ(run_capture({"paplay", "--device=vmic", speech.string()}).exit_code, 0);
    size_t after_play = chunks.size();
    ASSERT_TRUE(test::wait_until([&] { return chunks.size() >= after_play + 8000; }, 30s));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
    std::vector<float> got = stop_and_check(recorder);

    // Paced: playing the file took about its own length, and capture kept up with it.
    const double seconds = double(source.size()) / 16000.0;
    EXPECT_GT(wall, seconds * 0.8);
    // The speech is in there, undistorted: align on the first clearly non-silent sample and
    // compare the level and the shape.
    auto first_loud = [](const std::vector<float>& v) {
        return size_t(
            std::find_if(v.begin(), v.end(), [](float s) { return std::fabs(s) > 0.02f; }) -
            v.begin());
    };
    size_t s0 = first_loud(source), g0 = first_loud(got);
    ASSERT_LT(s0, source.size());
    ASSERT_LT(g0, got.size()) << "captured only silence";
    size_t len = std::min(source.size() - s0, got.size() - g0);
    ASSERT_GT(len, size_t(16000));
    double dot = 0, ss = 0, gg = 0;
    for (size_t i = 0; i < len; ++i) {
        dot += double(source[s0 + i]) * got[g0 + i];
        ss += double(source[s0 + i]) * source[s0 + i];
        gg += double(got[g0 + i]) * got[g0 + i];
    }
    EXPECT_GT(dot / std::sqrt(ss * gg), 0.95) << "the captured speech does not match the source";
    EXPECT_NEAR(std::sqrt(gg / ss), 1.0, 0.1) << "the level changed on the way";
}

// An app started before the sound server (at login, say): the first dictation cannot open the
// microphone and the readiness check (onboarding's Re-check) finds none. Once the server runs,
// both find it without a restart, and a check made while recording leaves the stream alone.
TEST_F(AudioTest, AMicrophoneThatAppearsLaterIsFoundWithoutARestart) {
    test::private_pulse_command(home.path() / "pulse", home.path());  // not started yet
    LinuxPlatform platform;
    AudioRecorder recorder(chunks.callback(), nullptr, pending.path());
    EXPECT_THROW(recorder.start(), std::runtime_error);
    EXPECT_FALSE(platform.microphone_readiness().ok);

    PulseMicrophone mic(home.path());
    ASSERT_TRUE(mic.ok()) << "the private PulseAudio daemon did not come up";
    EXPECT_TRUE(platform.microphone_readiness().ok) << platform.microphone_readiness().reason;
    EXPECT_EQ(platform.microphone_status(), MIC_AUTHORIZED);
    recorder.start();
    ASSERT_TRUE(test::wait_until([&] { return chunks.size() > 0; }, 30s)) << "no block arrived";
    EXPECT_TRUE(platform.microphone_readiness().ok);
    const size_t before = chunks.size();
    EXPECT_TRUE(test::wait_until([&] { return chunks.size() >= before + 4 * 1024; }, 30s))
        << "the check stopped the recording's stream";
    EXPECT_GE(stop_and_check(recorder).size(), before + 4 * 1024);
    // The stream closes on its teardown thread; afterwards nothing is left open.
    EXPECT_TRUE(test::wait_until([] { return portaudio_open_streams() == 0; }, 10s));
}

}  // namespace
