/*
 * Holds process-wide helpers for the platform layer. It gives each paste chord a name, tells X11
 * sessions from Wayland ones using the environment, and picks the Qt platform string for a
 * session. It also keeps the single installed backend behind a mutex and reads the hotkey from the
 * configuration, falling back when values are bad.
 */
#include "platform/platform.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "storage/config.h"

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
    // Either signal is enough: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE exactly wayland. An empty
    // display with a type of tty gives x11.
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
    // The reference is used after the lock is released. The backend stays alive while g_platform,
    // or the caller who received it back from install_platform, still holds it.
    if (!g_platform) throw std::logic_error("no platform backend installed");
    return *g_platform;
}

std::shared_ptr<Platform> install_platform(std::shared_ptr<Platform> backend) {
    std::lock_guard lock(g_mutex);
    // Returns the previous backend, which is null the first time, so the caller decides when the
    // old one is destroyed, outside the lock.
    std::swap(g_platform, backend);
    return backend;
}

// Example: a keycode of 2.0 gives 2, while 2.5, 1e300 or a string keeps 1. Modifiers
// ["control","bogus"] give only control, and an empty or all-unknown list falls back to control
// plus shift.
KeyStroke configured_hotkey(const Config& config) {
    constexpr int KEYCODE_S = 1;
    KeyStroke hotkey{KEYCODE_S, 0};
    const Json code = config.get({"hotkey", "keycode"}, KEYCODE_S);
    if (code.is_number_integer()) {
        hotkey.keycode = code.get<int>();
    } else if (code.is_number_float()) {
        // A hand-edited 1e300 must not reach a cast it overflows.
        const double v = code.get<double>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() &&
            v == std::floor(v))
            hotkey.keycode = static_cast<int>(v);
    }
    constexpr std::pair<const char*, uint32_t> NAMES[] = {{"control", KEY_FLAG_CONTROL},
                                                          {"shift", KEY_FLAG_SHIFT},
                                                          {"option", KEY_FLAG_OPTION},
                                                          {"command", KEY_FLAG_COMMAND}};
    const Json names = config.get({"hotkey", "modifiers"}, Json::array({"control", "shift"}));
    if (names.is_array())
        for (const Json& name : names)
            for (const auto& [n, flag] : NAMES)
                if (name.is_string() && name.get<std::string>() == n) hotkey.flags |= flag;
    if (!hotkey.flags) hotkey.flags = KEY_FLAG_CONTROL | KEY_FLAG_SHIFT;
    return hotkey;
}

}  // namespace quillora
