#pragma once
// The prepared-weights file: a model's tensors in exactly the layout the kernels read (int8 rows
// packed, their scales and compensation, float32 tensors), written once after a load from
// model.bin and memory-mapped read-only by every later load. Workers on the same model then
// share the file's pages instead of each holding a private copy.
//
// A file is used only when its header names the same model.bin (by identity), compute type,
// layout version and packing signature, and its sizes add up; anything else is rebuilt. It is
// written under a unique temporary name, synced and renamed into place, so no reader ever sees
// a partial file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "whisper/kernels.h"      // WeightPart
#include "whisper/transcriber.h"  // whisper::Error

namespace quillora::whisper {

// Raised to the layout version whenever what is stored, or how, changes.
constexpr std::uint32_t kPreparedLayoutVersion = 1;

// The architecture numbers that come with the tensors.
struct ModelShape {
    std::int32_t d = 0, n_mels = 0, n_audio = 0, n_text = 0, vocab = 0, ffn = 0;
    std::int32_t enc_heads = 0, dec_heads = 0, enc_layers = 0, dec_layers = 0;
};

// What a prepared file must have been made from to be used.
struct PreparedKey {
    std::string compute_type;
    std::string identity;  // model_identity() of model.bin
    std::string packing;   // Int8Matmul::packing_signature()
};

// model.bin's identity: in the Hub cache layout the content hash its snapshot entry links to
// (with its size); elsewhere its size, modification time and a hash of its first bytes.
std::string model_identity(const std::filesystem::path& model_bin);

// Where the prepared file of the model in model_dir for a compute type lives in `folder`.
std::filesystem::path prepared_path(const std::filesystem::path& folder,
                                    const std::filesystem::path& model_dir,
                                    const std::string& compute_type);

// Why a prepared file cannot be used (missing, stale, truncated, damaged).
struct PreparedUnusable : Error {
    using Error::Error;
};

// Writes the file atomically. Throws Error (the file is then left as it was).
void write_prepared(const std::filesystem::path& path, const PreparedKey& key,
                    const ModelShape& shape, const std::vector<WeightPart>& tensors);

class PreparedFile {
  public:
    // Opens, checks and maps the file. Throws PreparedUnusable saying why it cannot be used.
    static PreparedFile open(const std::filesystem::path& path, const PreparedKey& key);

    const ModelShape& shape() const { return shape_; }
    // A tensor by name, inside the mapping. Throws PreparedUnusable when missing.
    WeightPart find(const std::string& name) const;
    const std::shared_ptr<const void>& mapping() const { return mapping_; }
    std::size_t size() const { return size_; }

  private:
    std::shared_ptr<const void> mapping_;
    std::size_t size_ = 0;
    ModelShape shape_;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> entries_;
};

// An exclusive lock on one prepared file's building, across processes: a second load of the same
// model waits for the first one's file instead of preparing its own.
class PreparedBuildLock {
  public:
    explicit PreparedBuildLock(const std::filesystem::path& path);
    ~PreparedBuildLock();
    PreparedBuildLock(const PreparedBuildLock&) = delete;
    PreparedBuildLock& operator=(const PreparedBuildLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace quillora::whisper
