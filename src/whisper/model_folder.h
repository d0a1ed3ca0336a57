#pragma once
// The model folder's files beside model.bin: the vocabulary (vocabulary.json or vocabulary.txt)
// and config.json. Errors (unreadable or malformed files) throw whisper::Error.
#include <filesystem>
#include <string>
#include <vector>

#include "whisper/model.h"

namespace quillora::whisper {

// Token strings by id; <|endoftext|> is added when the file lacks it.
std::vector<std::string> read_vocabulary(const std::filesystem::path& dir);

// The decoder's values from config.json; a folder without one gives empty lists.
ModelConfig read_config(const std::filesystem::path& dir);

}  // namespace quillora::whisper
