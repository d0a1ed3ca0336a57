#pragma once
// Reading an XDG autostart entry (a Desktop Entry file) as the session does.
#include <string>

namespace quillora {

// Whether the session will skip an autostart entry (its text) on current_desktop (the value of
// XDG_CURRENT_DESKTOP): Hidden=true, X-GNOME-Autostart-enabled=false (or MATE's key) in its
// [Desktop Entry] group, or an OnlyShowIn/NotShowIn list that leaves the current desktop out.
bool autostart_entry_off(const std::string& entry, const std::string& current_desktop);

}  // namespace quillora
