#include "core/transcribe_command.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio_files.h"
#include "engine/file_transcribe.h"
#include "engine/languages.h"
#include "engine/transcription.h"
#include "engine/whisper_catalog.h"
#include "platform/platform_texts.h"
#include "storage/config.h"
#include "storage/corrections.h"
#include "util/log.h"
#include "util/number_text.h"

namespace quillora {
namespace {

constexpr const char* USAGE =
    "usage: quillora --transcribe [--language CODE] [--model NAME] FILE_OR_FOLDER...";

struct Request {
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::vector<std::string> paths;
};

void say(std::FILE* stream, const std::string& line) {
    static std::mutex mutex;  // lines from the batch thread and the main thread never interleave
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

// Throws std::invalid_argument with the message for the user. "--" ends the options, so a file
// whose name begins with "--" can still be given.
Request parse(int argc, char** argv) {
    Request r;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && (arg == "--language" || arg == "--model")) {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty())
                throw std::invalid_argument(arg + " needs a value");
            (arg == "--language" ? r.language : r.model) = argv[++i];
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            r.paths.push_back(arg);
        }
    }
    if (r.paths.empty()) throw std::invalid_argument("no file or folder given");
    if (r.model && !CT2_REPOS.count(*r.model)) {
        std::string known;
        for (const auto& m : CURATED) known += (known.empty() ? "" : ", ") + std::string(m.name);
        throw std::invalid_argument("unknown model \"" + *r.model + "\" (one of: " + known + ")");
    }
    return r;
}

void fill(std::string& text, const std::string& key, const std::string& value) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
}

// The line for one finished file; false when it failed (including a transcript not written).
bool report(const FileResult& r, size_t index, size_t total) {
    const std::string counter = "[" + std::to_string(index) + "/" + std::to_string(total) + "] ";
    if (r.error) {
        say(stdout, counter + "❌ " + r.path + ": " + *r.error);
        return false;
    }
    if (!r.output_txt) {
        say(stdout, counter + "❌ " + r.path + ": transcribed (" + fixed_decimals(r.duration_sec, 1) +
                        "s) but the .txt file could not be written: " + sibling_txt_path(r.path));
        return false;
    }
    say(stdout,
        counter + "✓ " + r.path + " (" + fixed_decimals(r.duration_sec, 1) + "s) → " + *r.output_txt);
    return true;
}

}  // namespace

int run_transcribe_command(int argc, char** argv) {
    send_log_lines_to_stderr();
    Request request;
    try {
        request = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        say(stderr, std::string("quillora: ") + e.what());
        say(stderr, USAGE);
        return 2;
    }

    // A path that names nothing and would not be collected (a mistyped folder) is still the
    // user's request: it fails as a missing file instead of vanishing.
    size_t missing = 0;
    std::vector<std::string> kept;
    // The worker does not run in this folder, so relative paths are made absolute here.
    for (std::string path : request.paths) {
        std::error_code ec;
        if (auto absolute = std::filesystem::absolute(path, ec); !ec) path = absolute.string();
        if (!std::filesystem::exists(path, ec) && !has_audio_extension(path)) {
            say(stdout, "❌ " + path + ": File not found");
            ++missing;
        } else {
            kept.push_back(path);
        }
    }
    std::vector<std::string> files;
    add_unique_paths(files, _collect_audio_files(kept));
    if (files.empty()) {
        if (missing) return 1;
        say(stderr, "quillora: no audio or video files among the given paths (looked for " +
                        std::string("extensions such as .wav, .mp3, .m4a, .mp4)"));
        return 2;
    }

    const Config config;
    const std::string model = request.model.value_or(configured_file_model(config));
    // Without --language, detection keeps to the languages the user dictates in.
    const std::vector<std::string> languages =
        request.language ? std::vector<std::string>{} : configured_languages(config);
    const std::string label = friendly_label(model);
    for (const ModelInfo& m : list_models()) {
        if (m.name != model || _downloaded_path(model)) continue;
        std::string notice = platform_text(
            "Downloading {label} ({size_mb} MB) first — one time only, then it stays on this "
            "Mac…");
        fill(notice, "{label}", label);
        fill(notice, "{size_mb}", std::to_string(m.size_mb));
        say(stderr, notice);
    }
    say(stderr, "Transcribing " + std::to_string(files.size()) + " file(s) with " + label +
                    " (language: " + request.language.value_or(auto_language_label(languages)) +
                    ")…");

    TranscriptionService service(model);
    size_t done = 0, failed = missing;
    auto batch = transcribe_files_async(
        files, service, request.language, languages,
        [&](const FileResult& r) {
            if (!report(r, ++done, files.size())) ++failed;
        },
        {}, file_corrections(config));
    batch.wait();
    service.unload();
    if (failed) {
        say(stderr, "quillora: " + std::to_string(failed) + " of " +
                        std::to_string(files.size() + missing) + " files failed");
        return 1;
    }
    return 0;
}

}  // namespace quillora
