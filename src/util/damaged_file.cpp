/*
 * Keeps a store's unreadable file from being overwritten: a failed load marks it, and the next
 * write renames it aside under a timestamped name. A handler, set at any time, hears of each file
 * moved. One mutex guards the mark, the handler and a kept file still waiting for a handler.
 * Handlers always run after that mutex is released, so a handler may call back into the keeper.
 */
#include "util/damaged_file.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "util/files.h"
#include "util/log.h"

namespace quillora {

std::filesystem::path move_aside_damaged(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::filesystem::path base = path;
    base += std::string(".damaged-") + stamp;
    std::filesystem::path target = base;
    // symlink_status is used so that a dangling link also counts as a taken name and is never
    // renamed over.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target)); ++n) {
        target = base;
        target += "-" + std::to_string(n);
    }
    if (std::rename(path.c_str(), target.c_str()) != 0)
        throw std::runtime_error(errno_message("cannot move aside", path));
    return target;
}

void DamagedFileKeeper::report(const Handler& handler, const std::filesystem::path& file,
                               const std::filesystem::path& kept) {
    try {
        handler(file, kept);
    } catch (...) {
        log_line(tag_ + " damaged-file handler error: " + describe_current_exception());
    }
}

void DamagedFileKeeper::mark_damaged(const std::filesystem::path& file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty file, or one whose size cannot be read, is not marked and drops any earlier mark.
    if (ec || size == 0) {
        damaged_.reset();
        return;
    }
    damaged_ = file;
}

void DamagedFileKeeper::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    damaged_.reset();
}

void DamagedFileKeeper::keep_aside_before_replacing() {
    Handler handler;
    std::pair<std::filesystem::path, std::filesystem::path> kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!damaged_) return;
        std::error_code ec;
        // Gone meanwhile (the user removed it): nothing left to keep.
        if (std::filesystem::exists(std::filesystem::symlink_status(*damaged_, ec))) {
            // If the move throws, the reset below is skipped and the mark stays, so the next write
            // tries again.
            kept = {*damaged_, move_aside_damaged(*damaged_)};
            log_line(tag_ + " damaged " + kept.first.filename().string() + " kept as " +
                     kept.second.string());
        }
        damaged_.reset();
        if (kept.second.empty()) return;
        // With no handler yet, the pair waits for set_handler.
        if (!handler_) {
            kept_unreported_ = kept;
            return;
        }
        handler = handler_;
    }
    report(handler, kept.first, kept.second);
}

void DamagedFileKeeper::set_handler(Handler handler) {
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = handler;
        pending.swap(kept_unreported_);
    }
    if (pending && handler) report(handler, pending->first, pending->second);
}

}  // namespace quillora
