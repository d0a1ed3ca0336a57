// The prepared-weights file as a load finds it: its header and bounds checks, then the network
// bound in place from it, then a warm-up and a short transcription. A file the load refuses is
// left there: rebuilding from model.bin reads none of the input and is the model.bin target's
// work, and doing it for every refused input made this target a hundred times slower.
// Input: one byte choosing the compute type ('i': int8, else float32), then the file. The
// header's checksum is set right before each run, so that the fuzzer reaches the checks behind
// it (a wrong checksum is covered by the unit tests).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tiny_model.h"
#include "whisper/prepared_weights.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// Ends a load at the point where it gives the file up for a rebuild.
struct Refused {};

void fix_checksum(std::string& file) {
    constexpr std::size_t kChecksumAt = 24, kFixedBytes = 32;
    if (file.size() < kFixedBytes) return;
    std::uint32_t header_bytes = 0;
    std::memcpy(&header_bytes, file.data() + 12, 4);
    if (header_bytes < kFixedBytes || header_bytes > file.size()) return;
    std::memset(file.data() + kChecksumAt, 0, 8);
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < header_bytes; ++i)
        h = (h ^ static_cast<unsigned char>(file[i])) * 1099511628211ull;
    std::memcpy(file.data() + kChecksumAt, &h, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path snapshot = fuzz::write_tiny_snapshot(fuzz::scratch_dir() / "hub");
    static const fs::path prepared_dir = fuzz::scratch_dir() / "prepared";
    if (size == 0) return 0;
    const std::string compute = data[0] == 'i' ? "int8" : "float32";
    std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    fix_checksum(file);
    fuzz::clear_dir(prepared_dir);
    fuzz::put_file(whisper::prepared_path(prepared_dir, snapshot, compute), file);
    try {
        whisper::LoadOptions load;
        load.threads = 1;
        load.compute_type = compute;
        load.prepared_dir = prepared_dir.string();
        load.log = [](const std::string& line) {
            if (line.find("preparing them from model.bin") != std::string::npos) throw Refused{};
        };
        fuzz::exercise_model(*whisper::WhisperModel::load(snapshot.string(), load));
    } catch (const whisper::Error&) {
        // A clean refusal is what a damaged model must give.
    } catch (const Refused&) {
    }
    return 0;
}
