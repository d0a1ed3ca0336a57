// worker_startup_bench [runs]: for base- and small-shaped synthetic models, the time from
// starting `quillora --transcription-worker NAME` to its "ready" event (median of runs), its
// resident memory at start, once ready and at peak, beside the engine loading the same model
// inside this process (the reference: what the worker adds is process start and lookup).
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "engine/hub.h"
#include "engine/whisper_catalog.h"
#include "storage/paths.h"
#include "util/subprocess.h"
#include "whisper/synth_model.h"
#include "whisper/transcriber.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillora;

namespace {

// Returns the number after the first line of the process's /proc status that starts with field, in
// kB as the kernel writes it; -1 when no line matches, for instance when the file cannot be read.
long rss_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// One worker start: seconds until its first stdout line, and memory figures that stay -1 when
// never read.
struct WorkerRun {
    double seconds = 0;
    long start_kb = -1, ready_kb = -1, peak_kb = -1;
};

// Spawns the worker with all three pipes and polls stdout and stderr with a 1 s timeout until
// stdout holds a newline, which is taken as the first event, or stdout ends; a timeout just polls
// again.
WorkerRun start_worker(const std::string& exe, const std::string& name) {
    SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    options.extra_env = {"HF_HUB_OFFLINE=1"};
    const auto t0 = Clock::now();
    Subprocess p = Subprocess::spawn({exe, "--transcription-worker", name}, options);
    WorkerRun run;
    std::string out;
    while (out.find('\n') == std::string::npos) {
        pollfd fds[2] = {{p.stdout_fd(), POLLIN, 0}, {p.stderr_fd(), POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0) continue;
        char buf[4096];
        // The stderr bytes are discarded; only the first moment stderr becomes readable matters,
        // for start_kb.
        if (fds[1].revents & POLLIN) {
            // The "loading" line comes just before the load: the footprint without a model.
            if (run.start_kb < 0) run.start_kb = rss_kb(p.pid(), "VmRSS:");
            (void)!::read(p.stderr_fd(), buf, sizeof buf);
        }
        // POLLHUP is included so that a closed stdout is seen; a read of 0 or an error ends the
        // wait.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(p.stdout_fd(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Both memory figures are read while the worker is still running, before stdin is closed:
    // VmRSS is the current resident size and VmHWM its peak since start.
    run.ready_kb = rss_kb(p.pid(), "VmRSS:");
    run.peak_kb = rss_kb(p.pid(), "VmHWM:");
    // A missing "ready" is only printed; the run's figures are still returned and counted.
    if (out.find("\"ready\"") == std::string::npos)
        std::fprintf(stderr, "worker did not start: %s\n", out.c_str());
    p.close_stdin();
    p.wait();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // At least one run; 0 or a non-number still gives 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path exe = fs::path(current_executable_path()).parent_path() / "quillora";
    char tmpl[] = "/tmp/quillora-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    std::printf("%-6s %-28s %10s %10s %10s %10s\n", "shape", "what", "median s", "before MB",
                "ready MB", "peak MB");
    for (const std::string shape : {"base", "small"}) {
        const fs::path snapshot =
            models_dir() / hub::repo_folder_name(CT2_REPOS.at(shape)) / "snapshots" / "0";
        whisper::write_synthetic_model(snapshot.string(), whisper::synth_shape(shape));
        std::vector<double> in_process, worker;
        WorkerRun last;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Clock::now();
            auto model = whisper::WhisperModel::load(snapshot.string(), {.compute_type = "int8"});
            in_process.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // Frees the in-process model before the worker starts, so the two never hold it at the
            // same time.
            model.reset();
            // Only the last run's memory is kept; the table prints it beside the medians of the
            // times.
            last = start_worker(exe.string(), shape);
            worker.push_back(last.seconds);
        }
        std::printf("%-6s %-28s %10.3f %10s %10s %10s\n", shape.c_str(), "engine load in process",
                    bench::median(in_process), "-", "-", "-");
        // kB divided by 1024 gives MB; an unread -1 prints as -0.0.
        std::printf("%-6s %-28s %10.3f %10.1f %10.1f %10.1f\n", shape.c_str(),
                    "worker start to \"ready\"", bench::median(worker), last.start_kb / 1024.0,
                    last.ready_kb / 1024.0, last.peak_kb / 1024.0);
    }
    fs::remove_all(home);
    return 0;
}
