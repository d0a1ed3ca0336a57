/*
 * Chooses the platform backend for the running session and checks beforehand whether any Qt
 * platform named in a QT_QPA_PLATFORM-style list can reach its display. X11 and Wayland are probed
 * by opening and at once closing a throwaway connection; any other platform name ends the check
 * and leaves the decision to Qt.
 */
#include "platform/linux/session_platform.h"

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <sstream>

#include "platform/linux/linux_platform.h"
#include "platform/platform_texts.h"
#include "platform/wayland/wayland_platform.h"
#include "util/log.h"

namespace quillora {
namespace {

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool x11_answers() {
    // An unset DISPLAY fails without connecting. xcb_connect returns a connection object even when
    // it fails, so the error check decides and the object is always disconnected.
    if (env_value("DISPLAY").empty()) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

bool wayland_answers() {
    // libwayland falls back to "wayland-0" when WAYLAND_DISPLAY is unset, as Qt's plugin does.
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    wl_display_disconnect(display);
    return true;
}

}  // namespace

std::shared_ptr<Platform> make_session_platform() {
    const bool wayland = display_session() == DisplaySession::wayland;
    // The texts are switched before either backend is built, so everything the backend reports
    // uses the session's wording.
    use_wayland_texts(wayland);
    log_line(std::string("[platform] ") + (wayland ? "Wayland" : "X11") + " session");
    if (wayland) return std::make_shared<WaylandPlatform>();
    return std::make_shared<LinuxPlatform>();
}

std::optional<std::string> no_display_reason(const std::string& qt_platforms) {
    std::istringstream list(qt_platforms);
    std::string name;
    bool probed = false;
    // The first listed platform whose display answers ends the search with no reason.
    while (std::getline(list, name, ';')) {
        // Qt's plugin names may carry options after a colon ("xcb:option").
        name = name.substr(0, name.find(':'));
        if (name.empty()) continue;
        if (name == "xcb") {
            if (x11_answers()) return std::nullopt;
        } else if (name.rfind("wayland", 0) == 0) {
            if (wayland_answers()) return std::nullopt;
        } else {
            return std::nullopt;  // offscreen, vnc, eglfs...: nothing we can ask beforehand
        }
        probed = true;
    }
    // A list that is empty, or has only empty entries, probes nothing and reports no reason.
    if (!probed) return std::nullopt;
    const std::string x11 = env_value("DISPLAY"), wayland = env_value("WAYLAND_DISPLAY");
    if (x11.empty() && wayland.empty())
        return "no display: the tray application needs a graphical session (neither DISPLAY "
               "nor WAYLAND_DISPLAY is set)";
    std::string which;
    if (!x11.empty()) which = "DISPLAY=" + x11;
    // With both variables set the text reads, for example, "DISPLAY=:0,
    // WAYLAND_DISPLAY=wayland-0".
    if (!wayland.empty()) which += (which.empty() ? "" : ", ") + ("WAYLAND_DISPLAY=" + wayland);
    return "no display: the tray application needs a graphical session, and the display (" + which +
           ") does not answer";
}

}  // namespace quillora
