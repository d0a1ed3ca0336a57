// Batch file transcription against the fake worker: one result per file in input order, the
// sibling .txt beside each transcribed file, and failures that never stop the batch.
#include "engine/file_transcribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "fake_rig.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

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
    for (const auto& c : cases) EXPECT_EQ(sibling_txt_path(c.input), c.expected) << c.input;
}

class FileTranscribeTest : public test::FakeWorkerTest {};

TEST_F(FileTranscribeTest, EveryFileGetsOneResultAndTheBatchGoesOn) {
    LogCapture log;
    auto media = dir() / "media";
    auto locked = dir() / "locked";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(locked);
    test::write_file(media / "talk.m4a", "first words");
    test::write_file(media / "talk.txt", "an old and much longer transcript");
    test::write_file(media / "broken.mp4", "CORRUPT");
    test::write_file(media / "voice memo", "no extension");
    test::write_file(locked / "note.wav", "kept in the result");
    if (::geteuid() == 0) {
        // Folder modes do not bind root; a folder in the transcript's place fails the write.
        std::filesystem::create_directories(locked / "note.txt");
        std::filesystem::create_directories(locked / "note.txt.tmp");
    }
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

    std::vector<std::string> paths = {
        (media / "talk.m4a").string(),   (media / "vanished.wav").string(),
        (media / "broken.mp4").string(), (locked / "note.wav").string(),
        (media / "voice memo").string(),
    };
    TranscriptionService service("base", fake(), test::fast_timings());
    std::mutex mutex;
    std::vector<std::string> seen;
    int all_calls = 0;
    auto future = transcribe_files_async(
        paths, service, std::nullopt, {},
        [&](const FileResult& r) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(r.path);
            if (seen.size() == 1) throw std::runtime_error("listener broke");
        },
        [&](const std::vector<FileResult>& all) {
            std::lock_guard<std::mutex> lock(mutex);
            ++all_calls;
            EXPECT_EQ(all.size(), 5u);
        });
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto results = future.get();
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

    EXPECT_EQ(seen, paths) << "the on-file callback runs for every file, in order";
    EXPECT_EQ(all_calls, 1);
    ASSERT_EQ(results.size(), 5u);

    EXPECT_EQ(results[0].text, "first words [base]");
    EXPECT_EQ(results[0].error, std::nullopt);
    EXPECT_DOUBLE_EQ(results[0].duration_sec, 0.011);
    EXPECT_EQ(results[0].output_txt, (media / "talk.txt").string());
    EXPECT_EQ(test::read_file(media / "talk.txt"), "first words [base]") << "replaced, no line end";

    EXPECT_EQ(results[1].error, "File not found");
    EXPECT_EQ(results[1].text, "");
    EXPECT_EQ(results[1].output_txt, std::nullopt);

    EXPECT_EQ(results[2].error, "Invalid data found when processing input");
    EXPECT_EQ(results[2].output_txt, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(media / "broken.txt"));

    EXPECT_EQ(results[3].error, std::nullopt) << "a transcript that cannot be saved still counts";
    EXPECT_EQ(results[3].text, "kept in the result [base]");
    EXPECT_EQ(results[3].output_txt, std::nullopt);
    EXPECT_TRUE(log.contains("[file] write failed for " + paths[3] + ": "));

    EXPECT_EQ(results[4].output_txt, (media / "voice memo.txt").string());
    EXPECT_EQ(test::read_file(media / "voice memo.txt"), "no extension [base]");
    EXPECT_TRUE(log.contains("listener broke"));
}

TEST_F(FileTranscribeTest, AnInputIsNeverReplacedByItsOwnTranscript) {
    test::write_file(dir() / "notes.txt", "dictated notes");
    test::write_file(dir() / "take.wav", "spoken take");
    // The transcript's name is a second name of the input itself.
    std::filesystem::create_hard_link(dir() / "take.wav", dir() / "take.txt");
    test::write_file(dir() / "fine.wav", "fine words");
    std::vector<std::string> paths = {(dir() / "notes.txt").string(), (dir() / "take.wav").string(),
                                      (dir() / "fine.wav").string()};
    TranscriptionService service("base", fake(), test::fast_timings());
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

TEST_F(FileTranscribeTest, CorrectionsReachBothTheResultAndTheTranscriptFile) {
    test::write_file(dir() / "memo.wav", "quill ora notes");
    TranscriptionService service("base", fake(), test::fast_timings());
    auto results =
        transcribe_files_async({(dir() / "memo.wav").string()}, service, std::nullopt, {}, {}, {},
                               Corrections{{{"quill ora", "Quillora"}}, false})
            .get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "Quillora notes [base]");
    EXPECT_EQ(test::read_file(dir() / "memo.txt"), "Quillora notes [base]");
}

TEST_F(FileTranscribeTest, BatchEndsByArmingTheIdleUnload) {
    LogCapture log;
    auto timings = test::fast_timings();
    timings.idle_unload_sec = 0.5;
    TranscriptionService service("base", fake(), timings);
    service.ensure_loading();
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
    EXPECT_TRUE(test::wait_until([&] { return !service.current_loaded_name(); }, 15s));
}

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

}  // namespace
}  // namespace quillora
