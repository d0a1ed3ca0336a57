// Decoding of common containers and codecs into 16 kHz mono float, from files made here with
// the ffmpeg command-line tool.
#include "engine/media_decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "support/test_support.h"
#include "util/subprocess.h"

namespace quillora::test {
namespace {
namespace fs = std::filesystem;

constexpr double SECONDS = 2.5;

// A 440 Hz tone of amplitude 0.5 in both channels of 44.1 kHz stereo (lavfi's sine is 1/8 of
// full scale), with a small test picture for video containers; "-an" makes a silent video.
fs::path make_media(const fs::path& dir, const std::string& file,
                    const std::vector<std::string>& codec) {
    const bool audio = std::find(codec.begin(), codec.end(), "-an") == codec.end();
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    if (audio)
        for (const char* a :
             {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2.5"})
            argv.push_back(a);
    if (file.ends_with(".mp4"))
        for (const char* a : {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2.5"})
            argv.push_back(a);
    if (audio)
        for (const char* a : {"-af", "volume=4,aformat=channel_layouts=stereo"}) argv.push_back(a);
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back((dir / file).string());
    RunResult r = run_capture(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed for " + file + ": " + r.err);
    return dir / file;
}

struct MediaCase {
    const char* file;
    std::vector<std::string> codec;
};
void PrintTo(const MediaCase& c, std::ostream* os) {
    *os << c.file;
}

class MediaDecodeTest : public ::testing::TestWithParam<MediaCase> {
  protected:
    TempDir dir;
};

TEST_P(MediaDecodeTest, DecodesToTheToneAtSixteenKilohertzMono) {
    const auto path = make_media(dir.path(), GetParam().file, GetParam().codec);
    const std::vector<float> samples = decode_media_file(path.string());
    // Encoder padding (AAC, MP3) adds a few tens of milliseconds at most.
    EXPECT_NEAR(samples.size() / double(MEDIA_SAMPLE_RATE), SECONDS, 0.06);
    // The sine keeps its level: a lost channel, a wrong sample format or rate would not.
    double sum = 0;
    const size_t from = samples.size() / 4, to = samples.size() * 3 / 4;
    for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    EXPECT_NEAR(std::sqrt(sum / double(to - from)), 0.5 / std::sqrt(2.0), 0.03);
    // 440 Hz at 16 kHz: about 880 zero crossings a second.
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings / (double(to - from) / MEDIA_SAMPLE_RATE), 880.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MediaDecodeTest,
    ::testing::Values(MediaCase{"tone.wav", {"-c:a", "pcm_s16le"}},
                      MediaCase{"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
                      MediaCase{"tone.ogg", {"-c:a", "libopus", "-b:a", "64k"}},
                      MediaCase{"tone.m4a", {"-c:a", "aac", "-b:a", "128k"}},
                      MediaCase{"tone.mp4", {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"}}),
    [](const auto& info) {
        std::string n = info.param.file;
        return n.substr(n.find('.') + 1);
    });

// Zero crossings a second of samples[from, to): 880 for the 440 Hz tone.
double crossing_rate(const std::vector<float>& samples, size_t from, size_t to) {
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings / (double(to - from) / MEDIA_SAMPLE_RATE);
}

TEST(MediaDecodeFormatChange, AStreamThatChangesLayoutAndRateMidWayKeepsItsLengthAndPitch) {
    TempDir dir;
    auto run = [](std::vector<std::string> argv) {
        RunResult r = run_capture(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    const std::vector<std::string> ffmpeg = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = ffmpeg;
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    // 1.5 s of stereo at 44.1 kHz, then 1 s of mono at 22.05 kHz, joined by ffmpeg without
    // re-encoding into one MPEG transport stream.
    run(with({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5", "-af",
              "volume=4,aformat=channel_layouts=stereo", "-c:a", "mp2", (dir / "a.ts").string()}));
    run(with({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-af",
              "volume=4,aformat=channel_layouts=mono", "-c:a", "mp2", (dir / "b.ts").string()}));
    run(with({"-i", "concat:" + (dir / "a.ts").string() + "|" + (dir / "b.ts").string(), "-c",
              "copy", (dir / "both.ts").string()}));
    if (HasFatalFailure()) return;

    const std::vector<float> samples = decode_media_file((dir / "both.ts").string());
    EXPECT_NEAR(samples.size() / double(MEDIA_SAMPLE_RATE), 2.5, 0.08);
    // The tone at its pitch and level on both sides of the change.
    const size_t s = MEDIA_SAMPLE_RATE;
    for (auto [from, to] : {std::pair{s / 4, s * 5 / 4}, std::pair{s * 7 / 4, s * 9 / 4}}) {
        ASSERT_LE(to, samples.size());
        EXPECT_NEAR(crossing_rate(samples, from, to), 880.0, 10.0) << from;
        double sum = 0;
        for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
        EXPECT_NEAR(std::sqrt(sum / double(to - from)), 0.5 / std::sqrt(2.0), 0.05) << from;
    }
}

TEST(MediaDecodeErrors, ReportTheDecodersReason) {
    TempDir dir;
    write_file(dir / "junk.mp3", std::string(4096, 'x') + "not audio at all");
    make_media(dir.path(), "silent-video.mp4", {"-an", "-c:v", "mpeg4"});
    struct Case {
        fs::path path;
        const char* expected;
    } cases[] = {{dir / "missing.wav", "No such file or directory"},
                 {dir / "junk.mp3", "not an audio or video file that can be read"},
                 {dir / "silent-video.mp4", "no audio stream"},
                 {dir.path(), "it is a folder, not a regular file"}};
    for (const auto& c : cases) {
        try {
            decode_media_file(c.path.string());
            ADD_FAILURE() << c.path << " decoded";
        } catch (const MediaDecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// A pipe with no writer would hold an ordinary open for ever: it is refused at once, also through
// a link with a media name.
TEST(MediaDecodeErrors, APipeIsRefusedWithoutWaitingForAWriter) {
    TempDir dir;
    const fs::path fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink(fifo, dir / "link.mp3");
    for (const fs::path& path : {fifo, dir / "link.mp3"}) {
        auto decoding = std::async(std::launch::async, [&] {
            try {
                decode_media_file(path.string());
                return std::string("decoded");
            } catch (const MediaDecodeError& e) {
                return std::string(e.what());
            }
        });
        if (decoding.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
            decoding.wait();
            ::close(writer);
            FAIL() << path << ": the decoder waited on the pipe";
        }
        EXPECT_EQ(decoding.get(), "Not transcribed: it is a named pipe, not a regular file")
            << path;
    }
}

// FFmpeg's complaints about a damaged file ("[mp3float @ 0x…] Header missing", one a frame) are
// debug lines, not text on the terminal; the error says what is wrong in our words.
TEST(MediaDecodeErrors, FfmpegsOwnMessagesGoToTheDebugLogOnly) {
    TempDir dir;
    const fs::path mp3 = make_media(dir.path(), "damaged.mp3", {"-c:a", "libmp3lame"});
    std::string bytes = read_file(mp3);
    ASSERT_GT(bytes.size(), 20000u);
    for (size_t i = 6000; i < 16000; i += 7) bytes[i] = char(0xff - bytes[i]);
    write_file(mp3, bytes);

    LogCapture log;
    const fs::path stderr_copy = dir / "stderr.txt";
    const int saved = ::dup(2);
    const int file = ::open(stderr_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, 2);
    std::string outcome = "decoded";
    try {
        decode_media_file(mp3.string());
    } catch (const MediaDecodeError& e) {
        outcome = e.what();
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(read_file(stderr_copy), "");
    bool ffmpeg_spoke = false;
    for (const std::string& line : log.lines())
        ffmpeg_spoke = ffmpeg_spoke || line.starts_with("[ffmpeg] [mp3");
    EXPECT_TRUE(ffmpeg_spoke) << "FFmpeg found nothing wrong: the damage did not show";
    EXPECT_EQ(outcome, "cannot decode " + mp3.string() +
                           ": not an audio or video file that can be read, or a damaged one");
}

}  // namespace
}  // namespace quillora::test
