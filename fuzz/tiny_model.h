#pragma once
// The tiny synthetic model the engine's fuzz targets start from (the 256 byte tokens and the
// control tokens, d_model 8, one layer each side: a model.bin of a few dozen kilobytes), and
// what they do with a model that loads.
#include <filesystem>

#include "whisper/transcriber.h"

namespace quillora::fuzz {

// Writes model.bin, config.json, vocabulary.json, tokenizer.json and preprocessor_config.json.
void write_tiny_model(const std::filesystem::path& dir, bool float16 = true);

// The same in the Hub cache's layout under root (model.bin a link into blobs/, named by a fixed
// hash, so its identity, which a prepared file records, is the same in every run); returns the
// snapshot folder.
std::filesystem::path write_tiny_snapshot(const std::filesystem::path& root);

// A warm-up and a short transcription with a prompt, as the worker runs a loaded model.
// Throws whisper::Error.
void exercise_model(whisper::WhisperModel& model);

}  // namespace quillora::fuzz
