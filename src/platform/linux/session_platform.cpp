#include "platform/linux/session_platform.h"

#include "platform/linux/linux_platform.h"
#include "platform/platform_texts.h"
#include "platform/wayland/wayland_platform.h"
#include "util/log.h"

namespace quillora {

std::shared_ptr<Platform> make_session_platform() {
    const bool wayland = display_session() == DisplaySession::wayland;
    use_wayland_texts(wayland);
    log_line(std::string("[platform] ") + (wayland ? "Wayland" : "X11") + " session");
    if (wayland) return std::make_shared<WaylandPlatform>();
    return std::make_shared<LinuxPlatform>();
}

}  // namespace quillora
