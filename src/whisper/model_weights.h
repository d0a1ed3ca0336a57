#pragma once
// A model's network from its weights: converted from model.bin (quantized at load for int8), or
// bound in place from the prepared-weights file that a first load writes.
#include <filesystem>

#include "whisper/model_impl.h"

namespace quillora::whisper {

// Builds impl's network. Errors (missing or damaged model.bin, wrong shapes) throw Error; a
// prepared file that cannot be used or written is only noted through options.log.
void load_weights(const std::filesystem::path& dir, const ModelOptions& options, Model::Impl& impl);

}  // namespace quillora::whisper
