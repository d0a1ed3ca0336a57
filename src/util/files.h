#pragma once
// File helpers shared by the stores.
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

// Writes text to a temporary of its own beside path ("<name>.tmp-<pid>-<random>"), syncs it,
// renames it over path and syncs the folder, so the file on disk is always a complete old or a
// complete new version, also after a power loss or with several writers at once. Throws
// std::runtime_error.
// mode is the new file's permission bits (before the umask): 0600 for what only its owner may
// read.
void atomic_write_file(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0644);

// Deletes the temporaries atomic_write_file left in folder (not below it) when their writer
// died before the rename: "<name>.tmp-<pid>-<hex>" whose process no longer runs. A live
// process's temporary (its write may be under way) is left alone. Returns how many went; errors
// are ignored.
int remove_stale_temporaries(const std::filesystem::path& folder);

// Whether path names something inside folder (at any depth), judged after resolving links and ".."
// in both, except a link that is path's own last component (removing that removes only the link).
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Reads a whole file; throws std::runtime_error naming the path and the reason.
std::string read_whole_file(const std::filesystem::path& path);

// "<description>: <path>" with errno's text, for failures of plain system calls.
std::string errno_message(const std::string& what, const std::filesystem::path& path);

}  // namespace quillora
