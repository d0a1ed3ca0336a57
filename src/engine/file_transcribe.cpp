/*
 * Runs media files one after another through the transcription service on a detached thread,
 * writing each transcript beside its input in every requested format. transcribe_one handles a
 * single path and returns a FileResult instead of throwing. The results reach the caller through
 * on_all and through a shared future.
 */
#include "engine/file_transcribe.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "engine/audio_files.h"
#include "engine/transcription.h"
#include "util/files.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

namespace quillora {
namespace {

// Whether the transcript would be written over the input itself: a ".txt" input, or a transcript
// name that is a link to the input.
bool transcript_replaces_input(const std::string& input, const std::string& txt) {
    // Normalizing catches the same name spelled differently, such as "a/./talk.txt" and
    // "a/talk.txt". equivalent catches links to the input; when the transcript does not exist yet,
    // it sets ec and the answer is false.
    if (std::filesystem::path(input).lexically_normal() ==
        std::filesystem::path(txt).lexically_normal())
        return true;
    std::error_code ec;
    return std::filesystem::equivalent(input, txt, ec) && !ec;
}

FileResult transcribe_one(const std::string& path, TranscriptionService& transcriber,
                          const std::optional<std::string>& language,
                          const std::vector<std::string>& languages,
                          const std::vector<OutputFormat>& formats, const FileWatch& watch,
                          const Corrections& corrections) {
    FileResult result;
    result.path = path;
    try {
        // Checked again by the worker on the file it opens, should the path change meanwhile.
        if (auto refusal = not_a_regular_file(path)) {
            result.error = *refusal;
            return result;
        }
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            result.error = "File not found";
            return result;
        }
        // Every format is checked before transcribing, so a refusal writes nothing and spends no
        // model time.
        for (OutputFormat format : formats) {
            if (transcript_replaces_input(path, sibling_path(path, format))) {
                result.error = "Not transcribed: its transcript would replace the file itself";
                return result;
            }
        }
        FileTiming timing;
        auto [text, duration] =
            transcriber.transcribe_path(path, language, languages, watch, &timing);
        // Corrections go into both the text and each timed segment, so every format carries the
        // same words.
        result.text = apply_corrections(text, corrections);
        result.duration_sec = duration;
        for (TimedSegment& segment : timing.segments)
            segment.text = apply_corrections(segment.text, corrections);
        for (OutputFormat format : formats) {
            const std::string out = sibling_path(path, format);
            // A failed write only lands in unwritten and is logged. The other formats are still
            // tried, and the file is not marked as failed.
            try {
                atomic_write_file(out, format_transcript(format, result.text, timing.language,
                                                         duration, timing.segments));
                result.outputs.push_back(out);
                if (format == OutputFormat::txt) result.output_txt = out;
            } catch (...) {
                result.unwritten.push_back(out);
                log_line("[file] write failed for " + path + ": " + describe_current_exception());
            }
        }
    } catch (const TranscriptionStopped& e) {
        result.error = e.what();
        result.stopped = true;
    } catch (...) {
        // Every field but path is reset, so a failed file reports only its error.
        result.text.clear();
        result.duration_sec = 0.0;
        result.output_txt.reset();
        result.outputs.clear();
        result.unwritten.clear();
        result.error = describe_current_exception();
    }
    return result;
}

}  // namespace

std::string sibling_path(const std::string& input, OutputFormat format) {
    std::filesystem::path p(input);
    std::string name = p.filename().string();
    // Leading dots are skipped first. For ".bashrc", first is 1 and dot is 0, so nothing is cut
    // and the new extension is appended. "archive.tar.gz" loses only ".gz".
    size_t first = name.find_first_not_of('.');
    size_t dot = name.rfind('.');
    if (first != std::string::npos && dot != std::string::npos && dot > first) name.resize(dot);
    return (p.parent_path() / (name + "." + format_name(format))).string();
}

std::string sibling_txt_path(const std::string& input) {
    return sibling_path(input, OutputFormat::txt);
}

std::shared_future<std::vector<FileResult>> transcribe_files_async(
    std::vector<std::string> paths, TranscriptionService& transcriber,
    std::optional<std::string> language, std::vector<std::string> languages, FileCallback on_file,
    BatchCallback on_all, std::vector<OutputFormat> formats, BatchWatch watch,
    Corrections corrections) {
    if (formats.empty()) formats = {OutputFormat::txt};
    auto promise = std::make_shared<std::promise<std::vector<FileResult>>>();
    std::shared_future<std::vector<FileResult>> future = promise->get_future().share();
    // Everything but transcriber is moved into the detached thread, so the caller's arguments may
    // go away; transcriber is held by reference.
    std::thread([promise, paths = std::move(paths), &transcriber, language = std::move(language),
                 languages = std::move(languages), on_file = std::move(on_file),
                 on_all = std::move(on_all), formats = std::move(formats), watch = std::move(watch),
                 corrections = std::move(corrections)] {
        set_current_thread_name("file-batch");
        std::vector<FileResult> results;
        try {
            for (size_t index = 0; index < paths.size(); ++index) {
                const std::string& path = paths[index];
                // If a stop comes during a file, that file gets a stopped result and the loop ends
                // here on the next pass, so later paths get no result.
                if (watch.stop && watch.stop->load()) break;
                FileWatch file_watch;
                // The raw pointer stays valid because the thread's copy of watch holds the shared
                // flag.
                file_watch.stop = watch.stop.get();
                if (watch.on_progress) {
                    try {
                        // If this start notice throws, the throw is logged and progress is still
                        // forwarded for the file.
                        watch.on_progress(index, path, 0.0, 0.0);
                    } catch (...) {
                        log_line("[file] progress callback failed: " +
                                 describe_current_exception());
                    }
                    file_watch.on_progress = [&](double done, double total) {
                        watch.on_progress(index, path, done, total);
                    };
                }
                if (watch.on_segment)
                    file_watch.on_segment = [&](const TimedSegment& segment) {
                        watch.on_segment(index, segment);
                    };
                // transcribe_one turns its own failures into a result, so each path reached here
                // adds exactly one entry, in input order.
                results.push_back(transcribe_one(path, transcriber, language, languages, formats,
                                                 file_watch, corrections));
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
            // Anything thrown outside the per-file guards is logged, and the results gathered so
            // far still reach the future.
            log_line("[file] batch failed: " + describe_current_exception());
        }
        promise->set_value(results);
    }).detach();
    return future;
}

}  // namespace quillora
