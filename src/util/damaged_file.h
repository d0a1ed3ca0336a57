#pragma once
// A stored file that could not be read is kept aside before anything replaces it, so a hand edit
// with one slip or a cut-off file never costs the user what was in it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quillora {

// Renames path to "<name>.damaged-<YYYYMMDD-HHMMSS>" beside it ("-2", "-3"… when that name is
// taken) and returns the new path. Throws std::runtime_error.
std::filesystem::path move_aside_damaged(const std::filesystem::path& path);

// One store's damaged file: marked when loading fails, moved aside by the first write after that.
// Thread safety: every member may be called from any thread.
class DamagedFileKeeper {
  public:
    // (the file's usual path, where it was kept)
    using Handler = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

    // tag starts the log lines ("[config]").
    explicit DamagedFileKeeper(std::string tag) : tag_(std::move(tag)) {}

    // file could not be read as what it should be; an empty file holds nothing worth keeping.
    void mark_damaged(const std::filesystem::path& file);
    // file was read fine (again).
    void clear();
    // Before each write over the file: the first one after mark_damaged moves the file aside,
    // logs where it went and tells the handler. Throws when it cannot be moved, so that the
    // write does not destroy it.
    void keep_aside_before_replacing();
    // Called once per file kept aside, at once for one kept before the handler was set.
    void set_handler(Handler handler);

  private:
    void report(const Handler& handler, const std::filesystem::path& file,
                const std::filesystem::path& kept);

    std::string tag_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> damaged_;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> kept_unreported_;
    Handler handler_;
};

}  // namespace quillora
