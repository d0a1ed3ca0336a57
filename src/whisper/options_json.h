#pragma once
// Generation options from JSON under the reference library's option names, as the reference
// cases and the developer tool write them. Unknown names are an error, so a typo cannot be
// silently ignored.
#include <nlohmann/json_fwd.hpp>

#include "whisper/model.h"

namespace quillora::whisper {

// Throws Error for an unknown name or a value of the wrong type.
GenerationOptions generation_options_from_json(const nlohmann::json& options);

}  // namespace quillora::whisper
