// Writes the seed inputs that need the engine to make: a tiny synthetic model folder (model.bin,
// config.json, vocabulary.json, tokenizer.json) framed as the model_bin target reads it, in
// float16 and float32, and the prepared-weights file of the same model.
// usage: fuzz_make_seeds CORPUS_ROOT (writes CORPUS_ROOT/<target>/seed-*)
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "tiny_model.h"
#include "whisper/prepared_weights.h"
#include "whisper/transcriber.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        const std::string sep = fuzz::kFileSeparator;
        for (bool float16 : {true, false}) {
            const fs::path dir = fuzz::scratch_dir() / (float16 ? "f16" : "f32");
            fuzz::write_tiny_model(dir, float16);
            fuzz::put_file(root / "model_bin" / (float16 ? "seed-float16" : "seed-float32"),
                           slurp(dir / "model.bin") + sep + slurp(dir / "config.json") + sep +
                               slurp(dir / "vocabulary.json"));
            if (!float16) continue;
            fuzz::put_file(root / "tokenizer_json" / "seed-tiny", slurp(dir / "tokenizer.json"));
            fuzz::put_file(root / "vocabulary_json" / "seed-tiny", slurp(dir / "vocabulary.json"));
            fuzz::put_file(root / "model_config_json" / "seed-tiny", slurp(dir / "config.json"));
        }
        // The prepared file a first load writes, for each compute type.
        const fs::path snapshot = fuzz::write_tiny_snapshot(fuzz::scratch_dir() / "hub");
        for (const std::string compute : {"int8", "float32"}) {
            const fs::path prepared = fuzz::scratch_dir() / "prepared";
            whisper::LoadOptions load;
            load.threads = 1;
            load.compute_type = compute;
            load.prepared_dir = prepared.string();
            whisper::WhisperModel::load(snapshot.string(), load);
            fuzz::put_file(root / "prepared_weights" / ("seed-" + compute),
                           (compute == "int8" ? "i" : "f") +
                               slurp(whisper::prepared_path(prepared, snapshot, compute)));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
