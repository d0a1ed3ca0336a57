#pragma once

namespace quillora {

// The application's one identity on the desktop, reverse-DNS: the desktop entry
// (<APP_ID>.desktop), the icon's name, the Wayland app_id and X11 WM_CLASS, the tray item's id,
// the autostart entry, the notifications' desktop-entry hint and the portals' sessions.
inline constexpr const char* APP_ID = "io.quillora.Quillora";

}  // namespace quillora
