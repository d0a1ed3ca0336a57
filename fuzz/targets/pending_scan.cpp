// Crash recovery's scan of the pending folder: one recording's metadata (.json) and samples
// (.pcm) as a power cut may leave them, then the attempt count written back.
// Input: the .json, the .pcm (an empty part leaves that file out).
#include <cstdint>

#include "audio/pending_store.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = fuzz::scratch_dir() / "pending";
    fuzz::clear_dir(dir);
    const auto files = fuzz::split_files(data, size, 2);
    const std::string id = "20260101-120000-fuzz";
    fuzz::put_file(dir / (id + ".json"), files[0], true);
    fuzz::put_file(dir / (id + ".pcm"), files[1], true);
    for (auto& orphan : scan_orphans(0.0, 0.0, dir)) {
        orphan.duration_sec();
        record_recovery_attempt(orphan);
    }
    return 0;
}
