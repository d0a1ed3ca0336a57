/*
 * Tests HistoryStore, which keeps dictations in a JSON file (newest first) with each one's audio
 * as a 16-bit WAV in a recordings folder, along with the float-to-PCM conversion it uses. A
 * fixture gives each test a fresh temporary folder and builds stores that share one Config, so
 * settings changed between calls take effect on the next add. The tests cover the config switches
 * and the item cap, tolerant loading and setting damaged files aside, and refusing to delete
 * recordings outside the recordings folder. They also check failed WAV writes and that listeners
 * called after each change are isolated from one another.
 */
#include "storage/history.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <regex>

#include "storage/config.h"
#include "storage/wav.h"
#include "support/test_support.h"

using namespace quillora;

namespace {

// make() may be called more than once per test: a second store over the same file shows what the
// first one wrote to disk.
struct HistoryTest : ::testing::Test {
    test::TempDir dir;
    Config config{dir / "config.json", 60};
    std::filesystem::path file = dir / "history.json";
    std::filesystem::path recordings = dir / "recordings";
    HistoryStore make() { return HistoryStore(config, file, recordings); }
    // Sixteen thousand samples, so one second when added at 16000 Hz, as the duration check of 1.0
    // confirms.
    std::vector<float> second{std::vector<float>(16000, 0.25f)};
};

// Assumes the plain 44-byte WAV header and reads the rest as host-order int16. Three samples make
// a 50-byte file, giving (50 - 44) / 2 = 3.
std::vector<int16_t> wav_samples(const std::filesystem::path& path) {
    std::string bytes = test::read_file(path);
    std::vector<int16_t> out((bytes.size() - 44) / 2);
    std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
    return out;
}

}  // namespace

TEST(Wav, ClampsAndTruncatesTowardZero) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{1.5f, 32767}, {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
                 {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0},     {0.99999f, 32766}};
    for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
}

TEST_F(HistoryTest, AddWritesEntryAndWavNewestFirst) {
    HistoryStore h = make();
    auto first = h.add(second, 16000, "erste Zeile");
    auto newest = h.add({1.5f, -2.0f, 0.5f}, 16000, "Grüße ✓");
    ASSERT_TRUE(first && newest);
    // The id is twelve lowercase hex digits, and the timestamp runs to whole seconds with no zone.
    EXPECT_TRUE(std::regex_match(newest->id, std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(
        std::regex_match(newest->timestamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
    EXPECT_DOUBLE_EQ(first->duration_sec, 1.0);
    EXPECT_EQ(*newest->audio_path, (recordings / (newest->id + ".wav")).string());
    EXPECT_EQ(wav_samples(*newest->audio_path), (std::vector<int16_t>{32767, -32767, 16383}));

    std::string text = test::read_file(file);
    EXPECT_NE(text.find("Grüße ✓"), std::string::npos);  // written as itself
    Json saved = Json::parse(text);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["id"], newest->id);
    // The expected key order is not alphabetical, so it holds only if the store writes the keys in
    // this order and Json keeps the order they were written in.
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "duration_sec", "text",
                                              "audio_path", "metadata"}));
    EXPECT_EQ(h.all()[0].text, "Grüße ✓");
}

// The entry added first sits at index 1. Its metadata carries "heard" because the heard text
// differs from the text, while the identical pair leaves metadata an empty object.
TEST_F(HistoryTest, TheTextAsHeardIsKeptInMetadataOnlyWhenCorrected) {
    HistoryStore h = make();
    h.add(second, 16000, "Quillora works", "quill ora works");
    h.add(second, 16000, "nothing corrected", "nothing corrected");
    Json saved = Json::parse(test::read_file(file));
    EXPECT_EQ(saved[1]["text"], "Quillora works");
    EXPECT_EQ(saved[1]["metadata"], Json::parse(R"({"heard": "quill ora works"})"));
    EXPECT_EQ(saved[0]["metadata"], Json::object());
    // Read back as any other metadata.
    EXPECT_EQ(make().all()[1].metadata["heard"], "quill ora works");
}

// The switches are read at each add. When history is disabled, add returns nothing and does not
// even create the file.
TEST_F(HistoryTest, SwitchesAndEmptyAudio) {
    HistoryStore h = make();
    config.set({"history", "enabled"}, false);
    EXPECT_FALSE(h.add(second, 16000, "off"));
    EXPECT_FALSE(std::filesystem::exists(file));

    config.set({"history", "enabled"}, true);
    config.set({"history", "store_audio"}, false);
    auto no_audio = h.add(second, 16000, "no audio");
    ASSERT_TRUE(no_audio);
    EXPECT_FALSE(no_audio->audio_path);

    config.set({"history", "store_audio"}, true);
    // Empty samples give a zero duration and no WAV. The recordings folder must already exist
    // here, or std::filesystem::is_empty would throw.
    auto empty = h.add({}, 16000, "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->duration_sec, 0.0);
    EXPECT_FALSE(empty->audio_path);
    EXPECT_TRUE(std::filesystem::is_empty(recordings));
}

TEST_F(HistoryTest, CapDropsOldestEntriesAndTheirWavs) {
    config.set({"history", "max_items"}, 3);
    HistoryStore h = make();
    std::vector<HistoryEntry> added;
    // With a cap of 3, the fourth add drops "0" along with its WAV, leaving "3", "2", "1".
    for (int i = 0; i < 4; ++i) added.push_back(*h.add(second, 16000, std::to_string(i)));
    auto all = h.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.back().text, "1");
    EXPECT_FALSE(std::filesystem::exists(*added[0].audio_path));
    EXPECT_TRUE(std::filesystem::exists(*added[1].audio_path));

    config.set({"history", "max_items"}, 0);
    // A cap of 0 still returns the new entry, but it is dropped at once and its WAV removed.
    auto kept = h.add(second, 16000, "gone at once");
    ASSERT_TRUE(kept);  // still returned
    EXPECT_TRUE(h.all().empty());
    EXPECT_FALSE(std::filesystem::exists(*kept->audio_path));

    config.set({"history", "max_items"}, -1);  // a slip in the file never wipes history
    h.add(second, 16000, "a");
    h.add(second, 16000, "b");
    EXPECT_EQ(h.all().size(), 2u);

    // A hand-written cap in floating point: a fraction counts its whole part, a huge one is none.
    config.set({"history", "max_items"}, 1e300);
    // Treated as no cap, so "a", "b" and "c" all stay.
    h.add(second, 16000, "c");
    EXPECT_EQ(h.all().size(), 3u);
    config.set({"history", "max_items"}, 1.9);
    // A cap of 1.9 counts as 1, so only "d" is left.
    h.add(second, 16000, "d");
    EXPECT_EQ(h.all().size(), 1u);
}

TEST_F(HistoryTest, WavWriteFailureKeepsEntryWithoutAudio) {
    // The recordings path names a folder not made beforehand. The test expects the WAV write to
    // fail while the entry is still saved and the failure is logged.
    HistoryStore h(config, file, dir / "missing-folder");
    test::LogCapture log;
    auto e = h.add(second, 16000, "text kept");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->audio_path);
    EXPECT_TRUE(log.contains("[history] wav write failed: "));
    EXPECT_EQ(h.all().size(), 1u);
}

// A write that fails half way: a file-size limit makes the disk "full" after the first bytes.
TEST_F(HistoryTest, AWavWriteThatFailsHalfWayLeavesNoFileBehind) {
    HistoryStore h = make();
    std::filesystem::create_directories(recordings);
    // Ignoring SIGXFSZ makes a write past the limit return an error instead of killing the test
    // process. A 4096-byte limit cuts the 44 + 32000-byte WAV partway through.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a dead process
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    test::LogCapture log;
    auto e = h.add(second, 16000, "text kept");  // 32 044 bytes of WAV
    // The limit and handler are restored before any ASSERT, so an early return cannot leave the
    // process limited.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->audio_path);
    EXPECT_TRUE(log.contains("[history] wav write failed: "));
    EXPECT_TRUE(std::filesystem::is_empty(recordings)) << "a partial file was left";
}

TEST_F(HistoryTest, DeleteAndClear) {
    HistoryStore h = make();
    auto a = *h.add(second, 16000, "a");
    auto b = *h.add(second, 16000, "b");
    test::write_file(recordings / "stranger.wav", "not ours");
    auto before = std::filesystem::last_write_time(file);

    // An unknown id returns false and leaves the file unwritten, as its unchanged modification
    // time shows.
    EXPECT_FALSE(h.delete_entry("nope"));
    EXPECT_EQ(std::filesystem::last_write_time(file), before);
    EXPECT_TRUE(h.delete_entry(a.id));
    EXPECT_FALSE(std::filesystem::exists(*a.audio_path));
    ASSERT_EQ(h.all().size(), 1u);

    std::filesystem::remove(*b.audio_path);  // already gone: ignored
    // Clear tolerates a WAV that is already gone and leaves files it never recorded, then writes
    // an empty array.
    h.clear();
    EXPECT_TRUE(h.all().empty());
    EXPECT_TRUE(std::filesystem::exists(recordings / "stranger.wav"));
    EXPECT_EQ(test::read_file(file), "[]");
}

TEST_F(HistoryTest, LoadRulesAndRoundTripOfUnknownMetadata) {
    test::write_file(file, R"([
      "a string", 42, null,
      {"id": "abc123abc123", "timestamp": "2025-03-14T09:26:53", "duration_sec": 2.5,
       "text": "kept", "audio_path": null, "metadata": {"source": "recovery", "n": [1]}},
      {"text": "no id", "duration_sec": "1.25"},
      {"id": "", "duration_sec": "junk", "metadata": "not an object"}
    ])");
    // Of the six items, the three that are not objects are dropped. A missing or empty id is
    // replaced by a 36-character one, a numeric string duration is parsed, "junk" becomes 0, a
    // missing timestamp is empty, and non-object metadata becomes an empty object.
    HistoryStore h = make();
    auto all = h.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "abc123abc123");
    EXPECT_EQ(all[1].id.size(), 36u);
    EXPECT_DOUBLE_EQ(all[1].duration_sec, 1.25);
    EXPECT_EQ(all[1].timestamp, "");
    EXPECT_EQ(all[2].id.size(), 36u);
    EXPECT_EQ(all[2].duration_sec, 0.0);
    EXPECT_EQ(all[2].metadata, Json::object());

    // The new entry takes index 0, so the loaded entry's unknown metadata, rewritten unchanged,
    // sits at index 1.
    h.add(second, 16000, "new");
    Json saved = Json::parse(test::read_file(file));
    EXPECT_EQ(saved[1]["metadata"], Json::parse(R"({"source": "recovery", "n": [1]})"));
}

// rfind with position 0 is a prefix test: it matches every file in the folder whose name starts
// with "history.json.damaged-".
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) == 0)
            out.push_back(e.path());
    return out;
}

TEST_F(HistoryTest, DamagedFileIsKeptAsideOnceAndTheHistoryStartsEmpty) {
    int round = 0;
    // One round uses truncated JSON and the other a valid object that is not an array.
    for (const char* damaged : {"[{\"id\": ", "{\"not\": \"an array\"}"}) {
        ++round;
        test::write_file(file, damaged);
        test::LogCapture log;
        HistoryStore h = make();
        std::vector<std::filesystem::path> told;
        // The handler is set only after construction yet is still told, and the file is untouched
        // after all(). So the damaged copy is made at the first write, and only once although two
        // adds follow.
        h.set_damaged_file_handler(
            [&](const std::filesystem::path&, const std::filesystem::path& kept) {
                told.push_back(kept);
            });
        EXPECT_TRUE(h.all().empty());
        EXPECT_EQ(test::read_file(file), damaged);  // loading never writes
        h.add(second, 16000, "fresh");
        h.add(second, 16000, "fresher");
        EXPECT_EQ(Json::parse(test::read_file(file)).size(), 2u);
        auto copies = damaged_copies(file);
        // Copies accumulate: the second round finds its own copy plus the first round's.
        ASSERT_EQ(copies.size(), size_t(round)) << damaged;  // the earlier round's copy stays
        ASSERT_EQ(told.size(), 1u) << "told once";
        EXPECT_EQ(test::read_file(told[0]), damaged);
        EXPECT_TRUE(std::regex_match(told[0].filename().string(),
                                     std::regex(R"(history\.json\.damaged-\d{8}-\d{6}(-\d+)?)")))
            << told[0];
        EXPECT_TRUE(log.contains("[history] damaged history.json kept as " + told[0].string()));
    }
}

TEST_F(HistoryTest, DeletesOnlyRecordingsInsideItsRecordingsFolder) {
    // history.json is a file anyone can edit: its paths may name any file.
    std::filesystem::create_directories(recordings);
    std::filesystem::create_directories(dir / "elsewhere");
    const auto outside = dir / "elsewhere" / "precious.wav";
    // This path begins lexically with the recordings folder, but ".." leads out of it. The
    // symlinked folder below likewise resolves outside.
    const auto climbing = recordings / ".." / "elsewhere" / "climbed.wav";
    const auto linked_folder = recordings / "link";
    std::filesystem::create_directory_symlink(dir / "elsewhere", linked_folder);
    const auto through_link = linked_folder / "through.wav";
    const auto ours = recordings / "abc123abc123.wav";
    for (const auto& p : {outside, climbing, through_link, ours}) test::write_file(p, "RIFF");
    Json doc = Json::array();
    int n = 0;
    for (const auto& p : {outside, climbing, through_link, ours})
        doc.push_back({{"id", "id" + std::to_string(n++)},
                       {"timestamp", ""},
                       {"duration_sec", 1},
                       {"text", "t"},
                       {"audio_path", p.string()},
                       {"metadata", Json::object()}});
    test::write_file(file, doc.dump());
    test::LogCapture log;
    HistoryStore h = make();
    // id0 points outside the folder, so the entry goes but its file stays, and the refusal is
    // logged.
    EXPECT_TRUE(h.delete_entry("id0"));
    config.set({"history", "max_items"}, 2);
    // The list becomes newest, id0's successor id1, id2, id3. A cap of 2 keeps newest and id1,
    // dropping id2 (behind the link, refused) and id3 (inside, deleted).
    h.add({}, 16000, "newest");  // the cap drops id2 and id3
    // Clear then drops newest, which has no audio, and id1, whose climbing path is refused.
    h.clear();
    EXPECT_TRUE(h.all().empty());
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "climbed.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "through.wav"));
    EXPECT_FALSE(std::filesystem::exists(ours));
    EXPECT_TRUE(log.contains("[history] not deleting " + outside.string() + ": outside "));
}

TEST_F(HistoryTest, ListenersMayReadTheStoreAndFailuresAreIsolated) {
    HistoryStore h = make();
    std::vector<size_t> seen;
    // Listeners run after each add with the store itself, so they see the new size.
    h.add_listener([&](HistoryStore& s) { seen.push_back(s.all().size()); });
    h.add_listener([](HistoryStore&) { throw std::runtime_error("row refresh failed"); });
    h.add_listener([&](HistoryStore& s) { seen.push_back(s.all().size() * 10); });
    test::LogCapture log;
    h.add(second, 16000, "x");
    // The throwing middle listener is logged, and the third still runs, giving 1 and 1 × 10.
    EXPECT_EQ(seen, (std::vector<size_t>{1, 10}));
    EXPECT_TRUE(log.contains("[history] listener error: row refresh failed"));
}
