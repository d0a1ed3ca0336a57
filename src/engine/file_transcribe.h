#pragma once
// Batch file transcription: each audio or video file goes whole to the worker, its transcript
// is written to a .txt file of the same base name beside it, and the caller hears about every
// file as soon as it is finished and about the whole batch at the end.
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "storage/corrections.h"

namespace quillora {

class TranscriptionService;

struct FileResult {
    std::string path;                       // the input file's path, unchanged
    std::string text;                       // the trimmed transcript; "" when the file failed
    std::optional<std::string> error;       // why the file failed; nothing on success
    double duration_sec = 0.0;              // media seconds, as the worker reported them
    std::optional<std::string> output_txt;  // the .txt written; nothing when none was
};

// The transcript file beside input: the extension (from the file name's last dot; dots at the
// very start of the name do not begin one) replaced by ".txt", or ".txt" appended.
std::string sibling_txt_path(const std::string& input);

using FileCallback = std::function<void(const FileResult&)>;
using BatchCallback = std::function<void(const std::vector<FileResult>&)>;

// Starts the batch on its own background thread and returns at once. Every path gets exactly
// one result, in input order; on_file runs after each file and on_all once at the end, both on
// the batch thread. A callback that throws is logged and the batch goes on. The future holds
// the results once the batch is over (callers may ignore it: the thread is detached).
// language: the files' language, or nothing to detect it, among languages only when that is
// not empty. transcriber must outlive the batch. corrections: applied to each transcript before
// it is written.
std::shared_future<std::vector<FileResult>> transcribe_files_async(
    std::vector<std::string> paths, TranscriptionService& transcriber,
    std::optional<std::string> language, std::vector<std::string> languages,
    FileCallback on_file = {}, BatchCallback on_all = {}, Corrections corrections = {});

}  // namespace quillora
