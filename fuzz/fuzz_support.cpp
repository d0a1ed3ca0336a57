/*
 * Shared helpers for the fuzz targets: cutting one input into files at kFileSeparator, a scratch
 * folder per process that a function-local static makes on first use and removes at exit, and
 * writing or emptying files there.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace quillora::fuzz {

namespace fs = std::filesystem;

std::vector<std::string> split_files(const std::uint8_t* data, std::size_t size,
                                     std::size_t count) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view sep(kFileSeparator);
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Stops after count - 1 cuts, so later separators stay in the last part: with count 2, "a" sep
    // "b" sep "c" gives "a" and "b" sep "c".
    while (parts.size() + 1 < count) {
        const std::size_t next = in.find(sep, at);
        if (next == std::string_view::npos) break;
        parts.emplace_back(in.substr(at, next - at));
        at = next + sep.size();
    }
    parts.emplace_back(at <= in.size() ? in.substr(at) : std::string_view());
    // Pads missing parts with empty strings: with count 3 and no separator, the result is the
    // whole input, "", "".
    parts.resize(count);
    return parts;
}

namespace {

struct Scratch {
    fs::path dir;
    Scratch() {
        // In memory where possible: the readers write and sync files on every run (a prepared
        // file that cannot be used is rebuilt and synced), which a busy disk makes the slowest
        // part of a run.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        // /dev/shm is used only when TMPDIR is unset; an empty TMPDIR falls back to /tmp.
        if (!tmp && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        std::string pattern = base + "/quillora-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

const fs::path& scratch_dir() {
    // A mkdtemp failure throws from the first call.
    static Scratch scratch;
    return scratch.dir;
}

void put_file(const fs::path& path, const std::string& text, bool remove_when_empty) {
    std::error_code ec;
    if (remove_when_empty && text.empty()) {
        fs::remove(path, ec);
        return;
    }
    // Errors here are ignored; a failed write is caught by the stream check below.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void clear_dir(const fs::path& dir) {
    std::error_code ec;
    // Errors are ignored, so an unreadable folder is left as it is.
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace quillora::fuzz
