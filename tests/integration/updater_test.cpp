// The update check: version comparison, which addresses are used, and whole checks against a
// loopback server serving version documents.
#include "integration/updater.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "support/test_support.h"
#include "util/subprocess.h"

using namespace quillora;
namespace fs = std::filesystem;

namespace {

TEST(UpdaterVersions, ComparedNumberByNumber) {
    // Json values let non-string candidates such as 5 and null be compared; newer says whether
    // candidate beats current.
    struct Case {
        Json candidate, current;
        bool newer;
    };
    const Case cases[] = {
        {"0.3", "0.2.9", true},
        {"1.10", "1.9", true},
        {"v0.2.1", "0.2.1", false},
        {"0.2.1", "v0.2.1", false},
        {"v0.2.2", "0.2.1", true},
        {"0.2.1.0", "0.2.1", true},
        {"0.2.1", "0.2.1.0", false},
        {"0.3.0-beta", "0.2.1", false},
        {" vv1 . 2 ", "1.1", true},
        {"1..2", "0.0.1", false},
        {"", "0.0.1", false},
        {"v", "0.0.1", false},
        {5, "0.0.1", false},
        {nullptr, "0.0.1", false},
        {"0.0.1", "garbage", true},
        {"2", "1.99.99", true},
        {"99999999999999999999", "1", true},  // numbers of any length
        {"1.99999999999999999999", "1.100000000000000000000", false},
        {"1.0100", "1.99", true},
        {"1.-1", "1", true},  // a signed piece is still a number
        {"1.-2", "1.-10", true},
        {"1.-0", "1.0", false},
        {"1.+2", "1.2", false},
        {"007", "7", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updater::_is_newer(c.candidate, c.current), c.newer)
            << c.candidate.dump() << " vs " << c.current.dump();
    // _parse strips spaces and the leading v around pieces. "0.3.0-beta" keeps only {0}, which is
    // why the beta row is not newer than 0.2.1.
    EXPECT_EQ(updater::_parse(" v 1. 2 "), (std::vector<updater::VersionNumber>{1, 2}));
    EXPECT_EQ(updater::_parse("0.3.0-beta"), (std::vector<updater::VersionNumber>{0}));
}

TEST(UpdaterAddresses, HttpsOrLoopbackOnly) {
    // https is accepted for any host. Plain http is accepted only for the literal loopback hosts:
    // localhost in any case, any 127.x.y.z, and [::1]. Names that merely begin like them, other
    // schemes, a leading dash and an empty string are refused.
    const std::pair<const char*, bool> cases[] = {
        {"https://downloads.example.com/version.json", true},
        {"http://127.0.0.1:8080/version.json", true},
        {"http://localhost/version.json", true},
        {"http://[::1]:9/version.json", true},
        {"http://127.255.0.9/version.json", true},  // all of 127.0.0.0/8
        {"http://LocalHost/version.json", true},
        {"http://downloads.example.com/version.json", false},
        // Names that only look like loopback addresses resolve wherever their owner says.
        {"http://127.example.net/version.json", false},
        {"http://127.0.0.1.example.net/version.json", false},
        {"http://localhost.example.net/version.json", false},
        {"http://[::2]/version.json", false},
        {"http://128.0.0.1/version.json", false},
        {"ftp://downloads.example.com/version.json", false},
        {"file:///etc/passwd", false},
        {"--help", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(updater::url_allowed(url), allowed) << url;
    // The user agent must begin with this prefix and end with a closing parenthesis.
    EXPECT_EQ(updater::user_agent().rfind("Quillora-Updater/1.0 (+", 0), 0u);
    EXPECT_EQ(updater::user_agent().back(), ')');
}

// The loopback server with one folder per variant of the version document.
struct UpdaterCheck : ::testing::Test {
    test::TempDir root;
    fs::path requests = root / "requests.log";
    Subprocess server;
    std::string base;

    // Starts the version server over root, logging each request to requests.log. Its first stdout
    // line must be "PORT n"; the fixture waits up to 30 seconds for it and builds base from n, or
    // throws.
    UpdaterCheck() {
        // Debug threshold so that debug-level outcomes such as "up to date" are logged and can be
        // compared; the destructor returns it to warning.
        updater::set_log_threshold(updater::Level::debug);
        SpawnOptions options;
        options.pipe_stdout = true;
        server =
            Subprocess::spawn({"/usr/bin/python3", QUILLORA_VERSION_SERVER, "--root",
                               root.path().string(), "--log", requests.string(), "--hold", "10"},
                              options);
        std::string pending;
        auto line = test::read_line(server.stdout_fd(), pending, std::chrono::seconds(30));
        if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("no version server");
        base = "http://127.0.0.1:" + line->substr(5);
    }
    ~UpdaterCheck() override {
        // The server is killed and reaped, and the address variable cleared, so the next test
        // starts without either.
        server.send_signal(SIGKILL);
        server.wait();
        unsetenv("QUILLORA_UPDATE_URL");
        updater::set_log_threshold(updater::Level::warning);
    }
    // Each variant is a folder under root holding version.json; point_at makes the next check
    // fetch that variant through QUILLORA_UPDATE_URL.
    void serve(const std::string& variant, const std::string& body) {
        fs::create_directories(root / variant);
        test::write_file(root / variant / "version.json", body);
    }
    void point_at(const std::string& variant) {
        setenv("QUILLORA_UPDATE_URL", (base + "/" + variant + "/version.json").c_str(), 1);
    }
    // One check; the offers it reported and the "updater:" lines it logged.
    std::pair<std::vector<Json>, std::vector<std::string>> check(const std::string& running) {
        std::vector<Json> offers;
        test::LogCapture log;
        updater::check(running, [&](const Json& offer) { offers.push_back(offer); });
        return {offers, log.lines()};
    }
};

TEST_F(UpdaterCheck, VariantsOfTheVersionDocument) {
    serve("newer", R"({"version": "0.3.0", "url_linux": "https://dl.example.com/q-0.3.0.tar.gz",
                      "url": "https://dl.example.com/q-0.3.0.exe",
                      "url_mac": "https://dl.example.com/q.dmg",
                      "notes": "Faster \"large\" models", "channel": "stable"})");
    serve("other-platforms", R"({"version": "9.0", "url": "https://dl.example.com/q.exe",
                                 "url_mac": "https://dl.example.com/q.dmg"})");
    serve("equal", R"({"version": "0.2.1", "url_linux": "https://dl.example.com/q.tar.gz"})");
    serve("v-prefixed", R"({"version": "v0.2.2", "url_linux": "https://dl.example.com/q.tgz"})");
    serve("beta", R"({"version": "0.3.0-beta", "url_linux": "https://dl.example.com/q.tgz"})");
    serve("not-json", "<html>moved</html>");
    serve("not-utf8", "{\"version\": \"0.3\xff\", \"url_linux\": \"https://x.example/q\"}");
    serve("array", R"(["0.3.0"])");
    serve("file-link", R"({"version": "1.0", "url_linux": "file:///etc/passwd"})");
    struct Case {
        const char* variant;
        bool offered;
        std::string logged;  // the one "updater:" line logged
    };
    // Lines are compared by prefix because error lines carry details after the dash.
    // other-platforms is newer but lacks url_linux, so it is skipped. A document containing a byte
    // that is not UTF-8 counts as not JSON. absent has no folder, so the server answers 404.
    const Case cases[] = {
        {"newer", true, "updater: Update available: 0.2.1 → 0.3.0"},
        {"other-platforms", false, "updater: no url_linux in version.json — skipping"},
        {"equal", false, "updater: up to date (0.2.1)"},
        {"v-prefixed", true, "updater: Update available: 0.2.1 → v0.2.2"},
        {"beta", false, "updater: up to date (0.2.1)"},
        {"not-json", false, "updater: unexpected error — not JSON: "},
        {"not-utf8", false, "updater: unexpected error — not JSON: "},
        {"array", false, "updater: unexpected error — the version document is not an object"},
        {"file-link", false, "updater: url_linux is not an https link — skipping"},
        {"absent", false, "updater: network error — "},  // 404
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        point_at(c.variant);
        auto [offers, lines] = check("0.2.1");
        EXPECT_EQ(offers.size(), c.offered ? 1u : 0u);
        // Asserted so that lines[0] below exists; every outcome must log exactly one line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, c.logged.size()), c.logged);
    }

    // A second check of the newer variant, to inspect the offer itself: the whole document, with
    // url replaced by the url_linux link.
    point_at("newer");
    auto [offers, lines] = check("0.2.1");
    ASSERT_EQ(offers.size(), 1u);
    // The whole document, with this platform's link as `url`.
    EXPECT_EQ(offers[0]["url"], "https://dl.example.com/q-0.3.0.tar.gz");
    EXPECT_EQ(offers[0]["notes"], "Faster \"large\" models");
    EXPECT_EQ(offers[0]["version"], "0.3.0");
    EXPECT_EQ(offers[0]["channel"], "stable");
    // Every request carried the User-Agent.
    std::ifstream log(requests);
    for (std::string request; std::getline(log, request);)
        EXPECT_NE(request.find(" " + updater::user_agent()), std::string::npos) << request;
}

// Three checks, each refused before any request: no address, a non-https remote address, and a
// closed loopback port. That no requests.log exists afterwards proves none reached the server.
TEST_F(UpdaterCheck, AddressesThatAreNotCheckedAndServersThatAreAway) {
    setenv("QUILLORA_UPDATE_URL", "", 1);
    EXPECT_EQ(check("0.2.1").second,
              std::vector<std::string>{"updater: no update address in this build — check off"});
    setenv("QUILLORA_UPDATE_URL", "http://downloads.example.com/version.json", 1);
    EXPECT_EQ(check("0.2.1").second.at(0).rfind("updater: not an https address", 0), 0u);
    // A closed port: refused at once.
    setenv("QUILLORA_UPDATE_URL", "http://127.0.0.1:1/version.json", 1);
    EXPECT_EQ(check("0.2.1").second.at(0).rfind("updater: network error — ", 0), 0u);
    EXPECT_FALSE(fs::exists(requests));  // none of these reached the server
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// The expected outcome is a timeout, so the server never answers this variant. check_async must
// return while the request is still pending; requests.log appearing shows the request arrived.
TEST_F(UpdaterCheck, AServerThatDoesNotAnswerGivesNoOfferAndHoldsNoCaller) {
    point_at("silent");
    test::LogCapture log;
    std::mutex mutex;
    int offers = 0;
    // The callback would run on the worker thread, so the counter is guarded by the mutex.
    updater::check_async("0.2.1", [&](const Json&) {
        std::lock_guard lock(mutex);
        ++offers;
    });
    // The caller is back while the request is still unanswered, on the thread named for it.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(requests); }, std::chrono::seconds(10)));
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "UpdateCheck"), names.end());
    EXPECT_TRUE(log.lines().empty());
    // Waits up to 30 seconds for the worker's single line, which must report the timeout, and no
    // offer may have been made.
    ASSERT_TRUE(test::wait_until([&] { return !log.lines().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(log.lines().at(0).rfind("updater: unexpected error — timed out", 0), 0u)
        << log.lines().at(0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(offers, 0);
}

TEST(UpdaterLogging, OnlyWarningsAreWrittenByDefault) {
    // At warning level, the first check's debug line is dropped and the non-https refusal is the
    // only line written; with a null callback no offer is expected.
    updater::set_log_threshold(updater::Level::warning);
    setenv("QUILLORA_UPDATE_URL", "", 1);  // a debug line
    test::LogCapture log;
    updater::check("0.2.1", nullptr);
    setenv("QUILLORA_UPDATE_URL", "http://downloads.example.com/version.json", 1);  // a warning
    updater::check("0.2.1", nullptr);
    unsetenv("QUILLORA_UPDATE_URL");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("updater: not an https address", 0), 0u);
}

}  // namespace
