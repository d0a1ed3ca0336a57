// whisper-run bench: load once (timed), then repeatedly encode a 30-second window of
// speech-like features and decode exactly the requested number of tokens from it (end of text
// suppressed), printing medians and the peak resident memory.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "tool_args.h"
#include "whisper/kernels.h"
#include "whisper/model.h"
#include "whisper/synth_model.h"

namespace whisper_run {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process: on a shared machine they show the work done when the wall
// clock mostly shows waiting.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The peak resident memory of this program: VmHWM, which starts afresh at exec (getrusage's
// maximum would keep the peak of the process that started this one).
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// This process's resident memory now, from /proc/self/smaps_rollup: "rss_mb", "pss_mb" (shared
// pages divided among their users), "private_mb" and "shared_mb".
std::vector<std::pair<std::string, double>> memory_mb() {
    std::ifstream in("/proc/self/smaps_rollup");
    double rss = 0, pss = 0, priv = 0, shared = 0;
    for (std::string line; std::getline(in, line);) {
        const auto value = [&](const char* field) {
            return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
        };
        if (line.rfind("Rss:", 0) == 0) rss = value("Rss:");
        if (line.rfind("Pss:", 0) == 0) pss = value("Pss:");
        if (line.rfind("Private_Clean:", 0) == 0) priv += value("Private_Clean:");
        if (line.rfind("Private_Dirty:", 0) == 0) priv += value("Private_Dirty:");
        if (line.rfind("Shared_Clean:", 0) == 0) shared += value("Shared_Clean:");
        if (line.rfind("Shared_Dirty:", 0) == 0) shared += value("Shared_Dirty:");
    }
    return {{"rss_mb", rss}, {"pss_mb", pss}, {"private_mb", priv}, {"shared_mb", shared}};
}

}  // namespace

int run_load(const std::vector<std::string>& arg_list) {
    using namespace quillora::whisper;
    try {
        const Args args(arg_list, {"--model", "--compute-type", "--threads", "--prepared-dir"},
                        {"--hold"});
        ModelOptions options;
        options.compute_type = args.required("--compute-type");
        options.threads = args.get_int("--threads", 0);
        options.prepared_dir = args.get("--prepared-dir");
        std::vector<std::string> notes;
        options.log = [&notes](const std::string& line) {
            notes.push_back(line);
            std::fprintf(stderr, "whisper-run load: %s\n", line.c_str());
        };
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        const auto model = Model::load(args.required("--model"), options);
        nlohmann::ordered_json out;
        out["load_s"] = seconds_since(start);
        out["load_cpu_s"] = cpu_seconds() - cpu;
        out["prepared"] = !options.prepared_dir.empty() && notes.empty();
        out["peak_rss_mb"] = peak_rss_mb();
        for (const auto& [name, mb] : memory_mb()) out[name] = mb;
        std::printf("%s\n", out.dump().c_str());
        std::fflush(stdout);
        if (args.has("--hold"))
            while (std::fgetc(stdin) != EOF) {
            }
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "whisper-run load: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whisper-run load: %s\n", e.what());
        return 1;
    }
}

int run_bench(const std::vector<std::string>& arg_list) {
    using namespace quillora::whisper;
    try {
        const Args args(arg_list,
                        {"--model", "--compute-type", "--beam-size", "--max-length", "--threads",
                         "--repeat", "--prepared-dir"},
                        {"--warm-up"});
        ModelOptions options;
        options.compute_type = args.required("--compute-type");
        options.threads = args.get_int("--threads", 0);
        options.prepared_dir = args.get("--prepared-dir");
        options.log = [](const std::string& line) {
            std::fprintf(stderr, "whisper-run bench: %s\n", line.c_str());
        };
        const int beam = args.get_int("--beam-size", 5);
        const int tokens = args.get_int("--max-length", 30);
        const int repeat = args.get_int("--repeat", 3);
        if (beam < 1 || tokens < 1 || repeat < 1)
            throw UsageError("--beam-size, --max-length and --repeat must be positive");

        auto start = std::chrono::steady_clock::now();
        double cpu = cpu_seconds();
        const auto model = Model::load(args.required("--model"), options);
        const double load_s = seconds_since(start), load_cpu_s = cpu_seconds() - cpu;
        start = std::chrono::steady_clock::now();
        cpu = cpu_seconds();
        if (args.has("--warm-up")) model->warm_up();
        const double warm_up_s = seconds_since(start), warm_up_cpu_s = cpu_seconds() - cpu;

        const auto& sp = model->special_tokens();
        std::vector<int> prompt = {sp.sot};
        if (model->is_multilingual())
            prompt.push_back(model->vocabulary().find("<|en|>").value_or(sp.sot + 1));
        prompt.push_back(sp.transcribe);
        prompt.push_back(sp.no_timestamps);
        GenerationOptions gen;
        gen.beam_size = beam;
        // Steps are min(max_length / 2, max_length - context); twice the count gives exactly it.
        gen.max_length = std::max(2 * tokens, tokens + static_cast<int>(prompt.size()));
        gen.suppress_tokens = {-1, sp.eot};

        std::vector<double> encode_times, generate_times, encode_cpu, generate_cpu;
        std::size_t generated = 0;
        for (int r = 0; r < repeat; ++r) {
            // A new window each time: the decoder keeps the keys and values of the window it
            // decoded last, and the same window again would leave their projection out.
            const auto features =
                synthetic_features(model->n_mels(), 2 * model->n_audio_ctx(), 7 + r);
            start = std::chrono::steady_clock::now();
            cpu = cpu_seconds();
            const auto encoded = model->encode(features, 2 * model->n_audio_ctx());
            encode_times.push_back(seconds_since(start));
            encode_cpu.push_back(cpu_seconds() - cpu);
            start = std::chrono::steady_clock::now();
            cpu = cpu_seconds();
            const auto result = model->generate(encoded, prompt, gen);
            generate_times.push_back(seconds_since(start));
            generate_cpu.push_back(cpu_seconds() - cpu);
            generated = result.sequences_ids.at(0).size();
        }
        nlohmann::ordered_json out;
        out["model"] = args.required("--model");
        out["compute_type"] = options.compute_type;
        out["threads"] = compute_threads();
        out["beam_size"] = beam;
        out["tokens"] = generated;
        out["repeat"] = repeat;
        out["load_s"] = load_s;
        out["warm_up_s"] = warm_up_s;
        out["warm_up_cpu_s"] = warm_up_cpu_s;
        out["encode_s"] = median(encode_times);
        out["generate_s"] = median(generate_times);
        // The first pass after loading pays for first use (mapped pages, kernel set-up).
        out["first_encode_s"] = encode_times.front();
        out["first_generate_s"] = generate_times.front();
        out["first_encode_cpu_s"] = encode_cpu.front();
        out["first_generate_cpu_s"] = generate_cpu.front();
        out["peak_rss_mb"] = peak_rss_mb();
        for (const auto& [name, mb] : memory_mb()) out[name] = mb;
        out["load_cpu_s"] = load_cpu_s;
        out["encode_cpu_s"] = median(encode_cpu);
        out["generate_cpu_s"] = median(generate_cpu);
        std::printf("%s\n", out.dump(1).c_str());
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "whisper-run bench: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whisper-run bench: %s\n", e.what());
        return 1;
    }
}

}  // namespace whisper_run
