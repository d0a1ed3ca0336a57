#pragma once
// The Whisper models the app offers: names, friendly labels, repositories, sizes, memory use,
// whether each is in the models folder, which suit this processor, and a download that runs in
// a child process. Nothing here loads the speech engine.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora {

struct CuratedModel {
    std::string_view name;
    std::string_view label;
};

// Fast and small to slow and precise; every list shows them in this order.
inline constexpr std::array<CuratedModel, 6> CURATED = {{
    {"tiny", "Cricket"},
    {"base", "Sparrow"},
    {"small", "Fox"},
    {"medium", "Falcon"},
    {"large-v3-turbo", "Horse"},
    {"large-v3", "Elephant"},
}};

extern const std::map<std::string, std::string> FRIENDLY_LABELS;
// Model name to Hub repository. Only names in this table ever become part of a path or URL.
extern const std::map<std::string, std::string> CT2_REPOS;
extern const std::map<std::string, int> APPROXIMATE_SIZES_MB;

struct ModelInfo {
    std::string name;
    int size_mb = 0;
    bool multilingual = true;
    bool downloaded = false;
    std::optional<std::string> path;
    bool recommended = false;
    std::string label;
};

// Memory used while transcribing, in GB; 0 for a name outside the table.
double ram_gb(const std::string& name);
// The label of a catalogued model; any other name comes back unchanged.
std::string friendly_label(const std::string& name);
// The snapshot folder holding model.bin in the models folder, or nothing.
std::optional<std::string> _downloaded_path(const std::string& name);
std::optional<std::string> _downloaded_path(const std::string& name,
                                            const std::filesystem::path& models_folder);
// Where the engine keeps each model's prepared weights (its int8 weights in the kernels'
// layout, made once from model.bin) inside the models folder: beside the repository folders,
// under a name no repository folder ("models--...") can have.
std::filesystem::path prepared_weights_dir(const std::filesystem::path& models_folder);

// The processor's brand text, e.g. an Intel or AMD model name.
std::string chip_brand();
// The same from the text of /proc/cpuinfo and the machine's processor type name.
std::string chip_brand_from(std::string_view cpuinfo, const std::string& machine);
bool is_apple_silicon();
// arm64 (and aarch64, its name on Linux) count as the Apple silicon branch.
bool is_apple_silicon_machine(std::string_view machine);

// The processor the recommendations are made and worded for: its architecture as the system
// names it ("x86_64", "aarch64") and its number of cores (0 when unknown).
struct Machine {
    std::string architecture;
    unsigned cores = 0;
};
Machine this_machine();

using Recommendations = std::vector<std::pair<std::string, std::string>>;  // name, reason
Recommendations recommend_models();
// The reasons that name the computer come in this platform's wording (platform_texts).
Recommendations recommend_models_for(const Machine& machine);

std::vector<ModelInfo> list_models();

// A progress line of a download, "{tag} downloading {file}: {percent}% of {mb} MB", as the
// download child and a worker fetching its model write them on standard error.
struct DownloadProgress {
    std::string file;
    int percent = 0;
    double total_mb = 0;
};
std::optional<DownloadProgress> parse_download_progress(std::string_view line);

// Runs the download child for name on a detached thread and calls done(success, error text)
// there; progress, when given, receives each progress line of the child on that thread as it
// comes. executable is this program unless a caller (a test) names another. again: the copy in
// the models folder is removed first and every file fetched afresh.
using DownloadCallback = std::function<void(bool, std::optional<std::string>)>;
using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;
std::thread::id download_model_async(const std::string& name, DownloadCallback done,
                                     const std::string& executable = {},
                                     DownloadProgressCallback progress = {}, bool again = false);

// The snapshot folder of model name under models_folder, fetched from the Hub first when it is
// not there, with progress lines ("{tag} ...") on standard error. A name outside CT2_REPOS is
// refused. Throws std::runtime_error with a one-line description.
std::filesystem::path resolve_model(const std::string& name,
                                    const std::filesystem::path& models_folder,
                                    const std::string& tag);

// The download child: fetches model name into folder; 0 on success, else non-zero after a
// one-line description as the last line on standard error.
// again: the model's copy in folder is removed first (a damaged one that matches its hashes).
int download_model_main(const std::string& name, const std::string& folder, bool again = false);

}  // namespace quillora
