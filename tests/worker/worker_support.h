#pragma once
// Helpers for the engine-unit suites: a loopback Hub server, a server that never answers,
// scoped environment variables and fake repositories.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/subprocess.h"

namespace quillora::test {

// Sets (or, with nullopt, removes) one environment variable for its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// fake_hub.py serving root (root/<org>/<name>/<files>) on a loopback port; a rate above 0 paces
// model.bin transfers to that many bytes a second.
class FakeHub {
  public:
    explicit FakeHub(const std::filesystem::path& root, const std::string& mode = "normal",
                     int rate = 0);
    ~FakeHub();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "METHOD /path" of every request so far.
    std::vector<std::string> requests() const;

  private:
    TempDir dir_;
    Subprocess process_;
    int port_ = 0;
};

// Accepts connections (the kernel's backlog does) and never answers a byte.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A repository with the files the engine needs, a README it does not, and a model.bin of
// model_bytes pseudo-random bytes. Returns model.bin's contents.
std::string make_fake_repo(const std::filesystem::path& root, const std::string& repo_id,
                           size_t model_bytes = 300000);

// The files of a folder tree, relative, sorted (links listed as the link, not followed).
std::vector<std::string> list_tree(const std::filesystem::path& root);

}  // namespace quillora::test
