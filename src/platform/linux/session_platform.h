#pragma once
// The backend for the session the process runs in: Wayland or X11 (see display_session).
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace quillora {

// Needs the Qt application object. Also switches the platform texts to the session's wording.
std::shared_ptr<Platform> make_session_platform();

// Why none of the Qt platforms in qt_platforms (a ';' list, as QT_QPA_PLATFORM takes it) could
// show a window here, in one line; nothing when one can (or names a platform we cannot probe,
// such as offscreen, which Qt is left to judge). Qt itself aborts where no display answers, so
// the tray application asks first.
std::optional<std::string> no_display_reason(const std::string& qt_platforms);

}  // namespace quillora
