// history.json as start-up reads it, with the settings it is read under, then the entries as
// the History tab lists them.
// Input: history.json, config.json (an empty part leaves that file out).
#include <cstdint>

#include "fuzz_support.h"
#include "storage/config.h"
#include "storage/history.h"

namespace fs = std::filesystem;
using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = fuzz::scratch_dir() / "data";
    const auto files = fuzz::split_files(data, size, 2);
    fuzz::put_file(dir / "history.json", files[0], true);
    fuzz::put_file(dir / "config.json", files[1], true);
    Config config(dir / "config.json", 3600);
    HistoryStore history(config, dir / "history.json", dir / "recordings");
    for (const auto& entry : history.all()) (void)entry;
    return 0;
}
