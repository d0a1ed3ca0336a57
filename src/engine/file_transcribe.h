#pragma once
// Batch file transcription: each audio or video file goes whole to the worker, its transcript
// Batch file transcription: each audio or video file goes whole to the worker, its transcript
// is written to a .txt file of the same base name beside it (and, when asked, subtitles and
// JSON), and the caller hears about every file as soon as it is finished and about the whole
// batch at the end.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/subtitles.h"
#include "storage/corrections.h"

namespace quillora {

class TranscriptionService;

struct FileResult {
    std::string path;                       // the input file's path, unchanged
    std::string text;                       // the trimmed transcript; "" when the file failed
    std::optional<std::string> error;       // why the file failed; nothing on success
    double duration_sec = 0.0;              // media seconds, as the worker reported them
    std::optional<std::string> output_txt;  // the .txt written; nothing when none was
    std::vector<std::string> outputs;       // every file written, in the order of the formats
    std::vector<std::string> unwritten;     // the files that could not be written
    bool stopped = false;                   // cut short by a stop: error "stopped", nothing written
};

// The transcript file beside input: the extension (from the file name's last dot; dots at the
// very start of the name do not begin one) replaced by ".txt", or ".txt" appended.
std::string sibling_txt_path(const std::string& input);
// The same with the extension of format.
std::string sibling_path(const std::string& input, OutputFormat format);

using FileCallback = std::function<void(const FileResult&)>;
using BatchCallback = std::function<void(const std::vector<FileResult>&)>;

// Where a batch is, and how it is stopped. on_progress hears of each file as it begins (0 of 0
// seconds) and then of the seconds of media done of its total; on_segment of each finished
// segment; index counts the batch's files from 0. Both run on the batch thread. Raising stop cuts
// the file in hand short (its result is "stopped" and it writes no .txt) and ends the batch:
// the files after it get no result.
struct BatchWatch {
    std::function<void(size_t index, const std::string& path, double done_sec, double total_sec)>
        on_progress;
    std::function<void(size_t index, const TimedSegment& segment)> on_segment;
    std::shared_ptr<std::atomic<bool>> stop;
};

// Starts the batch on its own background thread and returns at once. Every path gets exactly
// one result, in input order, unless the batch is stopped; on_file runs after each file and on_all
// once at the end, both on the batch thread. A callback that throws is logged and the batch goes
// on. The future holds the results once the batch is over (callers may ignore it: the thread is
// detached). language: the files' language, or nothing to detect it, among languages only when that
// is not empty. formats: the files written beside each input (none: the .txt alone).
// corrections: applied to each transcript (and its segments) before it is written.
// transcriber must outlive the batch.
std::shared_future<std::vector<FileResult>> transcribe_files_async(
    std::vector<std::string> paths, TranscriptionService& transcriber,
    std::optional<std::string> language, std::vector<std::string> languages,
    FileCallback on_file = {}, BatchCallback on_all = {},
    std::vector<OutputFormat> formats = {OutputFormat::txt}, BatchWatch watch = {},
    Corrections corrections = {});

}  // namespace quillora
