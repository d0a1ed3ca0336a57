/*
 * Derives every storage location from one per-user application folder: under Library/Application
 * Support on macOS, and otherwise under XDG_DATA_HOME or ~/.local/share.
 */
#include "storage/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quillora {
namespace {
// A HOME that is set and non-empty wins. After it comes the user's password-database entry, and
// /tmp is the last resort, so a path is always returned.
std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}
}  // namespace

std::filesystem::path app_support_dir() {
#ifdef __APPLE__
    return home_dir() / "Library" / "Application Support" / "Sayvane";
#else
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The XDG rules say a relative value is to be ignored.
    std::filesystem::path base = (xdg && xdg[0] == '/') ? std::filesystem::path(xdg)
                                                        : home_dir() / ".local" / "share";
    return base / "Sayvane";
#endif
}

std::filesystem::path config_path() { return app_support_dir() / "config.json"; }
std::filesystem::path history_path() { return app_support_dir() / "history.json"; }
std::filesystem::path recordings_dir() { return app_support_dir() / "recordings"; }
std::filesystem::path failed_recordings_dir() { return recordings_dir() / "failed"; }
std::filesystem::path pending_dir() { return app_support_dir() / "pending"; }
std::filesystem::path heartbeat_path() { return app_support_dir() / "heartbeat"; }
std::filesystem::path models_dir() { return app_support_dir() / "whisper_models"; }

}  // namespace quillora
