// The engine's WAV reader (16 kHz mono, 16-bit PCM or 32-bit float).
#include <cstdint>

#include "fuzz_support.h"
#include "whisper/transcriber.h"
#include "whisper/transcriber_wav.h"

namespace fs = std::filesystem;
using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path path = fuzz::scratch_dir() / "input.wav";
    fuzz::put_file(path, std::string(reinterpret_cast<const char*>(data), size));
    try {
        whisper::read_wav_16k_mono(path.string());
    } catch (const whisper::Error&) {
        // Refused with a reason: what a damaged file must give.
    }
    return 0;
}
