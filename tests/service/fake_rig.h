#pragma once
// Shared set-up for the suites that drive TranscriptionService against the scriptable fake
// worker: a private temporary folder (raw audio files land there), a folder where every fake
// worker leaves its pid, and a check that every worker started has been reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/transcription.h"
#include "support/test_support.h"

namespace quillora::test {

inline ServiceTimings fast_timings() {
    ServiceTimings t;
    t.load_timeout_sec = 60;
    t.transcribe_min_wait_sec = 60;
    t.transcribe_path_wait_sec = 60;
    t.quit_grace_sec = 1;
    return t;
}

class FakeWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = getenv("TMPDIR");
        old_tmpdir_ = old ? old : "";
        had_tmpdir_ = old != nullptr;
        std::filesystem::create_directories(tmp_ / "tmp");
        std::filesystem::create_directories(tmp_ / "pids");
        setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    }

    void TearDown() override {
        // Services are gone by now; a worker still present (even as a zombie) was never reaped.
        for (pid_t pid : worker_pids())
            EXPECT_TRUE(wait_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; },
                                   std::chrono::seconds(15)))
                << "worker " << pid << " was not reaped";
        if (had_tmpdir_)
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    WorkerLaunch fake(std::vector<std::string> env = {}) {
        env.push_back("FAKE_PID_DIR=" + (tmp_ / "pids").string());
        return {(bin_dir() / "fake_worker").string(), env};
    }

    std::vector<pid_t> worker_pids() const {
        std::vector<pid_t> pids;
        for (const auto& e : std::filesystem::directory_iterator(tmp_ / "pids"))
            pids.push_back(std::stoi(e.path().filename().string()));
        return pids;
    }

    // Raw audio files still in the private temporary folder.
    std::vector<std::string> leftover_audio() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp_ / "tmp"))
            names.push_back(e.path().filename().string());
        return names;
    }

    const std::filesystem::path& dir() const { return tmp_.path(); }

  private:
    TempDir tmp_;
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
};

}  // namespace quillora::test
