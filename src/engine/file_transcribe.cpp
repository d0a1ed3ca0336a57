#include "engine/file_transcribe.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "engine/transcription.h"
#include "util/files.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

namespace quillora {
namespace {

// Whether the transcript would be written over the input itself: a ".txt" input, or a transcript
// name that is a link to the input.
bool transcript_replaces_input(const std::string& input, const std::string& txt) {
    if (std::filesystem::path(input).lexically_normal() ==
        std::filesystem::path(txt).lexically_normal())
        return true;
    std::error_code ec;
    return std::filesystem::equivalent(input, txt, ec) && !ec;
}

FileResult transcribe_one(const std::string& path, TranscriptionService& transcriber,
                          const std::optional<std::string>& language,
                          const std::vector<std::string>& languages,
                          const Corrections& corrections) {
    FileResult result;
    result.path = path;
    try {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            result.error = "File not found";
            return result;
        }
        const std::string txt = sibling_txt_path(path);
        if (transcript_replaces_input(path, txt)) {
            result.error = "Not transcribed: its transcript would replace the file itself";
            return result;
        }
        auto [text, duration] = transcriber.transcribe_path(path, language, languages);
        result.text = apply_corrections(text, corrections);
        result.duration_sec = duration;
        try {
            atomic_write_file(txt, result.text);
            result.output_txt = txt;
        } catch (...) {
            log_line("[file] write failed for " + path + ": " + describe_current_exception());
        }
    } catch (...) {
        result.text.clear();
        result.duration_sec = 0.0;
        result.output_txt.reset();
        result.error = describe_current_exception();
    }
    return result;
}

}  // namespace

std::string sibling_txt_path(const std::string& input) {
    std::filesystem::path p(input);
    std::string name = p.filename().string();
    size_t first = name.find_first_not_of('.');
    size_t dot = name.rfind('.');
    if (first != std::string::npos && dot != std::string::npos && dot > first) name.resize(dot);
    return (p.parent_path() / (name + ".txt")).string();
}

std::shared_future<std::vector<FileResult>> transcribe_files_async(
    std::vector<std::string> paths, TranscriptionService& transcriber,
    std::optional<std::string> language, std::vector<std::string> languages, FileCallback on_file,
    BatchCallback on_all, Corrections corrections) {
    auto promise = std::make_shared<std::promise<std::vector<FileResult>>>();
    std::shared_future<std::vector<FileResult>> future = promise->get_future().share();
    std::thread([promise, paths = std::move(paths), &transcriber, language = std::move(language),
                 languages = std::move(languages), on_file = std::move(on_file),
                 on_all = std::move(on_all), corrections = std::move(corrections)] {
        set_current_thread_name("file-batch");
        std::vector<FileResult> results;
        try {
            for (const auto& path : paths) {
                results.push_back(
                    transcribe_one(path, transcriber, language, languages, corrections));
                if (!on_file) continue;
                try {
                    on_file(results.back());
                } catch (...) {
                    log_line("[file] callback failed for " + path + ": " +
                             describe_current_exception());
                }
            }
            transcriber.schedule_idle_unload();
            if (on_all) {
                try {
                    on_all(results);
                } catch (...) {
                    log_line("[file] callback failed: " + describe_current_exception());
                }
            }
        } catch (...) {
            log_line("[file] batch failed: " + describe_current_exception());
        }
        promise->set_value(results);
    }).detach();
    return future;
}

}  // namespace quillora
