/*
 * Tests the recording spill files: PendingWriter streams float blocks into an id.pcm file and
 * writes a one-line JSON id.json beside it, and scan_orphans later lists leftover recordings from
 * a folder with their samples and metadata, which remove_orphan deletes. The fixture fabricates
 * leftovers with chosen sample counts, metadata, file age and trailing junk bytes, so each filter
 * of the scan is checked case by case. Other tests kill a child process with SIGKILL mid-recording
 * to check that every flushed block survives, and feed the writer from a second thread.
 */
#include "audio/pending_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/test_support.h"
#include "util/json.h"
#include "util/subprocess.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

// Each test gets its own fresh TempDir, so scans only see the files that test made.
struct PendingTest : ::testing::Test {
    test::TempDir dir;

    // A leftover recording of n samples (value = index), modified age_sec ago.
    fs::path leftover(const std::string& id, size_t n, const std::string& meta = "",
                      double age_sec = 10, size_t extra_bytes = 0) {
        // Four bytes per float sample, plus extra_bytes of non-zero filler past the last sample; n
        // = 5000 with extra_bytes = 3 gives 20003 bytes, a size not divisible by 4.
        std::string bytes(n * 4 + extra_bytes, '\x7f');
        // Sample i holds float(i) in native byte order, so a value read back tells exactly where
        // it came from.
        for (size_t i = 0; i < n; ++i) {
            float v = float(i);
            std::memcpy(&bytes[i * 4], &v, 4);
        }
        fs::path pcm = dir / (id + ".pcm");
        test::write_file(pcm, bytes);
        // An empty meta means no .json file at all, which is the "nometa" case below.
        if (!meta.empty()) test::write_file(dir / (id + ".json"), meta);
        // Backdating the modification time is what the scan's settle age looks at: the default 10
        // s passes the 3.0 s used in the scans, while 2.9 s does not.
        fs::last_write_time(pcm, fs::file_time_type::clock::now() -
                                     std::chrono::duration_cast<fs::file_time_type::duration>(
                                         std::chrono::duration<double>(age_sec)));
        return pcm;
    }
    // The rate goes in unquoted, so "0" becomes a JSON number; the id is always "x", and the
    // expected ids below still follow the file names.
    static std::string meta(const std::string& started, const std::string& rate = "16000") {
        return R"({"id": "x", "sample_rate": )" + rate + R"(, "started": ")" + started + "\"}";
    }
};

AudioBlock block_of(std::initializer_list<float> values) {
    return std::make_shared<const std::vector<float>>(values);
}

}  // namespace

TEST_F(PendingTest, WriterStreamsBlocksAndWritesMetadataOnce) {
    PendingWriter w(16000, dir.path());
    // open() creates the files, so they must not exist before it.
    EXPECT_FALSE(fs::exists(w.meta_path()));  // the constructor touches nothing
    w.open();
    w.write(block_of({0.1f, -0.2f}));
    w.write(block_of({0.3f}));
    w.stop_writing();
    w.write(block_of({9.f}));  // ignored once closed
    w.stop_writing();          // idempotent

    std::string pcm = test::read_file(w.pcm_path());
    // Three floats of 4 bytes; the 9.f written after stop_writing is absent.
    ASSERT_EQ(pcm.size(), 12u);
    float got[3];
    std::memcpy(got, pcm.data(), 12);
    EXPECT_EQ(got[0], 0.1f);
    EXPECT_EQ(got[2], 0.3f);

    std::string meta = test::read_file(w.meta_path());
    // rfind(..., 0) == 0 is a prefix test: only the part before the start time, which changes on
    // every run, is compared.
    EXPECT_EQ(meta.rfind("{\"id\": \"" + w.id() + "\", \"sample_rate\": 16000, \"started\": \"", 0),
              0u);
    EXPECT_NE(meta.back(), '\n');
    w.discard();
    EXPECT_FALSE(fs::exists(w.pcm_path()));
    EXPECT_FALSE(fs::exists(w.meta_path()));
}

// A regular file named "file" stands where a folder must be created, so open() cannot make the
// folder beneath it.
TEST_F(PendingTest, OpenFailsOnlyWhenTheFolderCannotBeCreated) {
    test::write_file(dir / "file", "x");
    PendingWriter w(16000, dir / "file" / "pending");
    EXPECT_THROW(w.open(), std::exception);
}

TEST_F(PendingTest, DiscardOfFilesNeverCreatedLogsNothing) {
    test::LogCapture log;
    PendingWriter never_opened(16000, dir.path());
    never_opened.discard();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PendingTest, ScanKeepsLongEnoughSettledRecordingsNewestFirst) {
    leftover("older", 4800, meta("2025-01-01T10:00:00"));
    leftover("newest", 8000, meta("2025-01-02T10:00:00"));
    leftover("nometa", 5000);
    leftover("badrate", 6000, meta("2025-01-03T10:00:00", "0"));
    leftover("oddbytes", 5000, meta("2025-01-01T09:00:00"), 10, 3);
    leftover("tooshort", 4799, meta("2025-01-05T10:00:00"));
    leftover("fresh", 8000, meta("2025-01-06T10:00:00"), 2.9);
    test::write_file(dir / "lonely.json", meta("2025-01-07T10:00:00"));
    test::write_file(dir / "notes.txt", "ignored");

    // With 16000 Hz, 0.3 s means at least 4800 samples: "older" (4800) stays, "tooshort" (4799) is
    // dropped and deleted, and "fresh", younger than 3.0 s, is left on disk but not listed.
    auto found = scan_orphans(0.3, 3.0, dir.path());
    std::vector<std::string> ids;
    for (const auto& o : found) ids.push_back(o.id);
    // Both without a start time come last, in folder-listing order.
    ASSERT_EQ(ids.size(), 5u);
    // Newest first by start time: 01-02 comes before 01-01T10, which comes before 01-01T09.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              (std::vector<std::string>{"newest", "older", "oddbytes"}));
    EXPECT_TRUE((ids[3] == "nometa" && ids[4] == "badrate") ||
                (ids[3] == "badrate" && ids[4] == "nometa"));
    // Positions 3 and 4 add up to 7, so badrate takes whichever one nometa does not.
    size_t nometa = ids[3] == "nometa" ? 3 : 4, badrate = 7 - nometa;

    EXPECT_EQ(found[0].audio.size(), 8000u);
    EXPECT_EQ(found[0].audio[7999], 7999.f);
    // 8000 samples at 16000 Hz give 0.5 s.
    EXPECT_DOUBLE_EQ(found[0].duration_sec(), 0.5);
    EXPECT_EQ(found[2].audio.size(), 5000u);  // odd trailing bytes ignored
    // Without metadata the rate falls back to 16000.
    EXPECT_EQ(found[nometa].sample_rate, 16000);
    EXPECT_EQ(found[nometa].started, "");
    // meta_path names the .json beside the recording even when that file never existed.
    EXPECT_EQ(found[nometa].meta_path, dir / "nometa.json");
    EXPECT_EQ(found[badrate].started, "");  // an invalid rate discards the whole metadata

    EXPECT_FALSE(fs::exists(dir / "tooshort.pcm"));
    EXPECT_FALSE(fs::exists(dir / "tooshort.json"));
    EXPECT_TRUE(fs::exists(dir / "fresh.pcm"));  // a running instance may still write it
    EXPECT_TRUE(fs::exists(dir / "lonely.json"));
    EXPECT_TRUE(fs::exists(dir / "newest.pcm"));  // the scan never deletes real recordings

    // remove_orphan removes both files; for nometa the absent .json must not cause a failure.
    remove_orphan(found[0]);
    remove_orphan(found[nometa]);  // its metadata never existed
    EXPECT_FALSE(fs::exists(dir / "newest.pcm"));
    EXPECT_FALSE(fs::exists(dir / "newest.json"));
}

TEST_F(PendingTest, MetadataVariants) {
    struct Case {
        std::string meta;
        int rate;
        std::string started;
    } cases[] = {
        {R"({"sample_rate": 8000, "started": "2025-01-01T00:00:00"})", 8000, "2025-01-01T00:00:00"},
        {R"({"sample_rate": "8000"})", 8000, ""},
        {R"({"sample_rate": -5, "started": "s"})", 16000, ""},
        {R"({"sample_rate": "fast", "started": "s"})", 16000, ""},
        {R"({"started": 12})", 16000, ""},
        {R"([1, 2])", 16000, ""},
        {R"({"sample_rate": 16000, "started": )", 16000, ""},
    };
    for (const auto& c : cases) {
        // The same id is reused in each round; remove_orphan at the end leaves the folder empty
        // for the next case.
        leftover("m", 16000, c.meta);
        auto found = scan_orphans(0.3, 3.0, dir.path());
        ASSERT_EQ(found.size(), 1u) << c.meta;
        EXPECT_EQ(found[0].sample_rate, c.rate) << c.meta;
        EXPECT_EQ(found[0].started, c.started) << c.meta;
        remove_orphan(found[0]);
    }
    // A folder that does not exist yields an empty list rather than an error.
    EXPECT_TRUE(scan_orphans(0.3, 3.0, dir / "absent").empty());
}

TEST_F(PendingTest, BlocksFlushedBeforeSigkillAreRecoveredExactly) {
    SpawnOptions options;
    options.pipe_stdout = true;
    Subprocess child = Subprocess::spawn(
        {(test::bin_dir() / "pending_child").string(), dir.path().string()}, options);
    // A dup of the descriptor is wrapped, so fclose does not close the one the Subprocess still
    // owns.
    FILE* out = fdopen(dup(child.stdout_fd()), "r");
    char line[256];
    long flushed = 0;
    // The child reports bytes flushed; reading stops once at least 40 blocks of 1024 floats
    // (163840 bytes) are reported.
    while (flushed < 40 * 1024 * 4 && std::fgets(line, sizeof line, out))
        std::sscanf(line, "flushed %ld", &flushed);
    child.send_signal(SIGKILL);
    // A child killed by a signal reports 128 plus the signal number, here 137.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    std::fclose(out);

    // A settle age of 0 lets the just-written file be listed at once.
    auto found = scan_orphans(0.3, 0.0, dir.path());
    ASSERT_EQ(found.size(), 1u);
    const auto& audio = found[0].audio;
    EXPECT_GE(long(audio.size()) * 4, flushed);  // nothing reported as flushed was lost
    EXPECT_EQ(audio.size() % 1024, 0u);          // whole blocks only
    // Sample i must equal i * 1e-6 exactly, proving order and no gaps up to the cut.
    for (size_t i = 0; i < audio.size(); ++i)
        ASSERT_EQ(audio[i], float(i) * 1e-6f) << "sample " << i;
    EXPECT_FALSE(found[0].started.empty());
}

TEST_F(PendingTest, AudioThreadWritesWhileWriterDrainsConcurrently) {
    PendingWriter w(16000, dir.path());
    w.open();
    std::thread producer([&] {
        for (int b = 0; b < 2000; ++b) {
            auto blk = std::make_shared<std::vector<float>>(64);
            for (int i = 0; i < 64; ++i) (*blk)[i] = float(b * 64 + i);
            w.write(blk);
        }
    });
    // Joining before stop_writing means every block was handed to the writer before the stop, so
    // none may be dropped.
    producer.join();
    w.stop_writing();
    std::string pcm = test::read_file(w.pcm_path());
    // 2000 blocks of 64 samples at 4 bytes each make 512000 bytes.
    ASSERT_EQ(pcm.size(), 2000u * 64 * 4);
    // Checking samples 0, 997, 1994 and so on spot-checks order across many block boundaries.
    for (size_t i = 0; i < 2000 * 64; i += 997) {
        float v;
        std::memcpy(&v, &pcm[i * 4], 4);
        ASSERT_EQ(v, float(i));
    }
}
