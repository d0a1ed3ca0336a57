#pragma once
// Telling the desktop portals which application is calling. A program outside a sandbox has no
// identity of its own on the bus: a current xdg-desktop-portal takes it from a Registry call
// made before any other portal call on that connection; an older one reads it from the systemd
// unit the caller runs in, which desktops name after the application they launch
// ("app-<launcher>-<id>-<random>.scope", "app-<id>@<random>.service"). Where neither the
// registry is offered nor the desktop started us in a scope of our own, the process moves
// itself into a transient user scope of that form, as browsers do. Without an identity some
// portals refuse a global shortcut, and KDE's binds nothing for it.
//
// Main thread of the tray application, before its first portal call.
#include <QDBusConnection>
#include <filesystem>
#include <string>

namespace quillora::portal {

inline constexpr const char* REGISTRY_INTERFACE = "org.freedesktop.host.portal.Registry";
inline constexpr const char* SYSTEMD_SERVICE = "org.freedesktop.systemd1";
inline constexpr const char* SYSTEMD_PATH = "/org/freedesktop/systemd1";
inline constexpr const char* SYSTEMD_MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
// How long the user manager may take to move us into the new scope.
inline constexpr double SCOPE_MOVE_WAIT_SEC = 5.0;

// The systemd unit named by the text of /proc/PID/cgroup: the last part of the unified
// hierarchy's path ("0::"), else of the systemd controller's ("name=systemd"); "" when the
// text names none.
std::string unit_of_cgroup(const std::string& proc_cgroup);

// The application id a unit name carries by the desktops' convention, or "" for a unit that
// follows it not (a terminal's session scope, a login session, a plain service). Escapes such
// as "\x2d" are undone.
std::string app_id_of_unit(const std::string& unit);

// The transient scope we move into: "app-<app_id>-<random>.scope".
std::string app_scope_name(const std::string& app_id, const std::string& random);

enum class IdentityRoute {
    registered,      // the portal's Registry took our id
    in_app_scope,    // already in a unit that carries our id (the desktop launched us)
    moved_to_scope,  // moved into a transient scope of our own
    unknown,         // none of these: portals see us without an id (logged why)
};

struct Identity {
    IdentityRoute route = IdentityRoute::unknown;
    std::string detail;  // the unit, or why the portals will not know us
};

// Registers app_id with the portal on bus where it offers the registry, else makes sure the
// process runs in an app scope carrying app_id (moving it through the user manager on the same
// bus when needed, and waiting until cgroup_file names the new scope). Logs what it did.
Identity tell_portals_who_we_are(QDBusConnection bus, const std::string& app_id,
                                 const std::filesystem::path& cgroup_file = "/proc/self/cgroup",
                                 double move_wait_sec = SCOPE_MOVE_WAIT_SEC);

}  // namespace quillora::portal
