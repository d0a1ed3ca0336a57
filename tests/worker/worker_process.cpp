/*
 * Drives the real executable in its transcription-worker role for tests. The constructor spawns it
 * with all three standard streams piped, and a background thread keeps draining standard error
 * into a mutex-guarded buffer. send writes newline-ended commands to standard input, while
 * read_line and read_json take protocol lines from standard output and pass over progress and
 * segment events. The destructor closes standard input, waits for the exit and kills the process
 * if it is late, and only then joins the reader thread. place_fixture_model builds a hub-style
 * cache entry whose snapshot files link to the fixture model.
 */
#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "engine/hub.h"
#include "engine/whisper_catalog.h"
#include "support/test_support.h"

namespace quillora::test {
namespace fs = std::filesystem;

void place_fixture_model(const fs::path& models_folder, const std::string& name) {
    const fs::path fixture = fixture_model_dir();
    // One commit string names the snapshot folder and fills refs/main, keeping the two in
    // agreement.
    const std::string commit = "5e1f0a3c9b7d2e4f6a8b0c1d3e5f7a9b1c3d5e7f";
    const fs::path repo = models_folder / hub::repo_folder_name(CT2_REPOS.at(name));
    fs::create_directories(repo / "snapshots" / commit);
    fs::create_directories(repo / "refs");
    // Absolute symlinks avoid copying the fixture; they resolve only while the fixture stays in
    // place.
    for (const auto& entry : fs::directory_iterator(fixture))
        fs::create_symlink(fs::absolute(entry.path()),
                           repo / "snapshots" / commit / entry.path().filename());
    write_file(repo / "refs" / "main", commit);
}

WorkerProcess::WorkerProcess(const std::optional<std::string>& name,
                             std::vector<std::string> extra_env) {
    std::vector<std::string> argv = {(bin_dir() / "quillora").string(), "--transcription-worker"};
    if (name) argv.push_back(*name);
    SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    options.extra_env = std::move(extra_env);
    bool offline_given = false;
    // rfind with position 0 is a prefix test, so a caller-given HF_HUB_OFFLINE, whatever its
    // value, is kept.
    for (const auto& e : options.extra_env) offline_given |= e.rfind("HF_HUB_OFFLINE=", 0) == 0;
    if (!offline_given) options.extra_env.push_back("HF_HUB_OFFLINE=1");
    process_ = Subprocess::spawn(argv, options);
    // Standard error is drained all the time, so a chatty worker never blocks on it.
    stderr_reader_ = std::thread([this, fd = process_.stderr_fd()] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Locking each chunk lets stderr_text copy the buffer while reading goes on.
            std::lock_guard<std::mutex> lock(mutex_);
            stderr_.append(buf, static_cast<size_t>(n));
        }
    });
}

WorkerProcess::~WorkerProcess() {
    process_.close_stdin();
    // Closing standard input first gives a worker that stops at end of input the chance to exit by
    // itself within ten seconds.
    if (!wait_exit(std::chrono::seconds(10))) {
        process_.send_signal(SIGKILL);
        process_.wait();
    }
    // Joining comes last because the reader ends only when the exited child's stderr reaches end
    // of file.
    stderr_reader_.join();
}

void WorkerProcess::send(const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    // write may accept only part of the data, so the loop resumes at done; EINTR is retried and
    // any other failure throws.
    while (done < data.size()) {
        ssize_t n = ::write(process_.stdin_fd(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the worker's input is closed");
        done += static_cast<size_t>(n);
    }
}

void WorkerProcess::close_protocol_channel() {
    // The descriptor stays owned by process_: it now names /dev/null, the pipe's end is closed.
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null_fd, process_.stdout_fd());
    ::close(null_fd);
}

std::optional<std::string> WorkerProcess::read_line(std::chrono::seconds timeout) {
    for (;;) {
        // pending_ keeps bytes read past a newline for the next call.
        auto line = test::read_line(process_.stdout_fd(), pending_, timeout);
        if (!line || keep_file_events) return line;
        // Parsing with exceptions off returns a discarded value for non-JSON, which is not an
        // object, so such lines come back unfiltered.
        const Json message = Json::parse(*line, nullptr, false);
        const std::string event =
            message.is_object() ? message.value("event", std::string()) : std::string();
        if (event != "progress" && event != "segment") return line;
    }
}

std::optional<Json> WorkerProcess::read_json(std::chrono::seconds timeout) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    // Unlike read_line, this parse throws on a malformed line.
    return Json::parse(*line);
}

std::optional<int> WorkerProcess::wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Polling every 20 ms instead of a blocking wait lets the deadline end the loop.
        if (auto status = process_.try_wait()) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string WorkerProcess::stderr_text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_;
}

}  // namespace quillora::test
