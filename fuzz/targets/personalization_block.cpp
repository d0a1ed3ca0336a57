// The personalization block recognised in pasted text. A block that is recognised must survive
// being copied again: the fields formatted and pasted back are the same fields.
#include <cstdint>
#include <cstdlib>

#include "settings/personalization_block.h"

using namespace quillora::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields =
        _parse_personalization_block(std::string(reinterpret_cast<const char*>(data), size));
    if (fields.empty()) return 0;
    // A key the block left out is written as "" by Copy: the same field.
    const auto complete = [](PersonalizationFields f) {
        for (const char* key : PERSONALIZATION_KEYS) f.emplace(key, "");
        return f;
    };
    if (complete(_parse_personalization_block(_format_personalization_block(fields))) !=
        complete(fields))
        std::abort();
    return 0;
}
