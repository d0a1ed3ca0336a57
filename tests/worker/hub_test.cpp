// The Hub client against a loopback server that speaks the resolve protocol.
#include "engine/hub.h"
#include "engine/hub_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "worker_support.h"

namespace quillora::test {
namespace {
namespace fs = std::filesystem;

constexpr const char* REPO = "Org/whisper-mini";

// Every test gets a served folder holding a fake repository, an empty cache and 2-second timeouts,
// so the silent-server cases end quickly. Members are built in declaration order, so served exists
// before make_fake_repo writes into it.
class HubTest : public ::testing::Test {
  protected:
    TempDir served, cache;
    // The offline flag gets no value here. Tests that need it set open their own ScopedEnv.
    ScopedEnv offline{"HF_HUB_OFFLINE", std::nullopt};
    ScopedEnv etag_timeout{"HF_HUB_ETAG_TIMEOUT", "2"};
    ScopedEnv download_timeout{"HF_HUB_DOWNLOAD_TIMEOUT", "2"};
    // Holds the bytes of model.bin as the server serves them; the checks below compare each
    // downloaded copy against it.
    std::string model = make_fake_repo(served.path(), REPO);
    fs::path repo_dir = cache.path() / "models--Org--whisper-mini";
};

TEST_F(HubTest, DownloadsTheEngineFilesIntoTheCacheLayoutAndReusesThemWithoutARequest) {
    fs::path snapshot;
    {
        FakeHub hub(served.path());
        // Only this test ends the endpoint with '/', so an endpoint with a trailing slash must
        // still resolve.
        ScopedEnv endpoint("HF_ENDPOINT", hub.url() + "/");
        snapshot = hub::download_model_files(REPO, cache.path());
        // model.bin came through the redirect to the storage URL.
        bool via_redirect = false;
        // rfind with position 0 is a prefix test: it is true only for requests that start with
        // "GET /cdn/".
        for (const auto& r : hub.requests()) via_redirect |= r.rfind("GET /cdn/", 0) == 0;
        EXPECT_TRUE(via_redirect);
    }
    // refs/main holds the 40-character commit id, and the snapshot folder is named after it.
    const std::string commit = read_file(repo_dir / "refs" / "main");
    ASSERT_EQ(commit.size(), 40u);
    EXPECT_EQ(snapshot, repo_dir / "snapshots" / commit);
    const std::string sha = hub::file_sha256(served.path() / REPO / "model.bin");
    // Snapshot entries are relative symlinks into blobs, and each blob is named by the SHA-256 of
    // its content.
    EXPECT_EQ(fs::read_symlink(snapshot / "model.bin"), fs::path("../../blobs") / sha);
    EXPECT_EQ(read_file(snapshot / "model.bin"), model);
    EXPECT_EQ(read_file(snapshot / "config.json"), read_file(served.path() / REPO / "config.json"));
    // Exactly the engine's files: no README, no leftovers.
    EXPECT_EQ(list_tree(snapshot),
              (std::vector<std::string>{"config.json", "model.bin", "preprocessor_config.json",
                                        "tokenizer.json", "vocabulary.json"}));
    for (const auto& f : list_tree(repo_dir / "blobs"))
        EXPECT_EQ(f.find(".incomplete"), std::string::npos) << f;

    // The server is gone: a second resolution must not need it, online or offline.
    ScopedEnv dead("HF_ENDPOINT", SilentServer().url());
    EXPECT_EQ(hub::download_model_files(REPO, cache.path()), snapshot);
    ScopedEnv off("HF_HUB_OFFLINE", "1");
    EXPECT_EQ(hub::download_model_files(REPO, cache.path()), snapshot);
}

TEST_F(HubTest, ABrokenTransferIsResumedWithARange) {
    FakeHub hub(served.path(), "interrupt-once");
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    const fs::path snapshot = hub::download_model_files(REPO, cache.path());
    EXPECT_EQ(read_file(snapshot / "model.bin"), model);
}

struct FailureCase {
    const char* name;
    const char* mode;  // fake_hub mode, or "silent" for a server that never answers
    const char* repo;
    const char* expected;  // part of the error text
};
// gtest uses this to print a parameter, so failures show the case name rather than raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class HubFailureTest : public HubTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure must throw a HubError whose text contains the expected phrase. It must also leave
// no usable snapshot, no refs/main and no path containing model.bin, although a hash-named partial
// blob may stay.
TEST_P(HubFailureTest, FailsWithAReasonAndNothingCountsAsDownloaded) {
    const FailureCase& c = GetParam();
    // Only one of the two servers is created, chosen by mode; the unique_ptr keeps it alive until
    // the test ends.
    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<SilentServer> silent;
    std::string url;
    if (std::string(c.mode) == "silent") {
        silent = std::make_unique<SilentServer>();
        url = silent->url();
    } else {
        hub = std::make_unique<FakeHub>(served.path(), c.mode);
        url = hub->url();
    }
    ScopedEnv endpoint("HF_ENDPOINT", url);
    try {
        hub::download_model_files(c.repo, cache.path());
        // FAIL() is fatal and returns from the test, so the cache checks below run only after an
        // error was thrown.
        FAIL() << "no error";
    } catch (const hub::HubError& e) {
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_TRUE(hub::find_cached_snapshot(cache.path(), c.repo).empty());
    EXPECT_FALSE(fs::exists(repo_dir / "refs" / "main"));
    for (const auto& f : list_tree(repo_dir))
        EXPECT_EQ(f.find("model.bin"), std::string::npos) << f;
}

// With wrong-size, the server announces 7 bytes more than it sends. The silent case relies on the
// fixture's 2-second timeouts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubFailureTest,
    ::testing::Values(FailureCase{"UnknownRepository", "normal", "Org/absent", "HTTP 404"},
                      FailureCase{"TransferAlwaysBreaksOff", "interrupt", REPO, "failed"},
                      FailureCase{"AnnouncedSizeIsWrong", "wrong-size", REPO,
                                  "expected 300007 bytes, got 300000"},
                      FailureCase{"ContentDoesNotMatchItsHash", "corrupt", REPO, "SHA-256"},
                      FailureCase{"ServerNeverAnswers", "silent", REPO, "Timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, AHalfDownloadedFileNeverCountsAndIsCompletedLater) {
    {
        FakeHub hub(served.path(), "interrupt");
        ScopedEnv endpoint("HF_ENDPOINT", hub.url());
        EXPECT_THROW(hub::download_model_files(REPO, cache.path()), hub::HubError);
    }
    // The part file and every small file are there, yet the model is not downloaded.
    const std::string sha = hub::file_sha256(served.path() / REPO / "model.bin");
    // The interrupted weights stay as <sha>.incomplete, yet neither find_cached_snapshot nor
    // offline resolution accepts them.
    EXPECT_TRUE(fs::exists(repo_dir / "blobs" / (sha + ".incomplete")));
    EXPECT_TRUE(hub::find_cached_snapshot(cache.path(), REPO).empty());
    {
        ScopedEnv off("HF_HUB_OFFLINE", "1");
        EXPECT_THROW(hub::download_model_files(REPO, cache.path()), hub::HubError);
    }
    FakeHub hub(served.path());
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    EXPECT_EQ(read_file(hub::download_model_files(REPO, cache.path()) / "model.bin"), model);
    // A normal server then completes the model, and the part file is gone afterwards.
    EXPECT_FALSE(fs::exists(repo_dir / "blobs" / (sha + ".incomplete")));
}

// The helper binary runs twice at once on one cache, with the slow mode making the two runs
// overlap. Both must print the same snapshot, exactly one weight transfer may happen, and no
// .incomplete or .tmp- file may remain.
TEST_F(HubTest, TwoProcessesFetchingOneRepositoryAtOnceBothEndWithTheModel) {
    FakeHub hub(served.path(), "slow");
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    const std::string child = (bin_dir() / "hub_download_child").string();
    RunResult runs[2];
    std::thread first([&] { runs[0] = run_capture({child, REPO, cache.path().string()}); });
    std::thread second([&] { runs[1] = run_capture({child, REPO, cache.path().string()}); });
    first.join();
    second.join();
    const std::string commit = read_file(repo_dir / "refs" / "main");
    const fs::path snapshot = repo_dir / "snapshots" / commit;
    for (const auto& r : runs) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The helper prints the snapshot path followed by a newline, so the expected output adds
        // one.
        EXPECT_EQ(r.out, snapshot.string() + "\n");
    }
    EXPECT_TRUE(read_file(snapshot / "model.bin") == model) << "model.bin differs";
    EXPECT_EQ(read_file(snapshot / "config.json"), read_file(served.path() / REPO / "config.json"));
    // One process fetched the weights while the other waited for them.
    int weight_transfers = 0;
    for (const auto& r : hub.requests()) weight_transfers += r.rfind("GET /cdn/", 0) == 0;
    EXPECT_EQ(weight_transfers, 1);
    for (const auto& f : list_tree(repo_dir)) {
        EXPECT_EQ(f.find(".incomplete"), std::string::npos) << f;
        EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
    }
}

TEST_F(HubTest, ADamagedFileInTheCacheIsFoundAndFetchedAgain) {
    std::unique_ptr<FakeHub> hub = std::make_unique<FakeHub>(served.path());
    auto endpoint = std::make_unique<ScopedEnv>("HF_ENDPOINT", hub->url());
    const fs::path snapshot = hub::download_model_files(REPO, cache.path());
    const fs::path blobs = repo_dir / "blobs";
    // The weights cut off half-way; the small config file of the same size with one byte changed.
    const fs::path weights = blobs / fs::read_symlink(snapshot / "model.bin").filename();
    // The weights are cut to half their size. The config keeps its size, with one byte flipped by
    // XOR 0x20.
    fs::resize_file(weights, model.size() / 2);
    const fs::path config = blobs / fs::read_symlink(snapshot / "config.json").filename();
    std::string text = read_file(config);
    text[0] ^= 0x20;
    write_file(config, text);
    // Because the size is unchanged, the mtime is moved a second forward. The hashing test below
    // shows that a change which keeps size and mtime is not read again.
    fs::last_write_time(config, fs::last_write_time(config) + std::chrono::seconds(1));

    {
        ScopedEnv off("HF_HUB_OFFLINE", "1");
        try {
            hub::download_model_files(REPO, cache.path());
            ADD_FAILURE() << "a damaged copy was handed out";
        } catch (const hub::HubError& e) {
            // Offline, the error must name both damaged files, listed here in alphabetical order.
            EXPECT_NE(std::string(e.what()).find("damaged (config.json, model.bin)"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(hub::download_model_files(REPO, cache.path()), snapshot);
    EXPECT_TRUE(read_file(snapshot / "model.bin") == model) << "model.bin differs";
    EXPECT_EQ(read_file(snapshot / "config.json"), read_file(served.path() / REPO / "config.json"));
    // Repaired for good: the next resolution needs no server.
    endpoint.reset();
    hub.reset();
    SilentServer dead;
    ScopedEnv dead_endpoint("HF_ENDPOINT", dead.url());
    EXPECT_EQ(hub::download_model_files(REPO, cache.path()), snapshot);
}

// A copy whose files match their hashes and still do not load: removed on request and fetched
// whole again, never removed while downloads are switched off.
TEST_F(HubTest, ACopyRemovedToBeFetchedAgainIsFetchedWhole) {
    FakeHub hub(served.path());
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    const fs::path snapshot = hub::download_model_files(REPO, cache.path());
    {
        ScopedEnv off("HF_HUB_OFFLINE", "1");
        // Offline, removal must throw and leave the files readable.
        EXPECT_THROW(hub::remove_cached_copy(REPO, cache.path()), hub::HubError);
        EXPECT_EQ(read_file(snapshot / "model.bin"), model);
    }
    const std::size_t before = hub.requests().size();
    hub::remove_cached_copy(REPO, cache.path());
    EXPECT_FALSE(fs::exists(repo_dir));
    EXPECT_EQ(hub::download_model_files(REPO, cache.path()), snapshot);
    EXPECT_EQ(read_file(snapshot / "model.bin"), model);
    long fetched = 0;
    // Only requests made after the removal are counted, so exactly one new weight transfer shows
    // the copy was fetched whole.
    for (std::size_t i = before; i < hub.requests().size(); ++i)
        fetched += hub.requests()[i].rfind("GET /cdn/", 0) == 0;
    EXPECT_EQ(fetched, 1) << "model.bin fetched again";
}

// The text of the offline error for a cached copy, or "" when the copy is handed out.
std::string offline_use_failure(const fs::path& cache) {
    // The offline flag lasts only for this call; the caller's setting returns once the helper
    // ends.
    ScopedEnv off("HF_HUB_OFFLINE", "1");
    try {
        hub::download_model_files(REPO, cache);
        return "";
    } catch (const hub::HubError& e) {
        return e.what();
    }
}

TEST_F(HubTest, AFileIsHashedOnceAndAnyChangeToItIsHashedAgain) {
    FakeHub hub(served.path());
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    const fs::path snapshot = hub::download_model_files(REPO, cache.path());
    const fs::path weights =
        repo_dir / "blobs" / fs::read_symlink(snapshot / "model.bin").filename();
    // The stamp sits next to the blob as <blob>.verified and must contain the blob's file name.
    const fs::path stamp = fs::path(weights).concat(".verified");
    ASSERT_TRUE(fs::exists(stamp)) << "the download left no stamp";
    EXPECT_NE(read_file(stamp).find(weights.filename().string()), std::string::npos);

    // Bytes changed in place with size, mtime and inode restored: the stamp is trusted, which
    // shows the file was not read again.
    const auto mtime = fs::last_write_time(weights);
    // Opening the file for both reading and writing changes it in place, so the inode stays the
    // same. XOR 1 is undone by a second call.
    const auto flip_first_byte = [&] {
        std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        f.get(c);
        f.seekp(0);
        f.put(static_cast<char>(c ^ 1));
    };
    flip_first_byte();
    fs::last_write_time(weights, mtime);
    // An offline resolution still succeeds after the in-place flip, so the stamp was trusted and
    // the bytes were not hashed. The second flip then restores the original content.
    EXPECT_EQ(offline_use_failure(cache.path()), "");
    flip_first_byte();
    fs::last_write_time(weights, mtime);

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // The changes run in order, and each one starts from the state the previous iteration left
    // behind.
    const std::vector<Change> changes = {
        {"truncated", [&] { fs::resize_file(weights, model.size() - 1); }},
        {"a byte changed, mtime moved",
         [&] {
             flip_first_byte();
             fs::last_write_time(weights, mtime + std::chrono::seconds(1));
         }},
        {"replaced by a damaged copy with the old mtime",
         [&] {
             std::string bytes = model;
             bytes[0] ^= 1;
             const fs::path copy = fs::path(weights).concat(".copy");
             write_file(copy, bytes);
             fs::last_write_time(copy, mtime);
             fs::rename(copy, weights);
         }},
        {"an intact file with a garbled stamp", [&] { write_file(stamp, "garbage"); }},
        {"an intact file with no stamp", [&] { fs::remove(stamp); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply();
        // A blob's name is its SHA-256, so a match means intact. This holds for the garbled-stamp
        // and missing-stamp cases, where offline use must still succeed.
        const bool intact = hub::file_sha256(weights) == weights.filename().string();
        const std::string failure = offline_use_failure(cache.path());
        if (intact) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_NE(failure.find("damaged (model.bin)"), std::string::npos) << failure;
            // Repaired online, and stamped again.
            EXPECT_EQ(hub::download_model_files(REPO, cache.path()), snapshot);
            EXPECT_TRUE(read_file(snapshot / "model.bin") == model) << "model.bin differs";
        }
        // Every branch must end with a stamp on disk and a working offline resolution.
        EXPECT_TRUE(fs::exists(stamp));
        EXPECT_EQ(offline_use_failure(cache.path()), "");
    }
}

TEST_F(HubTest, OfflineModeMakesNoRequest) {
    FakeHub hub(served.path());
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    // "yes" counts as offline as well as "1". With an empty cache the call throws without sending
    // a single request.
    ScopedEnv off("HF_HUB_OFFLINE", "yes");
    EXPECT_THROW(hub::download_model_files(REPO, cache.path()), hub::HubError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(HubNames, FileSelectionAndFolderNames) {
    EXPECT_EQ(hub::repo_folder_name("Systran/faster-whisper-base"),
              "models--Systran--faster-whisper-base");
    for (const char* f : {"config.json", "preprocessor_config.json", "model.bin", "tokenizer.json",
                          "vocabulary.txt", "vocabulary.json"})
        EXPECT_TRUE(hub::is_model_file(f)) << f;
    // Anything else, and anything that would leave the snapshot folder, is never fetched.
    for (const char* f :
         {"README.md", ".gitattributes", "vocabulary./../../x", "sub/model.bin", ""})
        EXPECT_FALSE(hub::is_model_file(f)) << f;
}

// A file's metadata answer is taken only with a hex ETag and a size of plain digits: strtoull
// alone would read "-1" as the largest size there is.
TEST(HubAnswers, AFileIsDescribedOnlyByAHexEtagAndADecimalSize) {
    const std::string etag = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
    struct Case {
        std::string etag, size;
        bool ok;
    };
    // A quoted ETag and size "0" are accepted. A signed or hex size, trailing junk, an empty size,
    // a 23-digit size, and an ETag that is not hex or is empty are all rejected.
    for (const Case& c :
         {Case{etag, "1234", true}, Case{"\"" + etag + "\"", "0", true}, Case{etag, "-1", false},
          Case{etag, "+5", false}, Case{etag, "0x10", false}, Case{etag, "5x", false},
          Case{etag, "", false}, Case{etag, "99999999999999999999999", false},
          Case{"not-hex", "5", false}, Case{"", "5", false}}) {
        SCOPED_TRACE(c.etag + " / " + c.size);
        hub::Response r;
        r.status = 200;
        hub::add_header_line(r, "HTTP/1.1 200 OK\r\n");
        hub::add_header_line(r, "ETag: " + c.etag + "\r\n");
        hub::add_header_line(r, "Content-Length: " + c.size + "\r\n");
        // Only size is checked afterwards; it starts at 0 and read_file_answer fills it in.
        hub::RemoteFile f{"model.bin", "", 0, "http://127.0.0.1:1/r/resolve/abc/model.bin"};
        if (c.ok) {
            EXPECT_EQ(hub::read_file_answer("r", f, r), std::nullopt);
            // Converting the size back to text shows it was read as the same decimal, so "1234"
            // becomes 1234.
            EXPECT_EQ(std::to_string(f.size), c.size);
        } else {
            EXPECT_THROW(hub::read_file_answer("r", f, r), hub::HubError);
        }
    }
}

}  // namespace
}  // namespace quillora::test
