// The model folder as the worker loads it: model.bin with the checks after it (shapes against
// each other and config.json, aliases, byte counts), config.json and vocabulary.json, then a
// warm-up and a short transcription, since a model that loads must never crash a later one.
// Input: model.bin, config.json, vocabulary.json (an empty part leaves that file out); an odd
// size loads in float32, an even one in int8. tokenizer.json is the tiny model's.
#include <cstdint>

#include "fuzz_support.h"
#include "tiny_model.h"

namespace fs = std::filesystem;
using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = [] {
        const fs::path d = fuzz::scratch_dir() / "model";
        fuzz::write_tiny_model(d);
        return d;
    }();
    const auto files = fuzz::split_files(data, size, 3);
    fuzz::put_file(dir / "model.bin", files[0], true);
    fuzz::put_file(dir / "config.json", files[1], true);
    fuzz::put_file(dir / "vocabulary.json", files[2], true);
    try {
        whisper::LoadOptions load;
        load.threads = 1;
        load.compute_type = size % 2 ? "float32" : "int8";
        fuzz::exercise_model(*whisper::WhisperModel::load(dir.string(), load));
    } catch (const whisper::Error&) {
        // A clean refusal is what a damaged model must give.
    }
    return 0;
}
