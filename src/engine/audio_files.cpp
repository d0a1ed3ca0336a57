/*
 * Picks the media files in a batch selection and reads the batch settings from the config.
 * _collect_audio_files keeps each non-folder path by its extension alone and hands folders to
 * walk, which lists a folder's own regular files by name before recursing into its subfolders;
 * has_audio_extension is the filter both apply. configured_file_model and configured_file_formats
 * fall back to defaults on missing or malformed entries, and add_unique_paths merges new paths
 * into a selection without repeats.
 */
#include "engine/audio_files.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "storage/config.h"

namespace quillora {
namespace fs = std::filesystem;
namespace {

// Only ASCII A to Z are folded, so the other bytes of a UTF-8 name stay as they are, which is
// enough for the all-ASCII extension list.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Regular files first (sorted by name: byte order of UTF-8 is code point order), then subfolders
// in listing order. A symbolic link to a folder counts as neither: it is not followed.
void walk(const fs::path& folder, std::vector<std::string>& out) {
    std::vector<std::string> files;
    std::vector<fs::path> subfolders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;  // unreadable: skipped without a message
    // increment(ec) is used rather than ++it, so a failed step sets ec and ends the listing with
    // what was gathered so far instead of throwing.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code status_ec;
        // symlink_status does not follow links, so a link to a folder is not a directory here and
        // is never recursed into; a link is followed only to test for a regular file.
        const fs::file_status link = entry.symlink_status(status_ec);
        if (fs::is_directory(link)) {
            subfolders.push_back(entry.path());
        } else if (fs::is_regular_file(fs::is_symlink(link) ? entry.status(status_ec) : link) &&
                   !status_ec) {
            files.push_back(entry.path().filename().string());
        }
    }
    // Names are sorted before filtering, by bytes: "b.wav" and "A.mp3" come out as "A.mp3",
    // "b.wav", since upper case sorts first.
    std::sort(files.begin(), files.end());
    for (const std::string& name : files)
        if (has_audio_extension(name)) out.push_back((folder / name).string());
    for (const fs::path& sub : subfolders) walk(sub, out);
}

}  // namespace

std::optional<std::string> not_a_regular_file(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const char* kind = nullptr;
    // fs::status reports a link loop through ec, not as a file type, so it is tested before the
    // switch.
    if (ec == std::errc::too_many_symbolic_link_levels) {
        kind = "a symbolic link that leads round in a loop";
    } else {
        switch (status.type()) {
            case fs::file_type::regular:
            case fs::file_type::not_found:
            case fs::file_type::none:
                return std::nullopt;
            case fs::file_type::directory:
                kind = "a folder";
                break;
            case fs::file_type::fifo:
                kind = "a named pipe";
                break;
            case fs::file_type::socket:
                kind = "a socket";
                break;
            case fs::file_type::block:
            case fs::file_type::character:
                kind = "a device";
                break;
            default:
                kind = "an unknown kind of file";
        }
    }
    return std::string("Not transcribed: it is ") + kind + ", not a regular file";
}

bool has_audio_extension(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    const size_t first = name.find_first_not_of('.');
    const size_t dot = name.rfind('.');
    // dot < first means the last dot is one of the leading dots: ".wav" gives first 1 and dot 0,
    // so no extension, while "a.mp3" gives ".mp3", dot included to match _AUDIO_EXTS.
    if (first == std::string::npos || dot == std::string::npos || dot < first) return false;
    const std::string ext = lower_ascii(name.substr(dot));
    return std::find(_AUDIO_EXTS.begin(), _AUDIO_EXTS.end(), ext) != _AUDIO_EXTS.end();
}

std::vector<std::string> _collect_audio_files(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        std::error_code ec;
        // With ec, an unreadable path counts as a non-folder and is then judged by its extension.
        if (fs::is_directory(path, ec))
            walk(path, out);
        else if (has_audio_extension(path))
            out.push_back(path);
    }
    return out;
}

size_t add_unique_paths(std::vector<std::string>& selection,
                        const std::vector<std::string>& paths) {
    size_t added = 0;
    for (const std::string& path : paths) {
        // Each added path joins selection, so repeats within paths themselves are dropped too.
        if (std::find(selection.begin(), selection.end(), path) != selection.end()) continue;
        selection.push_back(path);
        ++added;
    }
    return added;
}

std::string configured_file_model(const Config& config) {
    const Json name = config.get({"whisper", "file_model"}, std::string(DEFAULT_FILE_MODEL));
    // A value that is present but not a string, or empty, also falls back to the default.
    if (!name.is_string() || name.get<std::string>().empty())
        return std::string(DEFAULT_FILE_MODEL);
    return name.get<std::string>();
}

std::vector<OutputFormat> configured_file_formats(const Config& config) {
    std::vector<OutputFormat> formats;
    const Json names = config.get({"whisper", "file_formats"});
    if (names.is_array()) {
        for (const Json& name : names) {
            if (!name.is_string()) continue;
            // An unknown name throws std::invalid_argument and is skipped, so the remaining names
            // still apply.
            try {
                add_output_formats(formats, name.get<std::string>());
            } catch (const std::invalid_argument&) {
                // a name this version does not know (written by a newer one, or by hand)
            }
        }
    }
    // For example ["xyz", 5] leaves nothing, so the result is {txt}.
    if (formats.empty()) formats.push_back(OutputFormat::txt);
    return formats;
}

}  // namespace quillora
