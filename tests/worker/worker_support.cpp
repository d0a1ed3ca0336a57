/*
 * Test helpers that set up outside resources and take them down again. ScopedEnv sets or unsets an
 * environment variable and restores the earlier state when destroyed. FakeHub starts a Python
 * loopback server over a folder of repositories, learns its port from the server's first output
 * line and reads back the request log it writes. SilentServer binds and listens on a loopback
 * port; make_fake_repo writes a small repository with random model bytes, and list_tree lists a
 * folder's files and links in sorted order.
 */
#include "worker_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillora::test {
namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // old_ stays empty when the variable was unset, so the destructor unsets it again instead of
    // leaving a value behind.
    if (const char* v = getenv(name_.c_str())) old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

FakeHub::FakeHub(const fs::path& root, const std::string& mode, int rate) {
    SpawnOptions options;
    options.pipe_stdout = true;
    // The request log lives in this object's own temporary folder, where requests() later reads
    // it.
    process_ =
        Subprocess::spawn({"python3", FAKE_HUB_SCRIPT, root.string(), "--mode", mode, "--log",
                           (dir_.path() / "requests.log").string(), "--rate", std::to_string(rate)},
                          options);
    // The first line is "PORT <n>"; a loaded machine may take a while to start Python.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reading stops at the first newline, after 30 seconds, or when the server closes its output;
    // the 200 ms poll keeps the deadline checked.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{process_.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c[64];
        ssize_t n = ::read(process_.stdout_fd(), c, sizeof c);
        if (n <= 0) break;
        line.append(c, static_cast<size_t>(n));
    }
    // Any other first output kills the server and throws with whatever text arrived.
    if (line.rfind("PORT ", 0) != 0) {
        process_.send_signal(SIGKILL);
        process_.wait();
        throw std::runtime_error("the loopback Hub server did not start: " + line);
    }
    // substr(5) skips "PORT ", and stoi stops at the newline; for "PORT 4312\n" the port is 4312.
    port_ = std::stoi(line.substr(5));
}

FakeHub::~FakeHub() {
    process_.send_signal(SIGTERM);
    process_.wait();
}

std::vector<std::string> FakeHub::requests() const {
    std::vector<std::string> out;
    // One request per non-blank line of the log.
    std::istringstream in(read_file(dir_.path() / "requests.log"));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

SilentServer::SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zero-initialized port asks the kernel for a free one; getsockname reads back the port it
    // chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot open a loopback socket");
    port_ = ntohs(a.sin_port);
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
}

std::string make_fake_repo(const fs::path& root, const std::string& repo_id, size_t model_bytes) {
    const fs::path dir = root / repo_id;
    fs::create_directories(dir);
    write_file(dir / "config.json", R"({"suppress_ids": [], "lang_ids": []})");
    write_file(dir / "tokenizer.json", R"({"model": {"vocab": {}}})");
    write_file(dir / "vocabulary.json", R"(["a", "b"])");
    write_file(dir / "preprocessor_config.json", R"({"feature_size": 80})");
    write_file(dir / "README.md", "not needed by the engine\n");
    // Seeding with the size makes equal sizes give equal bytes; the content is returned so tests
    // can compare it with what was downloaded.
    std::mt19937 rng(static_cast<unsigned>(model_bytes));
    std::string model(model_bytes, '\0');
    for (auto& c : model) c = static_cast<char>(rng());
    write_file(dir / "model.bin", model);
    return model;
}

std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads end the walk on an error instead of throwing; directories are left
    // out, but symlinks are listed even when they point to directories, as sorted relative paths.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec) || it->is_symlink(ec))
            out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quillora::test
