// What the transcription service itself costs, measured against the scriptable fake worker so
// that no engine time hides it. Printed side by side with a reference in the same run:
//   - ensure_loading on the calling (main) thread, which starts the worker, beside a bare start
//     of the same program with the same pipes;
//   - one "transcribe" exchange of 5 s of audio (raw file, command, reply) beside one
//     "transcribe_path" exchange of a tiny file (the protocol round trip alone).
// Run it on a quiet machine; it prints figures and never fails.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_timing.h"
#include "engine/transcription.h"
#include "util/subprocess.h"

using namespace quillora;
using bench::Clock;
using bench::ms_since;

namespace {

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const auto fake =
        std::filesystem::path(current_executable_path()).parent_path() / "fake_worker";
    if (!std::filesystem::exists(fake)) {
        std::printf("fake_worker is not built beside this benchmark; build the tests first\n");
        return 0;
    }

    std::vector<double> ensure_ms, spawn_ms;
    for (int i = 0; i < runs; ++i) {
        TranscriptionService service("base", {fake.string(), {}});
        auto start = Clock::now();
        service.ensure_loading();
        ensure_ms.push_back(ms_since(start));
        service.unload();

        SpawnOptions options;
        options.pipe_stdin = options.pipe_stdout = true;
        start = Clock::now();
        auto p = Subprocess::spawn({fake.string(), "--transcription-worker", "base"}, options);
        spawn_ms.push_back(ms_since(start));
        p.close_stdin();
        p.wait();
    }
    bench::report_ms("ensure_loading (starts the worker)", ensure_ms);
    bench::report_ms("reference: bare spawn of the same program", spawn_ms);

    TranscriptionService service("base", {fake.string(), {}});
    const std::vector<float> audio(5 * 16000, 0.1f);
    const auto tiny = std::filesystem::temp_directory_path() / "quillora-bench-tiny.wav";
    std::ofstream(tiny) << "x";
    service.transcribe(audio);  // warm: the worker is running and ready
    std::vector<double> transcribe_ms, path_ms;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        service.transcribe(audio);
        transcribe_ms.push_back(ms_since(start));
        start = Clock::now();
        service.transcribe_path(tiny.string());
        path_ms.push_back(ms_since(start));
    }
    std::filesystem::remove(tiny);
    bench::report_ms("transcribe exchange, 5 s of audio", transcribe_ms);
    bench::report_ms("reference: transcribe_path exchange, 1-byte file", path_ms);
    return 0;
}
