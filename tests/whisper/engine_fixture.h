#pragma once
// Access to the synthetic reference model and the outputs the reference library produced for it.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "whisper/model.h"
#include "whisper/options_json.h"

namespace quillora::test {

inline std::filesystem::path synth_dir() {
    return shared_dir() / "fixtures" / "whisper-synth";
}

inline nlohmann::json load_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

inline std::vector<float> load_f32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<float> v(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// One model per (folder, compute type) for the whole test binary: loading is the slow part.
inline const whisper::Model& synth_model(const std::string& folder, const std::string& compute) {
    static std::map<std::string, std::unique_ptr<whisper::Model>> models;
    auto& m = models[folder + "/" + compute];
    if (!m) m = whisper::Model::load((synth_dir() / folder).string(), {compute, 1});
    return *m;
}

}  // namespace quillora::test
