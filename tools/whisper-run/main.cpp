// whisper-run: the engine's developer tool (not the product): reference outputs, benchmarks and
// transcription from the command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "whisper/kernels.h"

int main(int argc, char** argv) {
    // Start over once with the engine's process environment, so figures taken here are the
    // figures of the worker, which its parent starts that way.
    if (const auto env = quillora::whisper::compute_environment(); !env.empty()) {
        for (const auto& entry : env) putenv(strdup(entry.c_str()));
        execv("/proc/self/exe", argv);  // returns only on failure: carry on as we are
    }
    const std::string usage =
        "usage: whisper-run reference|bench|load|transcribe [options]\n"
        "  reference --model DIR --features FILE.f32 --cases CASES.json "
        "--compute-type float32|int8 [--threads N]\n"
        "  bench --model DIR --compute-type float32|int8 [--beam-size 5] [--max-length 30] "
        "[--threads N] [--repeat K] [--prepared-dir DIR] [--warm-up]\n"
        "  load --model DIR --compute-type float32|int8 [--threads N] [--prepared-dir DIR] "
        "[--hold]\n"
        "  transcribe --model DIR --audio FILE.wav [--compute-type T] [--language CODE] "
        "[--initial-prompt TEXT] [--beam-size N] [--without-timestamps] [--no-vad] [--threads N]\n";
    if (argc < 2) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "reference") return whisper_run::run_reference(args);
    if (command == "bench") return whisper_run::run_bench(args);
    if (command == "load") return whisper_run::run_load(args);
    if (command == "transcribe") return whisper_run::run_transcribe(args);
    std::fputs(usage.c_str(), stderr);
    return 2;
}
