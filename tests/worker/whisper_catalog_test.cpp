// The model catalog, the download role of the executable and the download child's callback.
#include "engine/whisper_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "engine/hub.h"
#include "storage/paths.h"
#include "worker_support.h"

namespace quillora::test {
namespace {
namespace fs = std::filesystem;

// Places a file named model.bin in a snapshot of name's repository, as a finished download.
fs::path place_model(const fs::path& folder, const std::string& name,
                     const std::string& file = "model.bin") {
    // CT2_REPOS.at throws std::out_of_range for a name the catalog does not map, so only catalog
    // names can be placed; the snapshot sits under hub::repo_folder_name of that repository.
    const fs::path snapshot =
        folder / hub::repo_folder_name(CT2_REPOS.at(name)) / "snapshots" / "0123abcd";
    fs::create_directories(snapshot);
    write_file(snapshot / file, "weights");
    return snapshot;
}

TEST(WhisperCatalog, ListsTheSixModelsInOrderWithTheirDownloadState) {
    // TempHome gives the test an empty home, so models_dir() starts without downloads and every
    // model must read as neither downloaded nor located.
    TempHome home;
    std::vector<std::string> names;
    for (const auto& m : list_models()) {
        names.push_back(m.name);
        EXPECT_FALSE(m.downloaded) << m.name;
        EXPECT_FALSE(m.path) << m.name;
        EXPECT_TRUE(m.multilingual) << m.name;
        // Label and size are checked against the catalog's own lookups, so this pins that
        // list_models agrees with them rather than any particular value.
        EXPECT_EQ(m.label, friendly_label(m.name));
        EXPECT_EQ(m.size_mb, APPROXIMATE_SIZES_MB.at(m.name));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3-turbo",
                                               "large-v3"}));

    // An interrupted download (no model.bin in any snapshot) does not count; a finished one does.
    place_model(models_dir(), "small", "config.json");
    const fs::path snapshot = place_model(models_dir(), "large-v3-turbo");
    for (const auto& m : list_models()) {
        EXPECT_EQ(m.downloaded, m.name == "large-v3-turbo") << m.name;
        // The reported path is the snapshot folder itself, not model.bin inside it, and models
        // that are not downloaded carry no path.
        EXPECT_EQ(m.path.value_or(""), m.downloaded ? snapshot.string() : "") << m.name;
        // The recommended flag is independent of download state: base and small always,
        // large-v3-turbo only on Apple silicon.
        EXPECT_EQ(m.recommended, m.name == "base" || m.name == "small" ||
                                     (is_apple_silicon() && m.name == "large-v3-turbo"))
            << m.name;
    }
    // _downloaded_path with its default folder finds the same snapshot; an unknown name yields
    // nothing instead of throwing.
    EXPECT_EQ(_downloaded_path("large-v3-turbo"), snapshot.string());
    EXPECT_FALSE(_downloaded_path("no-such-model"));
}

TEST(WhisperCatalog, LabelsMemoryAndRecommendations) {
    EXPECT_EQ(friendly_label("large-v3-turbo"), "Horse");
    EXPECT_EQ(friendly_label("tiny"), "Cricket");
    // An unknown name is its own label, and ram_gb gives 0.0 for it rather than failing.
    EXPECT_EQ(friendly_label("my-model"), "my-model");
    EXPECT_EQ(ram_gb("large-v3"), 3.5);
    EXPECT_EQ(ram_gb("my-model"), 0.0);

    // The reasons that name the computer speak of this one, by architecture and core count.
    using R = Recommendations;
    // Machine is {architecture, cores}; aarch64 earns a third pick, large-v3-turbo, while an
    // 8-core x86_64 gets two with a reason naming its cores and architecture.
    EXPECT_EQ(recommend_models_for({"aarch64", 4}),
              (R{{"base", "Lightweight default \u2014 instant on any computer."},
                 {"small", "Accuracy bump, still fast (~13\u00d7 realtime)."},
                 {"large-v3-turbo",
                  "Top accuracy pick \u2014 Falcon's pace and memory, better results."}}));
    EXPECT_EQ(recommend_models_for({"x86_64", 8}),
              (R{{"base", "Lightweight default \u2014 instant on any computer."},
                 {"small", "Recommended for this 8-core x86_64 processor."}}));
    // Empty architecture and zero cores still produce a reason: cores read as at least 1 and the
    // architecture as unknown.
    EXPECT_EQ(recommend_models_for({"", 0}).back().second,
              "Recommended for this 1-core unknown processor.");
    // this_machine probes the running host, so only bounds that hold everywhere are asserted.
    const Machine here = this_machine();
    EXPECT_FALSE(here.architecture.empty());
    EXPECT_GE(here.cores, 1u);
    // Apple silicon is judged from the machine name alone: arm64 and aarch64 count, others do not.
    for (const auto& [machine, apple] : std::vector<std::pair<std::string, bool>>{
             {"arm64", true}, {"aarch64", true}, {"x86_64", false}, {"", false}})
        EXPECT_EQ(is_apple_silicon_machine(machine), apple) << machine;
}

TEST(WhisperCatalog, ChipBrandFromCpuinfoWithFallbacks) {
    // The first model name line wins, with its trailing spaces trimmed.
    const std::string intel =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  "
        "\n"
        "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n";
    // ARM cpuinfo has no model name line, so the machine name is the brand.
    const std::string arm = "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n";
    struct Case {
        std::string cpuinfo, machine, expected;
    } cases[] = {{intel, "x86_64", "Intel(R) Xeon(R) CPU @ 2.20GHz"},
                 {arm, "aarch64", "aarch64"},
                 {"model name\t:   \n", "x86_64", "x86_64"},
                 {"", "", "Unknown"}};
    for (const auto& c : cases)
        EXPECT_EQ(chip_brand_from(c.cpuinfo, c.machine), c.expected) << c.cpuinfo;
    EXPECT_FALSE(chip_brand().empty());
}

RunResult run_quillora(const std::vector<std::string>& args) {
    // Runs the built executable from bin_dir with args, capturing its exit code and standard
    // error.
    std::vector<std::string> argv = {(bin_dir() / "quillora").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv);
}

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    // find_last_of gives npos when no newline remains, and npos + 1 wraps to 0, so a single line
    // comes back whole; "a\nb\n\n" yields "b".
    return t.substr(t.find_last_of('\n') + 1);
}

TEST(DownloadRole, FetchesIntoTheFolderAndFailsWithAOneLineReason) {
    TempDir served, folder;
    make_fake_repo(served.path(), "Systran/faster-whisper-base");
    FakeHub hub(served.path());
    // Both ScopedEnv objects restore the previous values at scope end; unsetting HF_HUB_OFFLINE
    // lets the child go online to the loopback hub.
    ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    ScopedEnv online("HF_HUB_OFFLINE", std::nullopt);

    RunResult ok = run_quillora({"--download-model", "base", folder.path().string()});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_TRUE(_downloaded_path("base", folder.path()));
    // Progress is written to standard error and names the file being fetched.
    EXPECT_NE(ok.err.find("model.bin"), std::string::npos) << "no progress shown: " << ok.err;

    // Requests counted so far belong to the successful download; the check below looks only at
    // those made by the failing cases.
    const size_t requests = hub.requests().size();
    struct Case {
        std::vector<std::string> args;
        const char* expected;  // in the last line of standard error
    } cases[] = {
        {{"--download-model", "base"}, "folder"},
        {{"--download-model"}, "model name"},
        {{"--download-model", "../../etc", folder.path().string()}, "unknown model name"},
        {{"--download-model", "tiny", folder.path().string()}, "HTTP 404"},
    };
    for (const auto& c : cases) {
        RunResult r = run_quillora(c.args);
        EXPECT_NE(r.exit_code, 0) << c.expected;
        EXPECT_NE(last_line(r.err).find(c.expected), std::string::npos) << r.err;
    }
    // A refused name never reaches the network; only the tiny repository was asked for.
    for (size_t i = requests; i < hub.requests().size(); ++i)
        EXPECT_NE(hub.requests()[i].find("faster-whisper-tiny"), std::string::npos)
            << hub.requests()[i];

    // A full disk (here: a folder that cannot be written) is a failure too.
    TempDir locked;
    ::chmod(locked.path().c_str(), 0500);
    // chmod does not stop a privileged user, so the case runs only when the folder really refuses
    // writes.
    if (::access(locked.path().c_str(), W_OK) != 0) {
        RunResult r = run_quillora({"--download-model", "base", locked.path().string()});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(last_line(r.err).find("failed"), std::string::npos) << r.err;
    }
}

// The lines come from another process, which writes numbers with a point; a German desktop's
// locale in this one must not change how they read.
TEST(DownloadProgressLine, ReadsTheSameUnderAGermanLocale) {
    GermanLocale german;
    // GermanLocale switches this process to a locale that writes decimals with a comma; the test
    // stops if it cannot.
    ASSERT_TRUE(german.active()) << german.why();
    auto p = parse_download_progress("[worker] downloading model.bin: 42% of 145.2 MB");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->file, "model.bin");
    EXPECT_EQ(p->percent, 42);
    EXPECT_DOUBLE_EQ(p->total_mb, 145.2);
    // A comma decimal, a GB unit, a non-numeric percent and a line without the progress shape are
    // all rejected.
    for (const char* line :
         {"[worker] downloading model.bin: 42% of 145,2 MB",
          "[worker] downloading model.bin: 42% of 145.2 GB",
          "[worker] downloading model.bin: many% of 145.2 MB", "[worker] fetching model.bin"})
        EXPECT_FALSE(parse_download_progress(line)) << line;
}

TEST(DownloadModelAsync, ReportsTheChildsOutcome) {
    TempHome home;
    TempDir bin;
    auto script = [&](const std::string& name, const std::string& body) {
        write_file(bin / name, "#!/bin/sh\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
        return (bin / name).string();
    };
    struct Case {
        std::string executable;
        bool ok;
        std::optional<std::string> error;
        bool again = false;
    } cases[] = {
        {script("ok",
                "test \"$1 $2\" = \"--download-model small\" && test -d \"$3\" && "
                "test $# = 3\n"),
         true, std::nullopt},
        {script("again", "test \"$1 $2 $4\" = \"--download-model small --again\"\n"), true,
         std::nullopt, true},
        {script("net",
                "echo 'downloading' >&2\necho 'cannot reach the server: Timeout' >&2\necho "
                ">&2\nexit 3\n"),
         false, "cannot reach the server: Timeout"},
        {script("quiet", "exit 1\n"), false, "download failed"},
        {(bin / "absent").string(), false, "cannot start"},
    };
    for (const auto& c : cases) {
        // The promise carries the callback's result, possibly from another thread, to the test; a
        // second set_value would throw, so each case expects exactly one callback.
        std::promise<std::pair<bool, std::optional<std::string>>> result;
        download_model_async(
            "small",
            [&](bool ok, std::optional<std::string> error) {
                result.set_value({ok, error});
            },
            c.executable, {}, c.again);
        auto future = result.get_future();
        // The 60-second bound turns a child that never finishes into a failure instead of a hung
        // test.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto [ok, error] = future.get();
        EXPECT_EQ(ok, c.ok) << c.executable;
        // The cannot start message may carry further detail, so it is matched by substring.
        if (c.error && c.error->find("cannot start") == 0) {
            ASSERT_TRUE(error);
            EXPECT_NE(error->find("cannot start"), std::string::npos) << *error;
        } else {
            EXPECT_EQ(error, c.error) << c.executable;
        }
    }
    // The ok script demands that its third argument already be a directory, and the models folder
    // exists once the calls are done.
    EXPECT_TRUE(fs::is_directory(models_dir()));
}

}  // namespace
}  // namespace quillora::test
