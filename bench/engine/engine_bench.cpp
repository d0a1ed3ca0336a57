// engine_bench: encode time of one 30-second window, a 30-token beam-5 decode, load time, peak
// memory and estimated real-time factors for tiny-, base- and small-shaped synthetic models in
// int8 and float32. Each figure comes from `whisper-run bench` in its own process. With
// --reference-cmd, a command taking the same arguments and printing the same JSON (for example a
// wrapper around the reference library) runs on the same model in the same run, side by side.
// Prints figures; never fails on speed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/whisper/synth_model.h"
#include "util/subprocess.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
    bool ok = false;
    double load_s = 0, encode_s = 0, generate_s = 0, rss_mb = 0;
    std::string error;
};

Figures run_bench(const std::vector<std::string>& command, const fs::path& model,
                  const std::string& compute, int threads, int repeat) {
    std::vector<std::string> argv = command;
    for (const std::string& a :
         {std::string("bench"), std::string("--model"), model.string(),
          std::string("--compute-type"), compute, std::string("--beam-size"), std::string("5"),
          std::string("--max-length"), std::string("30"), std::string("--threads"),
          std::to_string(threads), std::string("--repeat"), std::to_string(repeat)})
        argv.push_back(a);
    Figures f;
    const auto result = quillora::run_capture(argv);
    if (result.exit_code != 0) {
        f.error = result.err.empty() ? "exit code " + std::to_string(result.exit_code) : result.err;
        return f;
    }
    try {
        const auto j = nlohmann::json::parse(result.out);
        f.load_s = j.at("load_s");
        f.encode_s = j.at("encode_s");
        f.generate_s = j.at("generate_s");
        f.rss_mb = j.at("peak_rss_mb");
        f.ok = true;
    } catch (const std::exception& e) {
        f.error = std::string("unreadable output: ") + e.what();
    }
    return f;
}

// Dictation produces about 3 tokens a second; one window covers up to 30 s. The 30-token decode
// scales to 15 tokens (5 s) and 90 tokens (30 s).
double rtf(const Figures& f, double seconds) {
    return (f.encode_s + f.generate_s * (3.0 * seconds) / 30.0) / seconds;
}

void print_row(const std::string& who, const std::string& shape, const std::string& compute,
               const Figures& f) {
    if (!f.ok) {
        std::printf("%-10s %-6s %-8s failed: %s\n", who.c_str(), shape.c_str(), compute.c_str(),
                    f.error.c_str());
        return;
    }
    std::printf("%-10s %-6s %-8s %8.3f %9.3f %11.3f %9.0f %8.3f %8.3f\n", who.c_str(),
                shape.c_str(), compute.c_str(), f.load_s, f.encode_s, f.generate_s, f.rss_mb,
                rtf(f, 5.0), rtf(f, 30.0));
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, sep);)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> shapes = {"tiny", "base", "small"};
    std::vector<std::string> computes = {"int8", "float32"};
    int threads = 2, repeat = 3;
    fs::path models = fs::temp_directory_path() / "quillora-engine-bench-models";
    std::string reference_cmd;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--shapes")
            shapes = split(value, ',');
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
                "usage: engine_bench [--shapes tiny,base,small] [--compute-types int8,float32]\n"
                "       [--threads 2] [--repeat 3] [--models DIR] [--reference-cmd CMD]\n");
            return 2;
        }
    }
    const fs::path tool =
        fs::path(quillora::current_executable_path()).parent_path() / "whisper-run";
    std::printf("engine_bench: %d threads, median of %d, synthetic models in %s\n", threads, repeat,
                models.c_str());
    std::printf(
        "(encode: one 30 s window; decode: 30 tokens, beam 5, from that window's encoder "
        "output; rtf: estimated for 5 s / 30 s of dictation at 3 tokens/s)\n\n");
    std::printf("%-10s %-6s %-8s %8s %9s %11s %9s %8s %8s\n", "engine", "shape", "compute",
                "load_s", "encode_s", "decode30_s", "rss_mb", "rtf_5s", "rtf_30s");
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
        for (const auto& compute : computes) {
            print_row("ours", shape, compute,
                      run_bench({tool.string()}, dir, compute, threads, repeat));
            if (!reference_cmd.empty())
                print_row("reference", shape, compute,
                          run_bench(split(reference_cmd, ' '), dir, compute, threads, repeat));
        }
    }
    if (reference_cmd.empty())
        std::printf(
            "\nNo --reference-cmd given. Recorded for the reference library on the base shape "
            "(int8, 2 threads): encode 1.65 s, decode30 0.35 s, peak RSS 511 MB.\n");
    return 0;
}
