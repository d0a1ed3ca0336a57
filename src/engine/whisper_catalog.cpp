/*
 * Holds the model tables and the logic around them: maps from model name to label, Hub repository,
 * download size and memory use, plus machine detection that picks recommendations. Any name that
 * reaches a path or a download is first looked up in CT2_REPOS, in resolve_model and
 * _downloaded_path. A download runs in a child process: download_model_async starts this program
 * with --download-model, download_model_main calls resolve_model, and its progress_printer writes
 * lines on standard error. The parent turns each of those lines back into a DownloadProgress with
 * parse_download_progress, so the printer's wording and the parser must stay in step. list_models
 * joins the catalog, the recommendations and what the models folder holds.
 */
#include "engine/whisper_catalog.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/hub.h"
#include "platform/platform_texts.h"
#include "storage/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/number_text.h"
#include "util/one_shot_timer.h"
#include "util/subprocess.h"

namespace quillora {
namespace fs = std::filesystem;

// Built once from CURATED, which is constexpr and so ready before this runs; a label is therefore
// changed in CURATED alone, and emplace keeps the first entry if a name were listed twice.
const std::map<std::string, std::string> FRIENDLY_LABELS = [] {
    std::map<std::string, std::string> m;
    for (const auto& c : CURATED) m.emplace(c.name, c.label);
    return m;
}();

// Its keys are the only names resolve_model, download_model_main and _downloaded_path act on; any
// other name is refused or treated as not downloaded.
const std::map<std::string, std::string> CT2_REPOS = {
    {"tiny", "Systran/faster-whisper-tiny"},
    {"base", "Systran/faster-whisper-base"},
    {"small", "Systran/faster-whisper-small"},
    {"medium", "Systran/faster-whisper-medium"},
    {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
    {"large-v3", "Systran/faster-whisper-large-v3"},
    // English-only variants, usable by name though the catalog does not list them.
    {"tiny.en", "Systran/faster-whisper-tiny.en"},
    {"base.en", "Systran/faster-whisper-base.en"},
    {"small.en", "Systran/faster-whisper-small.en"},
    {"medium.en", "Systran/faster-whisper-medium.en"},
};

// Megabytes shown in the model list; list_models shows 0 for a catalogued name missing here.
const std::map<std::string, int> APPROXIMATE_SIZES_MB = {
    {"tiny", 76},       {"base", 145}, {"small", 484}, {"medium", 1530}, {"large-v3-turbo", 1620},
    {"large-v3", 3090},
};

namespace {

// Read only through ram_gb, which gives 0.0 for a name absent here, such as the .en variants.
const std::map<std::string, double> RAM_GB = {
    {"tiny", 0.5},   {"base", 0.7},           {"small", 1.1},
    {"medium", 1.9}, {"large-v3-turbo", 1.9}, {"large-v3", 3.5},
};

// Strips leading then trailing whitespace; the unsigned char cast keeps std::isspace defined for
// bytes above 127, and an all-space input ends with b == e and gives an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string machine_name() {
    struct utsname u {};
    // The processor type name uname reports, such as x86_64 or arm64, or an empty string when the
    // call fails.
    return uname(&u) == 0 ? u.machine : "";
}

// Picks the one-line failure description the download child leaves last on standard error;
// trimming first keeps trailing newlines from making an empty last line, so "fetching\nerror: x\n"
// yields "error: x".
std::string last_line(const std::string& text) {
    std::string t = trim(text);
    auto nl = t.find_last_of('\n');
    return nl == std::string::npos ? t : trim(std::string_view(t).substr(nl + 1));
}

// Names come from the command line and the protocol: show them without control characters.
std::string printable(const std::string& s) {
    std::string out;
    // At most 80 bytes are kept, each control byte (below 0x20, or 0x7f) becoming '?'; bytes above
    // 0x7f pass unchanged.
    for (unsigned char c : s.substr(0, 80))
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

std::string known_names() {
    std::string out;
    // Comma-separated catalog names in CURATED order for the unknown-name error; the .en variants
    // are not listed.
    for (const auto& c : CURATED) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

// One line per step (a tenth or a hundredth) of each file, so a long download shows it is alive
// without flooding.
hub::Progress progress_printer(const std::string& tag, int steps) {
    // Shared so every copy of the returned callback sees the last file and step printed; starting
    // at step -1 makes the first call always print.
    auto last = std::make_shared<std::pair<std::string, int>>("", -1);
    return [tag, steps, last](const std::string& file, uint64_t done, uint64_t total) {
        // Maps bytes to a step from 0 to steps, a zero total counting as finished: with steps 100,
        // done 512 and total 1024 the step is 50 and the line says 50%.
        int step = total ? static_cast<int>(done * steps / total) : steps;
        // The same step of the same file prints nothing, so many small chunks still give one line
        // per step.
        if (last->first == file && last->second == step) return;
        *last = {file, step};
        // This wording is what parse_download_progress matches: " downloading ", the file, ": ",
        // the percent, "% of ", megabytes with one decimal, " MB". With steps 10 the printed
        // percent is step times 10.
        log_error_line(tag + " downloading " + file + ": " + std::to_string(step * 100 / steps) +
                       "% of " + fixed_decimals(static_cast<double>(total) / 1e6, 1) + " MB");
    };
}

}  // namespace

fs::path resolve_model(const std::string& name, const fs::path& models_folder,
                       const std::string& tag) {
    auto repo = CT2_REPOS.find(name);
    // Refuses any name outside CT2_REPOS before anything touches the disk, so an arbitrary name
    // never reaches hub::download_model_files.
    if (repo == CT2_REPOS.end())
        throw std::runtime_error("unknown model name \"" + printable(name) +
                                 "\" (known: " + known_names() + ")");
    // Both the download child's lines and a worker's feed a progress display (the selector's
    // status line, the tray's tool tip), so both report every percent.
    return hub::download_model_files(repo->second, models_folder, progress_printer(tag, 100));
}

// Runs in the child started by download_model_async; any exception becomes exit code 1 after a
// one-line message, which the parent's last_line picks up.
int download_model_main(const std::string& name, const std::string& folder, bool again) {
    try {
        if (name.empty()) throw std::runtime_error("--download-model needs a model name");
        if (folder.empty()) throw std::runtime_error("--download-model needs a folder");
        // Creates the folder and any missing parents before any removal or download.
        fs::create_directories(folder);
        if (again) {
            const auto repo = CT2_REPOS.find(name);
            // An unknown name skips the removal here and is then refused by resolve_model with the
            // list of known names.
            if (repo != CT2_REPOS.end()) {
                log_error_line("[download] removing the copy of " + name + " to fetch it again");
                hub::remove_cached_copy(repo->second, folder);
            }
        }
        fs::path snapshot = resolve_model(name, folder, "[download]");
        log_error_line("[download] " + name + " is ready in " + snapshot.string());
        return 0;
    } catch (...) {
        std::string why = describe_current_exception();
        // Line breaks in the description become spaces so the whole reason stays on the final line
        // the parent reads.
        for (auto& c : why)
            if (c == '\n' || c == '\r') c = ' ';
        log_error_line("download of model \"" + printable(name) + "\" failed: " + why);
        return 1;
    }
}

double ram_gb(const std::string& name) {
    auto it = RAM_GB.find(name);
    return it == RAM_GB.end() ? 0.0 : it->second;
}

std::string friendly_label(const std::string& name) {
    auto it = FRIENDLY_LABELS.find(name);
    return it == FRIENDLY_LABELS.end() ? name : it->second;
}

// Not downloaded when the name has no repository or hub::find_cached_snapshot returns an empty
// path.
std::optional<std::string> _downloaded_path(const std::string& name,
                                            const fs::path& models_folder) {
    auto repo = CT2_REPOS.find(name);
    if (repo == CT2_REPOS.end()) return std::nullopt;
    fs::path found = hub::find_cached_snapshot(models_folder, repo->second);
    if (found.empty()) return std::nullopt;
    return found.string();
}

fs::path prepared_weights_dir(const fs::path& models_folder) {
    return models_folder / "prepared";
}

std::optional<std::string> _downloaded_path(const std::string& name) {
    // Looks in the app's default models folder.
    return _downloaded_path(name, models_dir());
}

// Takes the first line whose trimmed key is exactly "model name"; if its value is empty the search
// stops there instead of trying later lines, and the trimmed machine name, or "Unknown" when that
// is blank, is returned.
std::string chip_brand_from(std::string_view cpuinfo, const std::string& machine) {
    std::istringstream lines{std::string(cpuinfo)};
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos || trim(line.substr(0, colon)) != "model name") continue;
        std::string brand = trim(line.substr(colon + 1));
        if (!brand.empty()) return brand;
        break;
    }
    std::string m = trim(machine);
    return m.empty() ? "Unknown" : m;
}

std::string chip_brand() {
    std::string cpuinfo;
    try {
        // Only a std::exception is caught; the empty text left behind sends chip_brand_from
        // straight to the machine name.
        cpuinfo = read_whole_file("/proc/cpuinfo");
    } catch (const std::exception&) {
        // Without the file the processor type name (or "Unknown") is the answer.
    }
    return chip_brand_from(cpuinfo, machine_name());
}

bool is_apple_silicon_machine(std::string_view machine) {
    return machine == "arm64" || machine == "aarch64";
}

bool is_apple_silicon() {
    return is_apple_silicon_machine(machine_name());
}

Machine this_machine() {
    // cores comes from std::thread::hardware_concurrency, which is 0 when the count cannot be
    // determined.
    return {machine_name(), std::thread::hardware_concurrency()};
}

// The base model always comes first; the rest depends on architecture alone, giving three entries
// on arm64 or aarch64 and two elsewhere.
Recommendations recommend_models_for(const Machine& machine) {
    // platform_text gives this platform's wording of the sentence; the arm64 reasons below are
    // used as written.
    Recommendations r = {{"base", platform_text("Lightweight default \u2014 instant on any Mac.")}};
    if (is_apple_silicon_machine(machine.architecture)) {
        r.emplace_back("small", "Accuracy bump, still fast (~13\u00d7 realtime).");
        r.emplace_back("large-v3-turbo",
                       "Top accuracy pick \u2014 Falcon's pace and memory, better results.");
    } else {
        std::string reason = platform_text("Recommended for Intel Mac.");
        // Replaces every occurrence of a placeholder, resuming the search after the inserted value
        // so a value that itself contains the placeholder is not expanded again; "{cores} cores"
        // with {cores} set to 8 becomes "8 cores".
        auto fill = [&reason](const std::string& name, const std::string& value) {
            for (size_t at = reason.find(name); at != std::string::npos;
                 at = reason.find(name, at + value.size()))
                reason.replace(at, name.size(), value);
        };
        fill("{arch}", machine.architecture.empty() ? "unknown" : machine.architecture);
        // A core count of 0 (unknown) is shown as 1.
        fill("{cores}", std::to_string(std::max(1u, machine.cores)));
        r.emplace_back("small", reason);
    }
    return r;
}

Recommendations recommend_models() {
    return recommend_models_for(this_machine());
}

// One entry per CURATED model in CURATED order, so the .en variants in CT2_REPOS never appear; the
// recommendations and the models folder are worked out once for the whole list.
std::vector<ModelInfo> list_models() {
    const Recommendations rec = recommend_models();
    const fs::path folder = models_dir();
    std::vector<ModelInfo> out;
    for (const auto& c : CURATED) {
        const std::string name(c.name);
        ModelInfo info;
        info.name = name;
        auto size = APPROXIMATE_SIZES_MB.find(name);
        info.size_mb = size == APPROXIMATE_SIZES_MB.end() ? 0 : size->second;
        // True unless the name ends in ".en"; no CURATED name does, so each listed entry comes out
        // multilingual.
        info.multilingual = !(name.size() >= 3 && name.compare(name.size() - 3, 3, ".en") == 0);
        info.path = _downloaded_path(name, folder);
        info.downloaded = info.path.has_value();
        // Recommended when any recommendation names this model, whatever its reason.
        for (const auto& [n, reason] : rec) info.recommended = info.recommended || n == name;
        info.label = std::string(c.label);
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<DownloadProgress> parse_download_progress(std::string_view line) {
    static const std::string_view marker = " downloading ";
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + marker.size());
    const size_t colon = rest.rfind(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    DownloadProgress p;
    p.file = std::string(rest.substr(0, colon));
    // "{percent}% of {mb} MB", the number written with a point whatever our locale.
    std::string_view tail = rest.substr(colon + 2);
    const size_t sign = tail.find("% of ");
    const size_t unit = tail.rfind(" MB");
    // The tail must end exactly in " MB", and a " MB" found before the number's start is rejected.
    if (sign == std::string_view::npos || unit == std::string_view::npos || unit < sign + 5 ||
        unit + 3 != tail.size())
        return std::nullopt;
    const auto percent = parse_number(tail.substr(0, sign));
    const auto mb = parse_number(tail.substr(sign + 5, unit - sign - 5));
    // A fractional percent such as 42.5 is refused, since progress_printer only writes whole
    // numbers.
    if (!percent || !mb || *percent != static_cast<int>(*percent)) return std::nullopt;
    p.percent = static_cast<int>(*percent);
    p.total_mb = *mb;
    return p;
}

// The thread is detached, so the returned id only identifies it; the lambda holds its own copies
// of every argument, since the caller's may be gone while it runs.
std::thread::id download_model_async(const std::string& name, DownloadCallback done,
                                     const std::string& executable,
                                     DownloadProgressCallback progress, bool again) {
    std::thread t(
        [name, done = std::move(done), executable, progress = std::move(progress), again] {
            set_current_thread_name("model-download");
            bool ok = false;
            std::optional<std::string> error;
            try {
                const fs::path folder = models_dir();
                fs::create_directories(folder);
                // An empty executable means this program itself, run again in its --download-model
                // mode.
                const std::string exe = executable.empty() ? current_executable_path() : executable;
                std::vector<std::string> command{exe, "--download-model", name, folder.string()};
                if (again) command.push_back("--again");
                // Each standard-error line of the child is parsed as it arrives and lines that are
                // not progress are passed over; a throwing progress callback is logged so the
                // child's output keeps being read.
                RunResult r = run_capture(command, [&](const std::string& line) {
                    if (!progress) return;
                    try {
                        if (auto p = parse_download_progress(line)) progress(*p);
                    } catch (...) {
                        log_line("[transcribe] download progress callback failed: " +
                                 describe_current_exception());
                    }
                });
                ok = r.exit_code == 0;
                if (!ok) {
                    std::string line = last_line(r.err);
                    // On a non-zero exit the child's last standard-error line is its one-line
                    // description; an empty one gives a generic text.
                    error = line.empty() ? "download failed" : line;
                }
            } catch (...) {
                // A failure to create the folder or start the child lands here with ok still
                // false.
                error = describe_current_exception();
            }
            try {
                // done is called once, with error only on failure; an exception from it is logged
                // because nothing could catch it on a detached thread.
                done(ok, ok ? std::nullopt : error);
            } catch (...) {
                log_line("[transcribe] download callback failed: " + describe_current_exception());
            }
        });
    auto id = t.get_id();
    t.detach();
    return id;
}

}  // namespace quillora
