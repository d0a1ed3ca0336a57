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

#include "util/app_id.h"

namespace quillora::login_item {

// The item's name for the installed application: the application id, as the desktop expects
// of an autostart entry.
inline constexpr std::string_view ITEM_NAME = APP_ID;
// Names under which earlier releases registered their login item: removed at start-up.
inline constexpr std::array<std::string_view, 2> _LEGACY_ITEM_NAMES = {"Sayvane", "Say Vane"};
// The name of this application's item before it had an application id: its item is moved to
// ITEM_NAME with the same on/off state, never left beside it to start the app twice.
inline constexpr std::string_view _PREVIOUS_ITEM_NAME = "Quillora";
// The program an item starts: the installation's launcher, beside the executable.
inline constexpr std::string_view LAUNCHER_NAME = "quillora-launcher";

// The launcher of the running installation, normalised.
std::filesystem::path app_path();

// True when the platform lists the item (a switched-off or missing entry counts as off).
bool is_enabled();
// Adds (when not there yet) or removes the item; true on success. A development run (not from
// an installation) never touches the login items and reports failure.
bool set_enabled(bool wanted);
// Start-up's reconciliation: moves the item of the previous name to ours, removes items of
// earlier releases, then adds or removes ours when it differs from wanted. Never throws.
void sync(bool wanted);
// Runs sync on a daemon thread named "login-item-sync"; does not wait.
void start_sync(bool wanted);

}  // namespace quillora::login_item
