// Batch file transcription against the fake worker: one result per file in input order, the
// sibling .txt beside each transcribed file, and failures that never stop the batch.
#include "engine/file_transcribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <tuple>

#include "engine/transcription.h"

#include "fake_rig.h"
#include "util/json.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Each case pairs an input with its expected transcript path. Only the dot after the last slash
// can start an extension, and leading dots of the name start none. So "/m/.hidden" and
// "/m/..double" get ".txt" appended, "/m/.hidden.wav" loses ".wav", and "/m/name." has its bare
// trailing dot replaced.
TEST(SiblingTxtPath, ReplacesTheExtensionOrAppends) {
    struct Case {
        const char *input, *expected;
    } cases[] = {
        {"/m/talk.m4a", "/m/talk.txt"},
        {"/m/recording.final.mp3", "/m/recording.final.txt"},
        {"/m/noext", "/m/noext.txt"},
        {"/m/.hidden", "/m/.hidden.txt"},    // a leading dot begins no extension
        {"/m/..double", "/m/..double.txt"},  // nor do several
        {"/m/.hidden.wav", "/m/.hidden.txt"},
        {"/m/name.", "/m/name.txt"},
        {"/m.d/clip", "/m.d/clip.txt"},  // dots of the folder do not count
        {"talk.m4a", "talk.txt"},
    };
    // Streaming the input after a failed check names the failing case in the output.
    for (const auto& c : cases) EXPECT_EQ(sibling_txt_path(c.input), c.expected) << c.input;
}

// The fixture comes from FakeWorkerTest: dir() is a scratch folder for the test's files, and
// fake() is what the service is built on.
class FileTranscribeTest : public test::FakeWorkerTest {};

// One batch covers five outcomes: a normal file whose old, longer transcript must be replaced; a
// path that does not exist; a file whose "CORRUPT" content gives a decode error; a file whose
// transcript cannot be written; and a name without an extension. The first on-file callback also
// throws.
TEST_F(FileTranscribeTest, EveryFileGetsOneResultAndTheBatchGoesOn) {
    LogCapture log;
    auto media = dir() / "media";
    auto locked = dir() / "locked";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(locked);
    test::write_file(media / "talk.m4a", "first words");
    // The old transcript is longer than the new one, so a write that did not truncate would leave
    // its tail behind. The exact read-back further down catches that.
    test::write_file(media / "talk.txt", "an old and much longer transcript");
    test::write_file(media / "broken.mp4", "CORRUPT");
    test::write_file(media / "voice memo", "no extension");
    test::write_file(locked / "note.wav", "kept in the result");
    // Blocking the temporary ".tmp" name as well as the final name makes the write fail whichever
    // of the two names the writer creates first.
    if (::geteuid() == 0) {
        // Folder modes do not bind root; a folder in the transcript's place fails the write.
        std::filesystem::create_directories(locked / "note.txt");
        std::filesystem::create_directories(locked / "note.txt.tmp");
    }
    // Read and search only: note.wav can still be read for transcription, but nothing can be
    // created in the folder.
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

    std::vector<std::string> paths = {
        (media / "talk.m4a").string(),   (media / "vanished.wav").string(),
        (media / "broken.mp4").string(), (locked / "note.wav").string(),
        (media / "voice memo").string(),
    };
    TranscriptionService service("base", fake(), test::fast_timings());
    // The callbacks may run on the batch's own thread, so everything they touch is guarded by this
    // mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    int all_calls = 0;
    auto future = transcribe_files_async(
        paths, service, std::nullopt, {},
        [&](const FileResult& r) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(r.path);
            // Throwing from the first call checks that a broken listener is logged and neither
            // skips the later callbacks nor stops the batch. The expected "seen" list still holds
            // all five paths in input order.
            if (seen.size() == 1) throw std::runtime_error("listener broke");
        },
        [&](const std::vector<FileResult>& all) {
            std::lock_guard<std::mutex> lock(mutex);
            ++all_calls;
            // The all-done callback gets the whole list, five entries even though three files
            // failed.
            EXPECT_EQ(all.size(), 5u);
        });
    // The bounded wait makes a hung batch fail the test instead of blocking it forever.
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto results = future.get();
    // Write access is restored before any assertion can abort the test, so the folder can still be
    // removed afterwards.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

    EXPECT_EQ(seen, paths) << "the on-file callback runs for every file, in order";
    EXPECT_EQ(all_calls, 1);
    ASSERT_EQ(results.size(), 5u);

    // The fake returns the file's content followed by the model name in brackets. "first words" is
    // 11 bytes and the duration is 0.011 s, so the fake counts one millisecond of media per byte.
    EXPECT_EQ(results[0].text, "first words [base]");
    EXPECT_EQ(results[0].error, std::nullopt);
    EXPECT_DOUBLE_EQ(results[0].duration_sec, 0.011);
    EXPECT_EQ(results[0].output_txt, (media / "talk.txt").string());
    // Equality with the shorter text proves the old file was replaced whole and that no line end
    // is appended.
    EXPECT_EQ(test::read_file(media / "talk.txt"), "first words [base]") << "replaced, no line end";

    // A missing input yields an error, empty text and no output path, and the batch moves on to
    // the next file.
    EXPECT_EQ(results[1].error, "File not found");
    EXPECT_EQ(results[1].text, "");
    EXPECT_EQ(results[1].output_txt, std::nullopt);

    // A decode failure writes nothing, so no broken.txt appears beside the input.
    EXPECT_EQ(results[2].error, "Invalid data found when processing input");
    EXPECT_EQ(results[2].output_txt, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(media / "broken.txt"));

    // Transcription worked but saving failed: the error stays empty, the text is kept and
    // output_txt is empty. The failure shows only in the log, under the input's path.
    EXPECT_EQ(results[3].error, std::nullopt) << "a transcript that cannot be saved still counts";
    EXPECT_EQ(results[3].text, "kept in the result [base]");
    EXPECT_EQ(results[3].output_txt, std::nullopt);
    EXPECT_TRUE(log.contains("[file] write failed for " + paths[3] + ": "));

    // A name without an extension gets ".txt" appended, spaces and all.
    EXPECT_EQ(results[4].output_txt, (media / "voice memo.txt").string());
    EXPECT_EQ(test::read_file(media / "voice memo.txt"), "no extension [base]");
    // The listener's exception message reaches the log rather than escaping the batch.
    EXPECT_TRUE(log.contains("listener broke"));
}

// notes.txt would be its own sibling transcript, and take.txt is a hard link to take.wav, so
// writing either transcript would overwrite the input. Both are refused with the same error and
// left byte for byte as they were, while fine.wav in the same batch is transcribed normally.
TEST_F(FileTranscribeTest, AnInputIsNeverReplacedByItsOwnTranscript) {
    test::write_file(dir() / "notes.txt", "dictated notes");
    test::write_file(dir() / "take.wav", "spoken take");
    // The transcript's name is a second name of the input itself.
    std::filesystem::create_hard_link(dir() / "take.wav", dir() / "take.txt");
    test::write_file(dir() / "fine.wav", "fine words");
    std::vector<std::string> paths = {(dir() / "notes.txt").string(), (dir() / "take.wav").string(),
                                      (dir() / "fine.wav").string()};
    TranscriptionService service("base", fake(), test::fast_timings());
    // With no callbacks passed, the future alone carries the results.
    auto results = transcribe_files_async(paths, service, std::nullopt, {}).get();
    ASSERT_EQ(results.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(results[i].error, "Not transcribed: its transcript would replace the file itself")
            << paths[i];
        EXPECT_EQ(results[i].text, "");
        EXPECT_EQ(results[i].output_txt, std::nullopt);
    }
    EXPECT_EQ(test::read_file(dir() / "notes.txt"), "dictated notes");
    EXPECT_EQ(test::read_file(dir() / "take.wav"), "spoken take");
    EXPECT_EQ(results[2].error, std::nullopt);
    EXPECT_EQ(test::read_file(dir() / "fine.txt"), "fine words [base]");
}

// srt, vtt and json are requested, but not txt. The talk.vtt folder blocks one format. "outputs"
// lists only the files actually written, in request order, and "unwritten" lists the blocked one.
TEST_F(FileTranscribeTest, EachChosenFormatIsWrittenBesideTheInputFromTheTimedSegments) {
    LogCapture log;
    test::write_file(dir() / "talk.m4a", "hello there friend");
    // This old subtitle file is replaced by the new one, as the exact SRT read-back shows.
    test::write_file(dir() / "talk.srt", "an old subtitle file");
    // A folder where the WebVTT file would go cannot be replaced: that file alone is missing.
    std::filesystem::create_directories(dir() / "talk.vtt");
    TranscriptionService service("base", fake(), test::fast_timings());
    const std::string input = (dir() / "talk.m4a").string();
    // With "timed", the fake gives one segment per word, each starting 2 s after the previous one
    // and lasting 1.5 s, as the expected SRT and JSON show.
    auto results =
        transcribe_files_async({input}, service, "timed", {}, {}, {},
                               {OutputFormat::srt, OutputFormat::vtt, OutputFormat::json})
            .get();
    ASSERT_EQ(results.size(), 1u);
    const FileResult& r = results[0];
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.text, "hello there friend [base]");
    EXPECT_EQ(r.outputs, (std::vector<std::string>{(dir() / "talk.srt").string(),
                                                   (dir() / "talk.json").string()}));
    EXPECT_EQ(r.unwritten, std::vector<std::string>{(dir() / "talk.vtt").string()});
    EXPECT_EQ(r.output_txt, std::nullopt) << "no .txt was asked for";
    EXPECT_FALSE(std::filesystem::exists(dir() / "talk.txt"));
    EXPECT_TRUE(log.contains("[file] write failed for " + input + ": "));

    // SRT cues are numbered from 1, use a comma before the milliseconds and each end with a blank
    // line.
    EXPECT_EQ(test::read_file(dir() / "talk.srt"),
              "1\n00:00:00,000 --> 00:00:01,500\nhello\n\n"
              "2\n00:00:02,000 --> 00:00:03,500\nthere\n\n"
              "3\n00:00:04,000 --> 00:00:05,500\nfriend\n\n");
    // The JSON carries the language, the duration and each segment's start, end and text as
    // numbers and strings.
    const Json json = Json::parse(test::read_file(dir() / "talk.json"));
    EXPECT_EQ(json["language"], "en");
    EXPECT_EQ(json["duration"], 6.0);
    ASSERT_EQ(json["segments"].size(), 3u);
    EXPECT_EQ(json["segments"][2], Json::parse(R"({"start": 4.0, "end": 5.5, "text": "friend"})"));
}

// The corrections table maps the heard phrase to its replacement. The corrected text must appear
// in both the returned result and memo.txt, not in just one of them.
TEST_F(FileTranscribeTest, CorrectionsReachBothTheResultAndTheTranscriptFile) {
    test::write_file(dir() / "memo.wav", "quill ora notes");
    TranscriptionService service("base", fake(), test::fast_timings());
    auto results =
        transcribe_files_async({(dir() / "memo.wav").string()}, service, std::nullopt, {}, {}, {},
                               {}, {}, Corrections{{{"quill ora", "Quillora"}}, false})
            .get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "Quillora notes [base]");
    EXPECT_EQ(test::read_file(dir() / "memo.txt"), "Quillora notes [base]");
}

// Even an empty batch calls the all-done callback with an empty list and, at its end, arms the
// idle unload. With idle_unload_sec at 0.5 the loaded model must go soon after.
TEST_F(FileTranscribeTest, BatchEndsByArmingTheIdleUnload) {
    LogCapture log;
    auto timings = test::fast_timings();
    timings.idle_unload_sec = 0.5;
    TranscriptionService service("base", fake(), timings);
    service.ensure_loading();
    // The model is loaded first so that its later unload can be observed.
    ASSERT_TRUE(test::wait_until([&] { return service.ready(); }, 15s));

    std::vector<FileResult> reported;
    bool called = false;
    auto future = transcribe_files_async({}, service, "en", {}, {}, [&](const auto& all) {
        called = true;
        reported = all;
    });
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(called);
    EXPECT_TRUE(reported.empty());
    // current_loaded_name turning empty within the wait shows the unload fired.
    EXPECT_TRUE(test::wait_until([&] { return !service.current_loaded_name(); }, 15s));
}

// With FAKE_FAIL_MODELS=base the model never loads. Each file then gets its own "Model failed to
// load" result instead of the batch aborting.
TEST_F(FileTranscribeTest, AModelThatCannotLoadFailsEachFile) {
    test::write_file(dir() / "a.wav", "x");
    test::write_file(dir() / "b.wav", "y");
    TranscriptionService service("base", fake({"FAKE_FAIL_MODELS=base"}), test::fast_timings());
    auto results = transcribe_files_async({(dir() / "a.wav").string(), (dir() / "b.wav").string()},
                                          service, std::nullopt, {})
                       .get();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_EQ(r.error, "Model failed to load");
}

// The fake tells three segments per file ("segments=3"); a file's later segments wait for its
// ".go" file, so the stop below lands while the second file is half done.
TEST_F(FileTranscribeTest, ProgressIsToldAndAStopCutsTheFileInHandShortAndEndsTheBatch) {
    // Each file is 3000 bytes, which the fake treats as 3 s of media. With three segments,
    // progress moves one second per segment.
    std::vector<std::string> paths;
    for (const char* name : {"one.wav", "two.wav", "three.wav"}) {
        test::write_file(dir() / name, std::string(3000, 'x'));  // 3 s to the fake
        paths.push_back((dir() / name).string());
    }
    // Only the first file is released. The second sends its first segment and then waits for
    // two.wav.go, which never comes, so the stop always lands mid-file.
    test::write_file(dir() / "one.wav.go", "");
    TranscriptionService service("base", fake(), test::fast_timings());

    std::mutex mutex;
    std::vector<std::tuple<size_t, double, double>> progress;
    std::vector<std::pair<size_t, std::string>> segments;
    BatchWatch watch;
    // The flag sits behind a shared_ptr so the batch and this test read and write the same atomic.
    watch.stop = std::make_shared<std::atomic<bool>>(false);
    watch.on_progress = [&](size_t index, const std::string& path, double done, double total) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(path, paths[index]);
        progress.emplace_back(index, done, total);
    };
    watch.on_segment = [&](size_t index, const TimedSegment& segment) {
        std::lock_guard<std::mutex> lock(mutex);
        segments.emplace_back(index, segment.text);
        // Stopping from inside the second file's first segment means the running transcription
        // itself must be cancelled.
        if (index == 1) watch.stop->store(true);
    };
    auto future =
        transcribe_files_async(paths, service, std::string("segments=3"), {}, {}, {}, {}, watch);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto results = future.get();

    // The stopped file is reported with stopped set and error "stopped", and gets no transcript.
    // The third file never starts, so there are only two results.
    ASSERT_EQ(results.size(), 2u) << "the file after the stopped one is not begun";
    EXPECT_EQ(results[0].text, "s1 s2 s3");
    EXPECT_EQ(test::read_file(dir() / "one.txt"), "s1 s2 s3");
    EXPECT_TRUE(results[1].stopped);
    EXPECT_EQ(results[1].error, "stopped");
    EXPECT_EQ(results[1].output_txt, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir() / "two.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "three.txt"));

    using P = std::tuple<size_t, double, double>;
    // Each file first reports 0 of 0, then 0 of 3 once its length is known, then one step per
    // segment. The second file stops after 1 of 3.
    EXPECT_EQ(progress, (std::vector<P>{{0, 0, 0},
                                        {0, 0, 3},
                                        {0, 1, 3},
                                        {0, 2, 3},
                                        {0, 3, 3},
                                        {1, 0, 0},
                                        {1, 0, 3},
                                        {1, 1, 3}}));
    // Segment texts keep their leading space, while the joined result "s1 s2 s3" has none.
    EXPECT_EQ(segments, (std::vector<std::pair<size_t, std::string>>{
                            {0, " s1"}, {0, " s2"}, {0, " s3"}, {1, " s1"}}));

    // The worker was told to cancel, not stopped: the next file goes to the same one.
    test::write_file(dir() / "three.wav.go", "");
    // The same service transcribes afterwards, and a single worker pid shows the worker was
    // cancelled, not replaced.
    EXPECT_EQ(service.transcribe_path(paths[2], std::string("segments=2")).first, "s1 s2");
    EXPECT_EQ(worker_pids().size(), 1u);
}

// A ready delay of 600000 ms keeps the model loading far longer than the 30 s wait. Stopping from
// the first progress call must therefore end the wait for the model, not just the transcription.
TEST_F(FileTranscribeTest, AStopEndsTheWaitForAModelStillLoading) {
    test::write_file(dir() / "a.wav", "x");
    TranscriptionService service("base", fake({"FAKE_READY_DELAY_MS=600000"}),
                                 test::fast_timings());
    BatchWatch watch;
    watch.stop = std::make_shared<std::atomic<bool>>(false);
    // The file has begun, so the batch is waiting for the model when the stop comes.
    watch.on_progress = [&](size_t, const std::string&, double, double) {
        watch.stop->store(true);
    };
    auto future = transcribe_files_async({(dir() / "a.wav").string()}, service, std::nullopt, {},
                                         {}, {}, {}, watch);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto results = future.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].stopped);
    EXPECT_FALSE(std::filesystem::exists(dir() / "a.txt"));
}

}  // namespace
}  // namespace quillora
