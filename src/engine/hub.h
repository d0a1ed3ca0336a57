#pragma once
// A client for the model Hub's download protocol and its local cache layout:
//   <cache>/models--ORG--NAME/blobs/<etag>          complete files, named by their etag
//   <cache>/models--ORG--NAME/refs/main             the commit "main" resolved to
//   <cache>/models--ORG--NAME/snapshots/<commit>/F  relative links to ../../blobs/<etag>
//   <cache>/models--ORG--NAME/blobs/<etag>.verified size, mtime (ns), inode and hash of the blob
//                                                   when its hash last checked out
// Files arrive as blobs/<etag>.incomplete and are renamed only once their size and their hash (the
// SHA-256 of a large file, the git blob hash of a small one: the ETag each is named by) check out;
// snapshot entries are made after every blob is complete, and model.bin last of all, so a snapshot
// holding model.bin is a finished download. Several processes may fetch one repository at once:
// each blob is fetched under a lock file, <cache>/.locks/models--ORG--NAME/<etag>.lock, as the
// Hub's own client does, and snapshot entries are replaced by renames.
//
// The environment is read as the ecosystem does: HF_ENDPOINT (the server), HF_HUB_OFFLINE (no
// network at all), HF_HUB_ETAG_TIMEOUT and HF_HUB_DOWNLOAD_TIMEOUT (seconds, default 10).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillora::hub {

struct HubError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server to talk to, without a trailing "/".
std::string endpoint();
// True when HF_HUB_OFFLINE holds 1, ON, YES or TRUE (any case).
bool offline();
// "models--" followed by the repository id with "/" replaced by "--".
std::string repo_folder_name(const std::string& repo_id);
// True for the files of a repository the speech engine needs.
bool is_model_file(const std::string& filename);

// A snapshot folder of the repository under cache_dir that holds model.bin, preferring the one
// refs/main names; empty when there is none. Cheap: the files' contents are not checked here.
std::filesystem::path find_cached_snapshot(const std::filesystem::path& cache_dir,
                                           const std::string& repo_id);

// Called while a file arrives: its name, bytes so far, bytes in all.
using Progress = std::function<void(const std::string& file, uint64_t done, uint64_t total)>;

// The snapshot folder of the repository's "main" revision, fetched into cache_dir first when
// no complete snapshot is cached (no request at all when one is). A cached snapshot counts only
// once every file in it matches its hash (a file unchanged since its hash was last checked is
// not read again); a damaged one is fetched again (blobs that are intact are kept). Throws
// HubError.
std::filesystem::path download_model_files(const std::string& repo_id,
                                           const std::filesystem::path& cache_dir,
                                           const Progress& progress = {});

// Removes the repository's copy under cache_dir (its files, snapshots and references), so that
// the next download_model_files fetches every file afresh: the way out for a copy whose files
// match their hashes and still do not load. Refused while downloads are switched off, so that no
// copy is removed that cannot be fetched again. Throws HubError.
void remove_cached_copy(const std::string& repo_id, const std::filesystem::path& cache_dir);

// Lowercase hex SHA-256 of a file's contents. Throws HubError.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace quillora::hub
