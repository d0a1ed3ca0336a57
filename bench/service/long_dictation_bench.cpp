// Long dictations through the real service and worker: the wait from the stop to the text when
// the recording went to the worker while it was made ("after"), beside the same recording sent
// whole after the stop ("before", the one-shot "transcribe" every dictation used to be), for
// recordings of several lengths on synthetic models of Whisper's shapes. Both texts must be
// equal. With --first N instead: the first dictation after a worker starts against the next
// two on it, N times.
//
//   bench_long_dictation [--shapes base,large-v3-turbo] [--lengths 20,60,120,300] [--runs 2]
//                        [--speed X] [--no-before] [--first N] [--first-length S] [--data DIR]
//
// --data keeps the data folder (its models and prepared weights) for the next run.
// The worker is this build's `quillora --transcription-worker`, started by the service as the
// app starts it (its compute environment, every core). Speech is espeak-ng's, a sentence
// repeated with pauses, resampled to 16 kHz by sox. The audio is fed in blocks of 1024 samples
// at real time (--speed feeds faster, for a quick look only: the worker then has less time to
// keep up). Prints figures and the load average; never fails.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "engine/hub.h"
#include "engine/transcription.h"
#include "engine/whisper_catalog.h"
#include "storage/paths.h"
#include "util/log.h"
#include "util/subprocess.h"
#include "whisper/synth_model.h"

namespace fs = std::filesystem;
using namespace quillora;
using bench::Clock;
using bench::ms_since;

namespace {

constexpr int kRate = 16000;
constexpr size_t kBlock = 1024;  // the recorder's block

const std::vector<std::string> kSentences = {
    "The quarterly report is due on Friday, so please send me your figures by Wednesday.",
    "We walked along the river until the light began to fade behind the hills.",
    "Remember to water the plants and feed the cat while I am away next week.",
};

struct Options {
    std::vector<std::string> shapes = {"base", "large-v3-turbo"};
    std::vector<int> lengths = {20, 60, 120, 300};
    int runs = 2;
    double speed = 1.0;
    bool before = true;
    int first_runs = 0;
    int first_length = 10;
    std::string data;  // kept data folder (models and prepared weights reused between runs)
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), out.size() * sizeof(float), reinterpret_cast<char*>(out.data()));
    return out;
}

// Sentences spoken by espeak-ng, at 16 kHz, one after another with pauses of 0.5, 1 and 2.5 s
// (the longest splits the speech filter's chunks), until seconds are filled.
std::vector<float> make_speech(const fs::path& dir, int seconds) {
    static std::vector<std::vector<float>> spoken;
    if (spoken.empty()) {
        for (size_t i = 0; i < kSentences.size(); ++i) {
            const fs::path wav = dir / ("s" + std::to_string(i) + ".wav");
            const fs::path raw = dir / ("s" + std::to_string(i) + ".f32");
            auto r = run_capture({"espeak-ng", "-w", wav.string(), kSentences[i]});
            if (r.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + r.err);
            r = run_capture({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-e",
                             "floating-point", "-b", "32", raw.string()});
            if (r.exit_code != 0) throw std::runtime_error("sox failed: " + r.err);
            spoken.push_back(read_f32(raw));
        }
    }
    const size_t want = static_cast<size_t>(seconds) * kRate;
    const double pauses[] = {0.5, 1.0, 2.5};
    std::vector<float> out;
    for (size_t i = 0; out.size() < want; ++i) {
        const auto& s = spoken[i % spoken.size()];
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), static_cast<size_t>(pauses[i % 3] * kRate), 0.0f);
    }
    out.resize(want);
    return out;
}

// The worker's summary line of each finished dictation, taken from the relayed log.
class WorkerLines {
  public:
    WorkerLines() {
        set_log_sink([this](std::string_view line) {
            if (line.find("[worker] dictation of") == std::string_view::npos) return;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
            cv_.notify_all();
        });
    }
    ~WorkerLines() { set_log_sink({}); }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    // The line after the first `seen`, waited for a while (it is relayed on another thread).
    std::string after(size_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() > seen; });
        return lines_.size() > seen ? lines_[seen] : "(no worker line)";
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// CPU seconds used so far by this process's children that run as workers.
double worker_cpu_seconds() {
    double total = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (fields >> field) f.push_back(field);
        // state ppid ... utime (14th field of the line, 12th after the name) stime
        if (f.size() < 13 || std::stol(f[1]) != ::getpid()) continue;
        total += double(std::stol(f[11]) + std::stol(f[12])) / ::sysconf(_SC_CLK_TCK);
    }
    return total;
}

struct Dictated {
    double stop_ms = 0;
    double stop_cpu_s = 0;  // the worker's CPU time from the stop to the text
    TranscribeOutcome outcome;
    std::string worker_line;
};

const std::vector<std::string> kLanguages = {};
const char* const kPrompt = "Quillora";

// One dictation as the pipeline makes it: begun at the start, fed block by block as recorded,
// finished at the stop; the wait is timed from the stop.
Dictated dictate(TranscriptionService& service, WorkerLines& lines, const std::vector<float>& audio,
                 double speed) {
    const size_t seen = lines.count();
    const uint64_t d = service.begin_dictation(std::nullopt, kPrompt, kLanguages);
    const auto start = Clock::now();
    for (size_t at = 0; at < audio.size(); at += kBlock) {
        const size_t n = std::min(kBlock, audio.size() - at);
        // A block is delivered once it has been recorded.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(at + n) / kRate / speed)));
        service.add_dictation_audio(audio.data() + at, n);
    }
    Dictated out;
    const double cpu = worker_cpu_seconds();
    const auto stop = Clock::now();
    out.outcome = service.finish_dictation(d, audio, std::nullopt, kPrompt, kLanguages);
    out.stop_ms = ms_since(stop);
    out.stop_cpu_s = worker_cpu_seconds() - cpu;
    out.worker_line = lines.after(seen);
    return out;
}

// "[worker] dictation of 300.0 s: ..." -> what follows the colon.
std::string summary_of(const std::string& line) {
    const auto colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

fs::path place_model(const std::string& shape) {
    const fs::path snapshot =
        models_dir() / hub::repo_folder_name(CT2_REPOS.at(shape)) / "snapshots" / "0";
    if (!fs::exists(snapshot / "model.bin"))
        whisper::write_synthetic_model(snapshot.string(), whisper::synth_shape(shape));
    return snapshot;
}

WorkerLaunch launch() {
    const fs::path exe = fs::path(current_executable_path()).parent_path() / "quillora";
    // A fixed sampling seed: the text of one recording is one text, whichever way it went.
    return {exe.string(), {"HF_HUB_OFFLINE=1", "QUILLORA_SAMPLING_SEED=7"}};
}

void table(const Options& o, const fs::path& dir) {
    std::printf(
        "\nstop->text, %d run(s) each; speed %.2gx; worker: every core (%u), its compute "
        "environment\n",
        o.runs, o.speed, std::thread::hardware_concurrency());
    std::printf("%-15s %6s %4s %10s %10s %8s %7s %6s %-12s %s\n", "shape", "length", "run",
                "before ms", "after ms", "/first", "CPU s", "same", "load", "worker at the stop");
    WorkerLines lines;
    for (const std::string& shape : o.shapes) {
        TranscriptionService service(shape, launch());
        if (!service.wait_until_ready()) {
            std::printf("%s: the worker did not become ready\n", shape.c_str());
            continue;
        }
        // A warm worker: the first use of the kernels is left out of these figures.
        service.transcribe_outcome(make_speech(dir, 5), std::nullopt, kPrompt, kLanguages);
        std::vector<double> first_after;
        for (int run = 1; run <= o.runs; ++run) {
            for (const int length : o.lengths) {
                const std::vector<float> audio = make_speech(dir, length);
                const std::string load = load_average();
                const Dictated after = dictate(service, lines, audio, o.speed);
                double before_ms = 0;
                TranscribeOutcome before;
                if (o.before) {
                    const auto t0 = Clock::now();
                    before = service.transcribe_outcome(audio, std::nullopt, kPrompt, kLanguages);
                    before_ms = ms_since(t0);
                }
                if (static_cast<int>(first_after.size()) < run)
                    first_after.push_back(after.stop_ms);
                const char* same = !o.before                                 ? "-"
                                   : after.outcome.failure || before.failure ? "FAIL"
                                   : after.outcome.text == before.text       ? "yes"
                                                                             : "NO";
                std::printf("%-15s %5ds %4d %10.0f %10.0f %8.2f %7.1f %6s %-12s %s\n",
                            shape.c_str(), length, run, before_ms, after.stop_ms,
                            after.stop_ms / first_after[static_cast<size_t>(run - 1)],
                            after.stop_cpu_s, same, load.c_str(),
                            summary_of(after.worker_line).c_str());
                if (after.outcome.failure)
                    std::printf("    after failed: %s\n", after.outcome.failure->c_str());
                std::fflush(stdout);
            }
        }
    }
}

// The first dictation after the worker starts (begun as soon as it is ready, as a hotkey pressed
// right after start-up), then two more on the same worker.
void first_dictation(const Options& o, const fs::path& dir) {
    std::printf(
        "\nfirst dictation of %d s after the worker starts, against the next two on the "
        "same worker (stop->text ms)\n",
        o.first_length);
    std::printf("%-15s %4s %10s %10s %10s   %-20s %-12s\n", "shape", "run", "first", "second",
                "third", "worker CPU s", "load");
    WorkerLines lines;
    const std::vector<float> audio = make_speech(dir, o.first_length);
    for (const std::string& shape : o.shapes) {
        for (int run = 1; run <= o.first_runs; ++run) {
            TranscriptionService service(shape, launch());
            const std::string load = load_average();
            service.ensure_loading();  // at start-up
            if (!service.wait_until_ready()) {
                std::printf("%s: the worker did not become ready\n", shape.c_str());
                break;
            }
            Dictated d[3];
            for (Dictated& one : d) one = dictate(service, lines, audio, o.speed);
            char cpu[64];
            std::snprintf(cpu, sizeof cpu, "%.1f %.1f %.1f", d[0].stop_cpu_s, d[1].stop_cpu_s,
                          d[2].stop_cpu_s);
            std::printf("%-15s %4d %10.0f %10.0f %10.0f   %-20s %-12s\n", shape.c_str(), run,
                        d[0].stop_ms, d[1].stop_ms, d[2].stop_ms, cpu, load.c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--shapes")
            o.shapes = split(value());
        else if (arg == "--lengths") {
            o.lengths.clear();
            for (const auto& s : split(value())) o.lengths.push_back(std::max(1, std::stoi(s)));
        } else if (arg == "--runs")
            o.runs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--speed")
            o.speed = std::max(0.1, std::atof(value().c_str()));
        else if (arg == "--no-before")
            o.before = false;
        else if (arg == "--first")
            o.first_runs = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--first-length")
            o.first_length = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--data")
            o.data = value();
        else {
            std::fprintf(stderr,
                         "usage: bench_long_dictation [--shapes a,b] [--lengths 20,60,...] "
                         "[--runs N] [--speed X] [--no-before] [--first N] [--first-length S] "
                         "[--data DIR]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/quillora-long-dictation-XXXXXX";
    const fs::path home = o.data.empty() ? fs::path(::mkdtemp(tmpl)) : fs::absolute(o.data);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    try {
        for (const std::string& shape : o.shapes) {
            place_model(shape);
            // The first load prepares the weights; every worker after it maps them, as in use.
            TranscriptionService service(shape, launch());
            if (!service.wait_until_ready())
                std::printf("%s: the worker did not become ready\n", shape.c_str());
        }
        if (o.first_runs > 0)
            first_dictation(o, home);
        else
            table(o, home);
    } catch (const std::exception& e) {
        std::printf("bench_long_dictation: %s\n", e.what());
    }
    if (o.data.empty()) fs::remove_all(home);
    return 0;
}
