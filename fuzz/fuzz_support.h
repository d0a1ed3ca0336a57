#pragma once
// What every fuzz target shares: splitting one input into the files of a multi-file reader, and a
// scratch folder of the process's own where those files are written before the reader runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillora::fuzz {

// Separates the files of one input ("model.bin" then "config.json", ...). The dictionaries
// carry it, so the fuzzer can move the boundaries.
inline constexpr const char* kFileSeparator = "\n--next file--\n";

// The first `count` parts of the input cut at each separator; missing parts are empty, and the
// last part keeps whatever follows.
std::vector<std::string> split_files(const std::uint8_t* data, std::size_t size, std::size_t count);

// A folder made for this process on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// Replaces path with text (creating folders); an empty text with `remove_when_empty` removes it.
void put_file(const std::filesystem::path& path, const std::string& text,
              bool remove_when_empty = false);

// Empties a folder (keeps the folder).
void clear_dir(const std::filesystem::path& dir);

}  // namespace quillora::fuzz
