#include "platform/platform.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace quillora {
namespace {

std::mutex g_mutex;
std::shared_ptr<Platform> g_platform;

}  // namespace

const char* paste_chord_name(PasteChord chord) {
    switch (chord) {
        case PasteChord::control_v:
            return "control_v";
        case PasteChord::control_shift_v:
            return "control_shift_v";
        case PasteChord::shift_insert:
            return "shift_insert";
        case PasteChord::command_v:
            return "command_v";
    }
    return "unknown";
}

DisplaySession display_session(const std::string& wayland_display,
                               const std::string& session_type) {
    return !wayland_display.empty() || session_type == "wayland" ? DisplaySession::wayland
                                                                 : DisplaySession::x11;
}

DisplaySession display_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return display_session(display ? display : "", type ? type : "");
}

const char* qt_platform_for(DisplaySession session) {
    // Fall back to XWayland where the Wayland plugin cannot start (no compositor socket).
    return session == DisplaySession::wayland ? "wayland;xcb" : "xcb";
}

Platform& platform() {
    std::lock_guard lock(g_mutex);
    if (!g_platform) throw std::logic_error("no platform backend installed");
    return *g_platform;
}

std::shared_ptr<Platform> install_platform(std::shared_ptr<Platform> backend) {
    std::lock_guard lock(g_mutex);
    std::swap(g_platform, backend);
    return backend;
}

}  // namespace quillora
