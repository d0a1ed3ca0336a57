#pragma once
// Reader of CTranslate2's model.bin: named variables (any dtype the format defines, scalars
// included) and aliases. Every size is checked against the bytes the file really holds before
// anything is allocated, so a damaged file gives an Error rather than a crash or a huge
// allocation.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillora::whisper {

enum class DType : std::uint8_t {
    float32 = 0,
    int8 = 1,
    int16 = 2,
    int32 = 3,
    float16 = 4,
    bfloat16 = 5
};

std::size_t dtype_size(DType type);
const char* dtype_name(DType type);

struct Variable {
    DType dtype = DType::float32;
    std::vector<std::int64_t> dims;   // empty for a scalar
    std::vector<std::uint8_t> bytes;  // row-major, little endian
    // Set instead of `bytes` by map_model_file: the values inside the mapped file.
    const std::uint8_t* mapped = nullptr;
    std::size_t mapped_size = 0;

    const std::uint8_t* data() const { return mapped ? mapped : bytes.data(); }
    std::size_t size() const { return mapped ? mapped_size : bytes.size(); }

    std::int64_t elements() const;
    // Values converted to float32 (integers converted by value).
    std::vector<float> to_float() const;
    // The same into out[elements()].
    void to_float(float* out) const;
    // A scalar's value (or the first element), converted.
    double scalar() const;
};

struct ModelFile {
    std::uint32_t binary_version = 0;
    std::string spec_name;
    std::uint32_t spec_revision = 0;
    std::map<std::string, Variable> variables;
    std::map<std::string, std::string> aliases;  // alias -> target
    std::shared_ptr<const void> mapping;         // keeps mapped variables' bytes (map_model_file)

    // The variable by name, following an alias; nullptr when absent.
    const Variable* find(const std::string& name) const;
    // Removes a variable's storage once it has been converted (keeps peak memory low).
    void release(const std::string& name);
};

// Throws whisper::Error naming the file and what is wrong.
ModelFile read_model_file(const std::string& path);
// The same with every variable's values left in a read-only mapping of the file (no copy of
// the file in memory); the same checks.
ModelFile map_model_file(const std::string& path);

// Writes a model.bin in binary version 6 (the tool that makes synthetic models uses it).
void write_model_file(const std::string& path, const ModelFile& file);

float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);

}  // namespace quillora::whisper
