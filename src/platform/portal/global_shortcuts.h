#pragma once
// The desktop's own global shortcut for starting and stopping a dictation, through the
// GlobalShortcuts portal: one session for the life of the process, our one shortcut bound in it
// once (a shortcut the desktop already keeps for us, from an earlier run, is left as the user
// set it), and its Activated and Deactivated signals handed on. Main thread only.
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/keycodes.h"
#include "platform/platform.h"
#include "platform/portal/portal_client.h"

namespace quillora::portal {

inline constexpr const char* GLOBAL_SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* SHORTCUT_ID = "toggle-dictation";
inline constexpr const char* SHORTCUT_DESCRIPTION = "Start or stop dictation";

// A chord in the portal's shortcut format (modifiers CTRL, ALT, SHIFT, LOGO, then the key's
// keysym name on a US layout: "CTRL+SHIFT+s"); "" for a key without a name.
std::string portal_trigger(const KeyStroke& chord);

class GlobalShortcuts {
  public:
    struct Handlers {
        std::function<void()> activated, deactivated;
        std::function<void()> changed;  // the status changed (bound, failed)
    };

    GlobalShortcuts(PortalClient& client, uint32_t version, Handlers handlers);
    ~GlobalShortcuts();

    // Creates the session and binds the shortcut where the desktop has none for us yet.
    void start(const std::string& preferred_trigger);
    // Lets the user choose another trigger: the desktop's own dialog where the portal has one
    // (version 2), else a new session binding preferred_trigger (a desktop may keep a session's
    // first binding for good).
    void change(const std::string& preferred_trigger);

    DesktopShortcut status() const { return status_; }
    uint32_t version() const { return version_; }

  private:
    void _create_session(std::function<void()> then);
    void _list_then_bind(const std::string& preferred_trigger);
    void _bind(const std::string& preferred_trigger);
    void _set(DesktopShortcut::State state, std::string trigger, std::string message);
    void _on_signal(const QDBusMessage& message, bool activated);

    PortalClient& client_;
    uint32_t version_;
    Handlers handlers_;
    QString session_;
    DesktopShortcut status_;
};

}  // namespace quillora::portal
