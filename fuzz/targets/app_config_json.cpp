// The app's config.json as start-up reads it: loaded over the defaults (the deep merge), then
// read back as the settings read it, and the user's corrections read from it and applied to a
// transcript.
#include <cstdint>

#include "fuzz_support.h"
#include "storage/config.h"
#include "storage/corrections.h"

namespace fs = std::filesystem;
using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path path = fuzz::scratch_dir() / "data" / "config.json";
    fuzz::put_file(path, std::string(reinterpret_cast<const char*>(data), size));
    Config config(path, 3600);
    const Json tree = config.snapshot();
    for (const auto& [section, values] : config_defaults().items()) {
        config.get({section});
        if (values.is_object())
            for (const auto& [key, value] : values.items()) config.get({section, key}, value);
    }
    dump_pretty(tree);
    // Each entry's words and replacement came from the file.
    Corrections corrections = dictation_corrections(config);
    apply_corrections("Quill ora wrote an e mail. New line. \u5feb\u4e50 (quill  ora)",
                      corrections);
    for (const Replacement& r : corrections.replacements) apply_corrections(r.heard, corrections);
    return 0;
}
