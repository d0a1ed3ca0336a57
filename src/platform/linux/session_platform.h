#pragma once
// The backend for the session the process runs in: Wayland or X11 (see display_session).
#include <memory>

#include "platform/platform.h"

namespace quillora {

// Needs the Qt application object. Also switches the platform texts to the session's wording.
std::shared_ptr<Platform> make_session_platform();

}  // namespace quillora
