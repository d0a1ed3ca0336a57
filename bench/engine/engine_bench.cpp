// engine_bench: encode time of one 30-second window, a 30-token beam-5 decode, load time, peak
// memory, and the transcribe loop's real-time factor on 5 s and 30 s of speech-like sound, for
// tiny-, base- and small-shaped synthetic models in int8 and float32. Each figure comes from
// `whisper-run bench` or `whisper-run transcribe` in its own process. With
// --reference-cmd, a command taking the same arguments and printing the same JSON (for example a
// wrapper around the reference library) runs on the same model in the same run, side by side.
// A decoding step streams the window's keys and values and every decoder weight from memory, so
// each row also gives the machine's read bandwidth measured around it and the time that traffic
// alone takes at that bandwidth: on a shared machine the bandwidth moves with the neighbours.
// Prints figures; never fails on speed.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/subprocess.h"
#include "whisper/kernels.h"
#include "whisper/synth_model.h"

namespace {

namespace fs = std::filesystem;

// Tokens of the benchmarked decode (beam 5).
constexpr int kDecodeTokens = 30;

double median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, ' ');)
        if (!part.empty()) out.push_back(part);
    return out;
}

// Reads a buffer far larger than any cache with `threads` threads, each its own part, and
// returns the rate in GB/s (a mean over a few passes, so it describes the moment).
__attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4"))) std::uint64_t
sum_words(const std::uint64_t* p, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

double read_bandwidth_gbs(int threads) {
    constexpr std::size_t kWords = (256u << 20) / sizeof(std::uint64_t);
    constexpr int kPasses = 8;
    const std::vector<std::uint64_t> buffer(kWords, 1);
    threads = std::max(threads, 1);
    std::vector<std::uint64_t> sums(threads);
    const std::size_t part = kWords / threads;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int pass = 0; pass < kPasses; ++pass)
                sums[t] += sum_words(buffer.data() + t * part, part);
        });
    for (auto& w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sums[0] == 0) return 0.0;  // keeps the reads
    return static_cast<double>(part * threads) * sizeof(std::uint64_t) * kPasses / seconds / 1e9;
}

// The bandwidth is measured in a child process: a command started from this process reports a
// peak memory that counts what this process held (the spawned child shares its memory until it
// executes the command).
double measure_read_bandwidth(const std::string& self, int threads) {
    const auto result = quillora::run_capture({self, "--read-bandwidth", std::to_string(threads)});
    return result.exit_code == 0 ? std::atof(result.out.c_str()) : 0.0;
}

// Bytes one beam-5 decoding step reads from memory: the window's keys and values (float32
// whatever the compute type), the decoder layers' weights and the output layer.
double decode_step_bytes(const quillora::whisper::SynthShape& s, const std::string& compute) {
    const double weight = compute == "int8" ? 1.0 : 4.0, d = s.d_model;
    const double vocab = s.multilingual ? 51865 : 51864;
    const double cross = 2.0 * s.decoder_layers * s.n_audio_ctx * d * 4.0;
    const double layers = s.decoder_layers * (6.0 * d * d + 2.0 * d * s.ffn) * weight;
    return cross + layers + vocab * d * weight;
}

struct Figures {
    bool ok = false;
    double load_s = 0, encode_s = 0, generate_s = 0, rss_mb = 0;
    std::string error;
};

// Runs a tool that prints one JSON document and hands it to read; a failed run or unreadable
// output is put in error instead.
void run_json(const std::vector<std::string>& argv, std::string& error,
              const std::function<void(const nlohmann::json&)>& read) {
    const auto result = quillora::run_capture(argv);
    if (result.exit_code != 0) {
        error = result.err.empty() ? "exit code " + std::to_string(result.exit_code) : result.err;
        return;
    }
    try {
        read(nlohmann::json::parse(result.out));
    } catch (const std::exception& e) {
        error = std::string("unreadable output: ") + e.what();
    }
}

Figures run_bench(const std::vector<std::string>& command, const fs::path& model,
                  const std::string& compute, int threads, int repeat) {
    std::vector<std::string> argv = command;
    for (const std::string& a :
         {std::string("bench"), std::string("--model"), model.string(),
          std::string("--compute-type"), compute, std::string("--beam-size"), std::string("5"),
          std::string("--max-length"), std::to_string(kDecodeTokens), std::string("--threads"),
          std::to_string(threads), std::string("--repeat"), std::to_string(repeat)})
        argv.push_back(a);
    Figures f;
    run_json(argv, f.error, [&](const nlohmann::json& j) {
        f.load_s = j.at("load_s");
        f.encode_s = j.at("encode_s");
        f.generate_s = j.at("generate_s");
        f.rss_mb = j.at("peak_rss_mb");
        f.ok = true;
    });
    return f;
}

// Voiced syllables (a gliding pitch with harmonics, four a second) with short pauses: enough
// like speech for the voice detector to keep it, so the loop encodes and decodes every window.
void write_speech_like_wav(const fs::path& path, double seconds) {
    const int rate = 16000, n = static_cast<int>(seconds * rate);
    std::vector<std::int16_t> pcm(n);
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double syllable = std::fmod(t * 4.0, 1.0);
        const double envelope = std::fmod(t, 3.0) > 2.7 ? 0.0 : std::sin(M_PI * syllable);
        phase += 2.0 * M_PI * (140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t)) / rate;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        pcm[i] = static_cast<std::int16_t>(std::lround(6000.0 * envelope * v));
    }
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t x) { out.write(reinterpret_cast<const char*>(&x), 4); };
    const auto u16 = [&](std::uint16_t x) { out.write(reinterpret_cast<const char*>(&x), 2); };
    out.write("RIFF", 4);
    u32(36 + 2 * n);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(2 * rate);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(2 * n);
    out.write(reinterpret_cast<const char*>(pcm.data()), 2 * n);
}

// One transcribe run over a WAV: the loop's own timings, load excluded.
struct LoopFigures {
    bool ok = false;
    double audio_s = 0, work_s = 0, decode_s = 0;
    long tokens = 0;
    std::string error;
};

LoopFigures run_transcribe(const fs::path& tool, const fs::path& model, const fs::path& wav,
                           const std::string& compute, int threads) {
    LoopFigures f;
    const auto result = quillora::run_capture(
        {tool.string(), "transcribe", "--model", model.string(), "--audio", wav.string(),
         "--compute-type", compute, "--threads", std::to_string(threads), "--language", "en"});
    if (result.exit_code != 0) {
        f.error = result.err.empty() ? "exit code " + std::to_string(result.exit_code) : result.err;
        return f;
    }
    try {
        const auto j = nlohmann::json::parse(result.out);
        const auto& t = j.at("timings");
        f.audio_s = j.at("duration");
        f.decode_s = t.at("decode_s");
        f.work_s = t.at("vad_s").get<double>() + t.at("features_s").get<double>() +
                   t.at("encode_s").get<double>() + f.decode_s;
        f.tokens = t.at("decoded_tokens");
        f.ok = true;
    } catch (const std::exception& e) {
        f.error = std::string("unreadable output: ") + e.what();
    }
    return f;
}

// A synthetic model's random weights decode far more tokens than speech holds (often the
// 224-token limit, with every fallback temperature), so besides the measured factor the row
// gives the factor at dictation's pace of about 3 tokens a second, from the same run's
// per-token time.
void print_loop_row(const std::string& shape, const std::string& compute, double seconds,
                    const LoopFigures& f) {
    if (!f.ok) {
        std::printf("%-6s %-8s %5.0f s  failed: %s\n", shape.c_str(), compute.c_str(), seconds,
                    f.error.c_str());
        return;
    }
    const double per_token = f.tokens > 0 ? f.decode_s / f.tokens : 0.0;
    const double at_pace = (f.work_s - f.decode_s + per_token * 3.0 * f.audio_s) / f.audio_s;
    std::printf("%-6s %-8s %7.1f %8.3f %8ld %10.1f %9.3f %9.3f\n", shape.c_str(), compute.c_str(),
                f.audio_s, f.work_s, f.tokens, per_token * 1000.0, f.work_s / f.audio_s, at_pace);
}

// floor_s: the decode's memory traffic (one step per token) at the bandwidth measured around
// the run.
void print_row(const std::string& who, const std::string& shape, const std::string& compute,
               const Figures& f, double gbs, double floor_s) {
    if (!f.ok) {
        std::printf("%-10s %-6s %-8s failed: %s\n", who.c_str(), shape.c_str(), compute.c_str(),
                    f.error.c_str());
        return;
    }
    std::printf("%-10s %-6s %-8s %8.3f %9.3f %11.3f %9.0f %9.0f %9.3f\n", who.c_str(),
                shape.c_str(), compute.c_str(), f.load_s, f.encode_s, f.generate_s, f.rss_mb, gbs,
                floor_s);
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, sep);)
        if (!part.empty()) out.push_back(part);
    return out;
}

// ---- Loading: cold and warm loads, a worker's start to "ready", and memory. ----

struct LoadFigures {
    bool ok = false;
    double load_s = 0, cpu_s = 0, peak_mb = 0, rss_mb = 0;
    std::string error;
};

LoadFigures run_load(const fs::path& tool, const fs::path& model, int threads,
                     const std::string& prepared_dir) {
    std::vector<std::string> argv = {
        tool.string(),    "load", "--model",   model.string(),
        "--compute-type", "int8", "--threads", std::to_string(threads)};
    if (!prepared_dir.empty()) {
        argv.push_back("--prepared-dir");
        argv.push_back(prepared_dir);
    }
    LoadFigures f;
    run_json(argv, f.error, [&](const nlohmann::json& j) {
        f.load_s = j.at("load_s");
        f.cpu_s = j.at("load_cpu_s");
        f.peak_mb = j.at("peak_rss_mb");
        f.rss_mb = j.at("rss_mb");
        f.ok = true;
    });
    return f;
}

// A process's memory now, in MB: "Rss", "Pss" and private pages (from smaps_rollup).
struct Memory {
    double rss = 0, pss = 0, priv = 0;
};

Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    for (std::string line; std::getline(in, line);) {
        const auto kb = [&](const char* field) {
            return line.rfind(field, 0) == 0 ? std::atof(line.c_str() + std::strlen(field)) : 0.0;
        };
        m.rss += kb("Rss:") / 1024.0;
        m.pss += kb("Pss:") / 1024.0;
        m.priv += (kb("Private_Clean:") + kb("Private_Dirty:")) / 1024.0;
    }
    return m;
}

// A worker started as the app starts it, up to its "ready" event (or its end).
struct Worker {
    quillora::Subprocess process;
    double ready_s = -1, ready_cpu_s = -1;
};

// CPU seconds a process has used (user and system), from /proc/PID/stat.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Worker start_worker(const fs::path& exe, const std::string& name, const fs::path& data_home) {
    quillora::SpawnOptions options;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    options.extra_env = {"XDG_DATA_HOME=" + data_home.string(), "HF_HUB_OFFLINE=1"};
    // As the app starts its workers.
    for (const auto& entry : quillora::whisper::compute_environment())
        options.extra_env.push_back(entry);
    const auto t0 = std::chrono::steady_clock::now();
    Worker w{quillora::Subprocess::spawn({exe.string(), "--transcription-worker", name}, options)};
    std::string out;
    while (out.find('\n') == std::string::npos) {
        pollfd fds[2] = {{w.process.stdout_fd(), POLLIN, 0}, {w.process.stderr_fd(), POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0) continue;
        char buf[4096];
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(w.process.stderr_fd(), buf, sizeof buf);
            if (n > 0 && std::getenv("ENGINE_BENCH_VERBOSE"))
                std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(w.process.stdout_fd(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (out.find("\"ready\"") != std::string::npos) {
        w.ready_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        w.ready_cpu_s = cpu_seconds_of(w.process.pid());
    }
    return w;
}

void stop_worker(Worker& w) {
    w.process.close_stdin();
    w.process.wait();
}

// The worker finds the model where the app keeps it: a Hub cache snapshot in the data folder,
// here made of links to the benchmark's model files.
void link_snapshot(const fs::path& model, const fs::path& data_home, const std::string& shape) {
    static const std::map<std::string, std::string> repos = {
        {"tiny", "Systran/faster-whisper-tiny"},
        {"base", "Systran/faster-whisper-base"},
        {"small", "Systran/faster-whisper-small"},
        {"medium", "Systran/faster-whisper-medium"},
        {"large-v3", "Systran/faster-whisper-large-v3"},
        {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
    };
    std::string folder = "models--" + repos.at(shape);
    for (std::size_t i = 0; (i = folder.find('/', i)) != std::string::npos;)
        folder.replace(i, 1, "--");
    const fs::path snapshot = data_home / "Sayvane" / "whisper_models" / folder / "snapshots" / "0";
    fs::create_directories(snapshot);
    for (const auto& entry : fs::directory_iterator(model))
        if (!fs::exists(snapshot / entry.path().filename()))
            fs::create_symlink(fs::absolute(entry.path()), snapshot / entry.path().filename());
}

double synth_params(const quillora::whisper::SynthShape& s) {
    const double d = s.d_model, vocab = 51865;
    const double enc = s.encoder_layers * (4.0 * d * d + 2.0 * d * s.ffn);
    const double dec = s.decoder_layers * (8.0 * d * d + 2.0 * d * s.ffn);
    return enc + dec + vocab * d + 3.0 * d * s.n_mels + 3.0 * d * d +
           (s.n_audio_ctx + s.n_text_ctx) * d;
}

void run_load_table(const std::vector<std::string>& shapes, const fs::path& models,
                    const fs::path& tool, int threads, int runs, const std::string& reference_cmd) {
    const fs::path exe = tool.parent_path() / "quillora";
    const bool have_worker = fs::exists(exe);
    std::printf(
        "Loading, int8, %d threads (medians of %d warm runs). Times are wall/CPU seconds: on a "
        "shared machine the CPU\nseconds show the work, the wall clock mostly the waiting.\n"
        " convert_s: the load converting model.bin (no prepared file: the load before prepared "
        "files);\n cold_s: the first load with a prepared-weights folder (converts and writes the "
        "file);\n warm_s: a later load mapping that file, page cache warm; peak MB of each;\n"
        " spawn_cold/spawn_warm: `quillora --transcription-worker` start to \"ready\" without and "
        "with the prepared file;\n 2nd_adds: what a second worker on the same model adds (PSS of "
        "both minus RSS of one alone);\n 2nd_private: its private pages.\n\n",
        threads, runs);
    std::printf("%-15s %8s %13s %6s %13s %6s %11s %5s %13s %11s %8s %8s %8s\n", "shape", "model_mb",
                "convert_s", "peak", "cold_s", "peak", "warm_s", "peak", "spawn_cold", "spawn_warm",
                "ready_mb", "2nd_adds", "2nd_priv");
    for (const auto& shape : shapes) {
        const auto dims = quillora::whisper::synth_shape(shape);
        const fs::path dir = models / shape;
        // model.bin (float16), two prepared files (int8) and room to spare.
        const double needed_gb = synth_params(dims) * 4.0 / 1e9 + 1.0;
        // tokenizer.json is written last: without it the folder is a cut-off one.
        if (!fs::exists(dir / "tokenizer.json")) {
            std::error_code ec;
            fs::create_directories(models, ec);
            const auto space = fs::space(models, ec);
            if (ec || space.available / 1e9 < needed_gb) {
                std::printf("%-15s skipped: needs about %.1f GB of disk in %s, %.1f GB free\n",
                            shape.c_str(), needed_gb, models.c_str(), space.available / 1e9);
                continue;
            }
            try {
                quillora::whisper::write_synthetic_model(dir.string(), dims);
            } catch (const std::exception& e) {
                std::printf("%-15s cannot make the model: %s\n", shape.c_str(), e.what());
                continue;
            }
        }
        const double model_mb = fs::file_size(dir / "model.bin") / 1e6;
        const fs::path prepared = models / ("prepared-" + shape);
        fs::remove_all(prepared);
        const LoadFigures convert = run_load(tool, dir, threads, "");
        const LoadFigures cold = run_load(tool, dir, threads, prepared.string());
        std::vector<double> warm_times, warm_cpu;
        LoadFigures warm;
        for (int i = 0; i < runs; ++i) {
            warm = run_load(tool, dir, threads, prepared.string());
            if (warm.ok) warm_times.push_back(warm.load_s), warm_cpu.push_back(warm.cpu_s);
        }
        fs::remove_all(prepared);
        if (!convert.ok || !cold.ok || !warm.ok) {
            std::printf("%-15s failed: %s\n", shape.c_str(),
                        (convert.error + cold.error + warm.error).c_str());
            continue;
        }
        std::printf("%-15s %8.0f %6.2f/%6.2f %6.0f %6.2f/%6.2f %6.0f %5.2f/%5.2f %5.0f",
                    shape.c_str(), model_mb, convert.load_s, convert.cpu_s, convert.peak_mb,
                    cold.load_s, cold.cpu_s, cold.peak_mb, median(warm_times), median(warm_cpu),
                    warm.peak_mb);
        if (!have_worker) {
            std::printf("  (no %s: build the quillora target for the worker columns)\n",
                        exe.c_str());
            continue;
        }
        char tmpl[] = "/tmp/quillora-engine-bench-XXXXXX";
        const fs::path home = ::mkdtemp(tmpl);
        link_snapshot(dir, home, shape);
        Worker first = start_worker(exe, shape, home);  // prepares the file
        stop_worker(first);
        std::vector<double> spawns, spawn_cpu;
        for (int i = 0; i < runs; ++i) {
            Worker w = start_worker(exe, shape, home);
            if (w.ready_s >= 0) spawns.push_back(w.ready_s), spawn_cpu.push_back(w.ready_cpu_s);
            stop_worker(w);
        }
        Worker a = start_worker(exe, shape, home);
        const Memory alone = memory_of(a.process.pid());
        Worker b = start_worker(exe, shape, home);
        const Memory a2 = memory_of(a.process.pid()), b2 = memory_of(b.process.pid());
        stop_worker(a);
        stop_worker(b);
        fs::remove_all(home);
        std::printf(" %6.2f/%6.2f %5.2f/%5.2f %8.0f %8.0f %8.0f\n", first.ready_s,
                    first.ready_cpu_s, median(spawns), median(spawn_cpu), alone.rss,
                    a2.pss + b2.pss - alone.rss, b2.priv);
        if (!reference_cmd.empty()) {
            const Figures r = run_bench(split_words(reference_cmd), dir, "int8", threads, 1);
            if (r.ok)
                std::printf("%-15s reference bare load %.3f s, peak %.0f MB\n", shape.c_str(),
                            r.load_s, r.rss_mb);
            else
                std::printf("%-15s reference failed: %s\n", shape.c_str(), r.error.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read-bandwidth") {
        std::printf("%.2f\n", read_bandwidth_gbs(std::atoi(argv[2])));
        return 0;
    }
    std::vector<std::string> shapes = {"tiny", "base", "small"};
    std::vector<std::string> computes = {"int8", "float32"};
    int threads = 2, repeat = 3;
    fs::path models = fs::temp_directory_path() / "quillora-engine-bench-models";
    std::string reference_cmd, table = "speed";
    bool shapes_given = false;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--shapes")
            shapes = split(value, ','), shapes_given = true;
        else if (name == "--table")
            table = value;
        else if (name == "--runs")
            runs = std::max(1, std::atoi(value.c_str()));
        else if (name == "--compute-types")
            computes = split(value, ',');
        else if (name == "--threads")
            threads = std::atoi(value.c_str());
        else if (name == "--repeat")
            repeat = std::atoi(value.c_str());
        else if (name == "--models")
            models = value;
        else if (name == "--reference-cmd")
            reference_cmd = value;
        else {
            std::fprintf(
                stderr,
                "usage: engine_bench [--table speed|load] [--shapes tiny,base,small]\n"
                "       [--compute-types int8,float32] [--threads 2] [--repeat 3] [--runs 3]\n"
                "       [--models DIR] [--reference-cmd CMD]\n"
                "  --table load: loading and memory for tiny to large-v3-turbo shapes (large\n"
                "  models are made on demand, skipped when the disk is short)\n");
            return 2;
        }
    }
    const std::string self = quillora::current_executable_path();
    const fs::path tool = fs::path(self).parent_path() / "whisper-run";
    if (table == "load") {
        if (!shapes_given)
            shapes = {"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3"};
        run_load_table(shapes, models, tool, threads, runs, reference_cmd);
        if (reference_cmd.empty())
            std::printf(
                "\nNo --reference-cmd given. Recorded for the reference library (int8, 2 threads, "
                "bare load): base 1.3 s, large-v3-turbo 16.8 s.\n");
        return 0;
    }
    std::printf("engine_bench: %d threads, median of %d, synthetic models in %s\n", threads, repeat,
                models.c_str());
    std::printf(
        "(encode: one 30 s window; decode: 30 tokens, beam 5, from that window's encoder "
        "output)\n\n");
    std::printf(
        "(read_GB/s: memory read bandwidth with the same threads, measured before and after the "
        "row;\n floor_s: the time the decode's reads of keys, values and weights alone take at "
        "that bandwidth)\n\n");
    std::printf("%-10s %-6s %-8s %8s %9s %11s %9s %9s %9s\n", "engine", "shape", "compute",
                "load_s", "encode_s", "decode30_s", "rss_mb", "read_GB/s", "floor_s");
    for (const auto& shape : shapes) {
        const fs::path dir = models / shape;
        try {
            if (!fs::exists(dir / "model.bin"))
                quillora::whisper::write_synthetic_model(dir.string(),
                                                         quillora::whisper::synth_shape(shape));
        } catch (const std::exception& e) {
            std::printf("%-10s %-6s cannot make the model: %s\n", "ours", shape.c_str(), e.what());
            continue;
        }
        const auto dims = quillora::whisper::synth_shape(shape);
        for (const auto& compute : computes) {
            const auto row = [&](const char* who, const std::vector<std::string>& command) {
                const double before = measure_read_bandwidth(self, threads);
                const Figures f = run_bench(command, dir, compute, threads, repeat);
                const double gbs = 0.5 * (before + measure_read_bandwidth(self, threads));
                const double floor_s =
                    gbs > 0 ? kDecodeTokens * decode_step_bytes(dims, compute) / (gbs * 1e9) : 0.0;
                print_row(who, shape, compute, f, gbs, floor_s);
            };
            row("ours", {tool.string()});
            if (!reference_cmd.empty()) row("reference", split(reference_cmd, ' '));
        }
    }
    std::printf(
        "\nTranscribe loop (whisper-run transcribe: voice detection, features, windows, beam 5, "
        "fallbacks) on speech-like sound; work_s leaves out loading.\n"
        "rtf_at_pace: the same run's per-token time at dictation's ~3 tokens/s (random weights "
        "decode far more tokens than speech holds).\n\n");
    std::printf("%-6s %-8s %7s %8s %8s %10s %9s %9s\n", "shape", "compute", "audio_s", "work_s",
                "tokens", "ms/token", "rtf", "rtf_at_pace");
    for (double seconds : {5.0, 30.0}) {
        const fs::path wav = models / ("speech-like-" + std::to_string(int(seconds)) + "s.wav");
        write_speech_like_wav(wav, seconds);
        for (const auto& shape : shapes)
            for (const auto& compute : computes)
                print_loop_row(shape, compute, seconds,
                               run_transcribe(tool, models / shape, wav, compute, threads));
    }
    if (reference_cmd.empty())
        std::printf(
            "\nNo --reference-cmd given. Recorded for the reference library on the base shape "
            "(int8, 2 threads): encode 1.65 s, decode30 0.35 s, peak RSS 511 MB.\n");
    return 0;
}
