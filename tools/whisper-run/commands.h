#pragma once
// The commands of whisper-run. Each gets the arguments after its name, prints its result as one
// JSON object on standard output and returns the process exit code (0 ok, 1 failure, 2 usage).
#include <string>
#include <vector>

namespace whisper_run {

// reference --model DIR --features FILE.f32 --cases CASES.json --compute-type float32|int8
//           [--threads N]
int run_reference(const std::vector<std::string>& args);

// bench --model DIR --compute-type float32|int8 [--beam-size 5] [--max-length 30]
//       [--threads N] [--repeat K] [--prepared-dir DIR] [--warm-up]
int run_bench(const std::vector<std::string>& args);

// load --model DIR --compute-type float32|int8 [--threads N] [--prepared-dir DIR] [--hold]
// Loads the model and prints the load time and the process's memory; with --hold it then waits
// for standard input to close, holding the model (to measure processes side by side).
int run_load(const std::vector<std::string>& args);

// transcribe --model DIR --audio FILE.wav [--compute-type ...] [--language CODE]
//            [--initial-prompt TEXT] [--beam-size N] [--without-timestamps] [--no-vad]
//            [--threads N]
int run_transcribe(const std::vector<std::string>& args);

}  // namespace whisper_run
