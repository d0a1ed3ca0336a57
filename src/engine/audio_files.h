#pragma once
// What a batch of files takes: the media files among paths the user chose (folders searched
// recursively) and the configured file model. Shared by the Transcription tab and the
// --transcribe command, so both pick the same files and the same model.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/subtitles.h"

namespace quillora {

class Config;

inline constexpr std::string_view DEFAULT_FILE_MODEL = "large-v3-turbo";

// The extensions collected, compared in lower case with the dot.
inline constexpr std::array<std::string_view, 11> _AUDIO_EXTS = {
    ".aac", ".aif", ".m4a", ".mov", ".mp3", ".mp4", ".ogg", ".wav", ".aiff", ".flac", ".webm"};

// Whether the path's extension (from the last dot of its last component; a name that only begins
// with a dot has none), lower-cased, is in _AUDIO_EXTS.
bool has_audio_extension(const std::string& path);

// Why path, followed through symbolic links, is not transcribed when it names something other
// than a regular file ("Not transcribed: it is a named pipe, not a regular file"; a socket, a
// device, a folder, a symbolic link that leads round in a loop), worded for the user; nothing for
// a regular file or a path that names nothing.
// Reading a pipe or a device could wait for ever or never end, so only regular files are read.
std::optional<std::string> not_a_regular_file(const std::string& path);

// The media files among paths, in order. A folder is walked from the top down: its own regular
// files (also through symbolic links) first, in ascending name order, then its subfolders as the
// file system lists them; folders that cannot be read, pipes, sockets, devices and links that
// lead nowhere are skipped, and symbolic links to folders inside are not followed. Any other
// path is kept unchanged when its extension is a media one (what it names is not tested here).
std::vector<std::string> _collect_audio_files(const std::vector<std::string>& paths);

// Appends each path not yet in selection (compared as exact text); returns how many were added.
size_t add_unique_paths(std::vector<std::string>& selection, const std::vector<std::string>& paths);

// whisper.file_model, or DEFAULT_FILE_MODEL when it is missing, empty or not a text.
std::string configured_file_model(const Config& config);

// whisper.file_formats, the files the Transcription tab writes beside each input: the known
// names in the list, in order; the .txt alone when none is left.
std::vector<OutputFormat> configured_file_formats(const Config& config);

}  // namespace quillora
