#pragma once
// Launch at login: the `launch_at_login` setting of `general` is the single source of truth, and
// the login item in the desktop session (an XDG autostart entry on Linux, through the platform
// layer) is brought in line with it at every start and at every change of the switch.
//
// Every call may take a while (file or tool work in the platform layer), so callers run them on
// background threads; nothing here touches the interface. Two runs at the same moment are not
// coordinated: each platform call is complete in itself, and the last one decides.
#include <array>
#include <filesystem>
#include <string_view>

namespace quillora::login_item {

// The item's name for the installed application.
inline constexpr std::string_view ITEM_NAME = "Quillora";
// Names under which earlier releases registered their login item.
inline constexpr std::array<std::string_view, 2> _LEGACY_ITEM_NAMES = {"Sayvane", "Say Vane"};
// The program an item starts: the installation's launcher, beside the executable.
inline constexpr std::string_view LAUNCHER_NAME = "quillora-launcher";

// The launcher of the running installation, normalised.
std::filesystem::path app_path();

// True when the platform lists the item (a switched-off or missing entry counts as off).
bool is_enabled();
// Adds (when not there yet) or removes the item; true on success. A development run (not from
// an installation) never touches the login items and reports failure.
bool set_enabled(bool wanted);
// Start-up's reconciliation: removes items of earlier releases, then adds or removes ours when
// it differs from wanted. Never throws.
void sync(bool wanted);
// Runs sync on a daemon thread named "login-item-sync"; does not wait.
void start_sync(bool wanted);

}  // namespace quillora::login_item
