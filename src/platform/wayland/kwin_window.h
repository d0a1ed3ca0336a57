#pragma once
// The window that has the focus under KDE Plasma's KWin, which names it to no Wayland client:
// a one-line script loaded into KWin (its org.kde.kwin.Scripting interface) reports the active
// window's application id back to us over the session bus. The paste chord is chosen by it, so
// a terminal such as Konsole gets its Control+Shift+V.
//
// The answer arrives on the main thread's event loop, so the main thread cannot wait for it:
// there the query gives nothing at once (the paste asks again on its own thread).
#include <optional>
#include <string>

#include "platform/platform.h"

namespace quillora::wayland {

inline constexpr const char* KWIN_SERVICE = "org.kde.KWin";
// How long a query waits for KWin's report.
inline constexpr double KWIN_WINDOW_TIMEOUT_SEC = 2.0;

// Whether KWin runs on the session bus.
bool kwin_running();

// The active window, named by its application id (its Wayland app_id, or an X window's class);
// nothing when KWin does not run or answer, no window is active, or on the main thread.
std::optional<TargetApp> kwin_active_window(double timeout_sec = KWIN_WINDOW_TIMEOUT_SEC);

// The script that reports the active window to our object on the bus (service, path) under the
// query's number.
std::string kwin_active_window_script(const std::string& service, const std::string& path,
                                      const std::string& interface, long query);

}  // namespace quillora::wayland
