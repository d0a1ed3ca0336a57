// Subtitles and JSON from the --transcribe command on the synthetic model, for a recording
// longer than one window of the engine, read back by FFmpeg as a player would.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "engine/media_decode.h"
#include "storage/paths.h"
#include "storage/wav.h"
#include "support/test_support.h"
#include "util/json.h"
#include "util/subprocess.h"
#include "worker_process.h"
#include "worker_support.h"

namespace quillora::test {
namespace {
namespace fs = std::filesystem;

// One timed cue or segment: start and end in seconds, and the single line of text that follows its
// timing line.
struct Cue {
    double start, end;
    std::string text;
};

// Reads four capture groups from first on as hours, minutes, seconds and milliseconds;
// "00:01:02,345" gives 0 × 3600 + 1 × 60 + 2 + 345 / 1000 = 62.345 s.
double seconds_of(const std::smatch& m, size_t first) {
    return std::stoi(m[first]) * 3600.0 + std::stoi(m[first + 1]) * 60.0 + std::stoi(m[first + 2]) +
           std::stoi(m[first + 3]) / 1000.0;
}

// The cues of an SRT or WebVTT file, with the separator of its milliseconds.
std::vector<Cue> read_cues(const std::string& file, char separator) {
    // WebVTT separates milliseconds with a dot, which is escaped because a bare dot in a regex
    // matches any character; SRT uses a comma.
    const std::string sep = separator == ',' ? "," : "\\.";
    // Hours take two or more digits. Groups 1 to 4 are the start and 5 to 8 the end, which is why
    // seconds_of is called with 1 and 5.
    const std::regex timing("^(\\d{2,}):(\\d{2}):(\\d{2})" + sep +
                            "(\\d{3}) --> (\\d{2,}):(\\d{2}):(\\d{2})" + sep + "(\\d{3})$");
    std::vector<Cue> cues;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // regex_match needs the whole line to match, so cue numbers, text lines, blank lines and
        // the WEBVTT header are all passed over.
        if (!std::regex_match(line, m, timing)) continue;
        Cue cue{seconds_of(m, 1), seconds_of(m, 5), ""};
        // Only the first text line of a cue is kept; any further lines fail the timing match and
        // are skipped.
        std::getline(lines, cue.text);
        cues.push_back(cue);
    }
    return cues;
}

class TranscribeFormatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QUILLORA_REQUIRE_SHARED();
        place_fixture_model(models_dir(), "base");
        // Talk and pauses, about 45 s: the engine decodes it in more than one window.
        const fs::path inputs = shared_dir() / "fixtures" / "whisper-synth" / "inputs";
        // Two seconds of silence at 16 kHz, 32000 samples, put after every clip.
        const std::vector<float> pause(2 * 16000, 0.0f);
        for (const char* clip :
             {"en_long", "en_short", "de_speech", "en_long", "en_short", "en_long", "en_short"}) {
            // Each fixture is decoded to 16 kHz mono float and appended, so the recording is
            // written back below at that same rate.
            const auto speech = decode_media_file((inputs / (std::string(clip) + ".wav")).string());
            samples.insert(samples.end(), speech.begin(), speech.end());
            samples.insert(samples.end(), pause.begin(), pause.end());
        }
        // The recording sits alone in tmp, so the outputs land beside it as lecture.srt,
        // lecture.vtt and lecture.json, and the unknown-format test can check that nothing else
        // appears.
        lecture = tmp.path() / "lecture.wav";
        write_wav_pcm16(lecture, samples, 16000);
    }

    TempHome home;
    ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
    ScopedEnv seed{"QUILLORA_SAMPLING_SEED", "7"};  // the same cues at every run
    TempDir tmp;
    std::vector<float> samples;
    fs::path lecture;
};

TEST_F(TranscribeFormatsTest, SubtitlesOfALongRecordingPlayInOrderInsideIt) {
    // The length comes from the sample count at 16 kHz and must pass 40 s, so the engine needs
    // more than one window.
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    ASSERT_GT(duration, 40.0);
    // One --format takes a comma list and a second adds json; the summary line is checked below to
    // name the outputs in the order srt, vtt, json.
    RunResult r = run_capture({(bin_dir() / "quillora").string(), "--transcribe", "--model", "base",
                               "--format", "srt,vtt", "--format", "json", lecture.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path srt = tmp.path() / "lecture.srt", vtt = tmp.path() / "lecture.vtt",
                   json = tmp.path() / "lecture.json";
    char seconds[32];
    // The summary prints the length with one decimal, so 45.03 s appears as "45.0".
    std::snprintf(seconds, sizeof seconds, "%.1f", duration);
    EXPECT_NE(r.out.find("✓ " + lecture.string() + " (" + seconds + "s) → "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(srt.string() + ", " + vtt.string() + ", " + json.string()),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(tmp.path() / "lecture.txt")) << "only the formats asked for";

    // FFmpeg reads both subtitle files without complaint, and finds in each the cues we wrote
    // (a file of subtitles alone needs "-c:s copy" to go to the null muxer).
    const std::vector<Cue> cues = read_cues(read_file(srt), ',');
    // Each file is read twice: to the null muxer, where any parsing complaint would show on
    // stderr, and converted to SRT, whose cues must match ours one for one.
    for (const fs::path& file : {srt, vtt}) {
        RunResult ff = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(),
                                    "-c:s", "copy", "-f", "null", "-"});
        EXPECT_EQ(ff.exit_code, 0) << file << ff.err;
        EXPECT_EQ(ff.err, "") << file;
        RunResult as_srt = run_capture(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "srt", "-"});
        EXPECT_EQ(as_srt.exit_code, 0) << file << as_srt.err;
        const std::vector<Cue> read_back = read_cues(as_srt.out, ',');
        ASSERT_EQ(read_back.size(), cues.size()) << file << "\n" << as_srt.out;
        for (size_t i = 0; i < cues.size(); ++i) {
            EXPECT_DOUBLE_EQ(read_back[i].start, cues[i].start) << file << " " << i;
            EXPECT_DOUBLE_EQ(read_back[i].end, cues[i].end) << file << " " << i;
            EXPECT_EQ(read_back[i].text, cues[i].text) << file << " " << i;
        }
    }

    const Json doc = Json::parse(read_file(json));
    // The JSON duration must agree with the sample count to within 10 ms.
    EXPECT_NEAR(doc["duration"].get<double>(), duration, 0.01);
    EXPECT_TRUE(doc["language"].is_string() || doc["language"].is_null()) << doc.dump();
    std::vector<Cue> segments;
    for (const Json& s : doc["segments"])
        segments.push_back({s["start"].get<double>(), s["end"].get<double>(), s["text"]});

    const std::string srt_text = read_file(srt), vtt_text = read_file(vtt);
    // rfind from position 0 succeeds only when the file starts with the WebVTT header and a blank
    // line.
    EXPECT_EQ(vtt_text.rfind("WEBVTT\n\n", 0), 0u);
    const std::vector<Cue> vtt_cues = read_cues(vtt_text, '.');
    ASSERT_EQ(vtt_cues.size(), cues.size());
    double previous_end = 0;
    size_t longest_segment = 0;
    // The length in bytes of the longest segment text decides below whether a split into more cues
    // must have happened.
    for (const Cue& s : segments) longest_segment = std::max(longest_segment, s.text.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        // Cues must not overlap: each starts no earlier than the previous one ends, and none ends
        // past the recording.
        EXPECT_LE(previous_end, cues[i].start) << i << "\n" << srt_text;
        EXPECT_LE(cues[i].start, cues[i].end) << i;
        EXPECT_LE(cues[i].end, duration) << i;
        EXPECT_FALSE(cues[i].text.empty()) << i;
        // Each cue number from 1 up must appear followed by a newline somewhere in the SRT text.
        EXPECT_NE(srt_text.find(std::to_string(i + 1) + "\n"), std::string::npos);
        EXPECT_DOUBLE_EQ(vtt_cues[i].start, cues[i].start);
        EXPECT_DOUBLE_EQ(vtt_cues[i].end, cues[i].end);
        previous_end = cues[i].end;
    }
    // Every segment is in the subtitles; a long one is split into several cues.
    ASSERT_FALSE(cues.empty()) << "the model heard nothing: no cue to check";
    EXPECT_GE(cues.size(), segments.size());
    // When any segment text is longer than 84 bytes, at least one segment must have become several
    // cues, so cues outnumber segments.
    if (longest_segment > 84) {
        EXPECT_GT(cues.size(), segments.size()) << srt_text;
    }
    for (size_t i = 1; i < segments.size(); ++i)
        EXPECT_LE(segments[i - 1].start, segments[i].start) << i;
    if (!segments.empty()) {
        EXPECT_LE(segments.back().end, duration + 0.01);
    }
}

TEST_F(TranscribeFormatsTest, AnUnknownFormatIsRefusedBeforeAnythingRuns) {
    RunResult r = run_capture(
        {(bin_dir() / "quillora").string(), "--transcribe", "--format", "docx", lecture.string()});
    // Exit code 2 is expected for the refused command-line option.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("unknown format \"docx\" (one of: txt, srt, vtt, json)"),
              std::string::npos)
        << r.err;
    // The first entry of tmp must still be the recording; with nothing written it is the only
    // entry.
    EXPECT_EQ(fs::directory_iterator(tmp.path())->path(), lecture) << "nothing written";
}

}  // namespace
}  // namespace quillora::test
