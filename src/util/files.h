#pragma once
// File helpers shared by the stores.
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

// Writes text to "<path>.tmp" in the same folder, closes it, then renames it over path, so the
// file on disk is always a complete old or a complete new version. Throws std::runtime_error.
void atomic_write_file(const std::filesystem::path& path, std::string_view content);

// Reads a whole file; throws std::runtime_error naming the path and the reason.
std::string read_whole_file(const std::filesystem::path& path);

// "<description>: <path>" with errno's text, for failures of plain system calls.
std::string errno_message(const std::string& what, const std::filesystem::path& path);

}  // namespace quillora
