// The whole dictation loop of the real tray application on a private Xvfb desktop: the time from
// the stop key press to the text appearing in the target window, for a 5-second utterance with a
// base-shaped synthetic model and a warm worker; beside it, the same audio through a bare worker
// (the engine's share), and the resident process's memory with no worker running.
//
//   bench_dictation_latency [--runs N] [--model DIR]
//
// Without --model a base-shaped model is written with make-synth-model first.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "e2e_session.h"
#include "util/json.h"
#include "whisper/kernels.h"

using namespace quillora;
using namespace quillora::e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string summary(const std::vector<double>& v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "median %7.0f ms  (min %.0f, max %.0f, n=%zu)", median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                  v.size());
    return buf;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "RssAnon"), or -1.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The worker's transcription time for the same audio: the engine alone, warm, no desktop.
std::vector<double> bare_worker_ms(const Desktop& desktop, const fs::path& raw, int runs) {
    SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    options.extra_env = whisper::compute_environment();  // as the app starts its workers
    Child worker(
        Subprocess::spawn({"sh", "-c", "exec \"$0\" --transcription-worker base 2>/dev/null",
                           App::executable(desktop).string()},
                          options));
    Subprocess& p = worker.process();
    std::string pending;
    auto read_reply = [&] {
        if (!test::read_line(p.stdout_fd(), pending, std::chrono::minutes(5)))
            throw std::runtime_error("the worker ended");
    };
    read_reply();  // ready
    std::vector<double> out;
    for (int i = 0; i <= runs; ++i) {
        const fs::path copy = desktop.root() / "bare.f32";
        fs::copy_file(raw, copy, fs::copy_options::overwrite_existing);
        const std::string cmd =
            Json{{"cmd", "transcribe"}, {"audio_path", copy.string()}}.dump() + "\n";
        const auto t0 = Clock::now();
        if (::write(p.stdin_fd(), cmd.data(), cmd.size()) != ssize_t(cmd.size()))
            throw std::runtime_error("the worker's input is closed");
        read_reply();
        if (i > 0) out.push_back(ms_since(t0));  // the first one warms up
    }
    p.close_stdin();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    fs::path model;
    std::string model_label = "synthetic base-shaped model";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--model" && i + 1 < argc)
            model = argv[++i], model_label = "model " + model.string();
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--model DIR]\n", argv[0]);
            return 2;
        }
    }
    try {
        Desktop desktop;
        if (model.empty()) {
            model = desktop.root() / "base-model";
            RunResult r = run_capture({(test::bin_dir() / "make-synth-model").string(), "--out",
                                       model.string(), "--shape", "base"});
            if (r.exit_code != 0) throw std::runtime_error("make-synth-model: " + r.err);
        }
        desktop.place_model(model);
        const fs::path speech = make_speech(
            desktop.root(),
            "please write down that the meeting moves to thursday afternoon at three", 5.0);

        TargetWindow target(desktop.root(), "latency-target");
        App app(desktop);
        if (!app.wait_log("[transcribe] worker ready", 300s))
            throw std::runtime_error("the worker never became ready:\n" + app.log());
        const long rss_start = status_kb(app.pid(), "VmRSS");

        std::vector<double> stop_to_text;
        fs::path last_capture;
        for (int i = 0; i <= runs; ++i) {  // the first dictation warms up
            target.activate();
            const std::string before = target.text();
            press("ctrl+shift+s");
            last_capture = desktop.root() / ("capture" + std::to_string(i) + ".f32");
            if (!wait_capture(desktop, last_capture))
                throw std::runtime_error("no capture:\n" + app.log());
            desktop.play(speech);
            wait_growth(last_capture, 8000 * sizeof(float));
            const auto t0 = Clock::now();
            press("ctrl+shift+s");
            if (!test::wait_until([&] { return target.text() != before; }, 300s))
                throw std::runtime_error("nothing was pasted:\n" + app.log());
            const double ms = ms_since(t0);
            if (i > 0) stop_to_text.push_back(ms);
            std::fprintf(stderr, "  dictation %d: %.0f ms%s\n", i, ms, i ? "" : " (warm-up)");
            test::wait_until([&] { return files_in(desktop.data_dir() / "pending") == 0; }, 60s);
        }
        const double captured_s = double(fs::file_size(last_capture)) / (16000.0 * 4);
        const std::vector<double> bare = bare_worker_ms(desktop, last_capture, runs);

        // The worker unloaded, as the idle unload would leave it: no engine in any process.
        for (pid_t pid : processes_running(App::executable(desktop)))
            if (pid != app.pid()) ::kill(pid, SIGTERM);
        test::wait_until([&] { return processes_running(App::executable(desktop)).size() == 1; },
                         30s);
        std::this_thread::sleep_for(3s);  // let the app settle after the worker went
        const long rss_idle = status_kb(app.pid(), "VmRSS");
        const long anon_idle = status_kb(app.pid(), "RssAnon");

        std::printf(
            "dictation on Xvfb, %.1f s captured per dictation (5.0 s utterance), %s, warm "
            "worker\n",
            captured_s, model_label.c_str());
        std::printf("  stop key -> text in target window : %s\n", summary(stop_to_text).c_str());
        std::printf("  reference: bare worker transcribe : %s\n", summary(bare).c_str());
        std::printf("resident app memory (worker not running)\n");
        std::printf("  VmRSS idle after %d dictations     : %.1f MB (RssAnon %.1f MB)\n", runs + 1,
                    rss_idle / 1024.0, anon_idle / 1024.0);
        std::printf("  VmRSS right after start-up        : %.1f MB (worker loading beside it)\n",
                    rss_start / 1024.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_dictation_latency: %s\n", e.what());
        return 1;
    }
}
