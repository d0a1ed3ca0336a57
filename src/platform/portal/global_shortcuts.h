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
// The shortcut session's token, the same in every run: KDE's portal names the shortcut's
// component in the desktop's settings after the app id and this token, so a token of its own
// per run would add a component each time.
inline constexpr const char* SHORTCUT_SESSION_TOKEN = "quillora_shortcut";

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

    // Creates the session and binds the shortcut where the desktop has none for us yet. The
    // shortcut goes with CreateSession too: KDE's portal of Plasma 5.27 takes it only there
    // (its BindShortcuts binds nothing), newer portals leave it to BindShortcuts.
    void start(const std::string& preferred_trigger);
    // Lets the user choose another trigger: the desktop's own dialog where the portal has one
    // (version 2), else a new session binding preferred_trigger (a desktop may keep a session's
    // first binding for good).
    void change(const std::string& preferred_trigger);

    DesktopShortcut status() const { return status_; }
    uint32_t version() const { return version_; }

  private:
    // then gets the shortcuts the desktop listed in its answer (KDE's portal lists ours when it
    // took it from the session's options).
    void _create_session(const std::string& preferred_trigger,
                         std::function<void(const Response&)> then);
    void _create_second_session(const std::string& preferred_trigger);
    void _list_then_bind(const std::string& preferred_trigger);
    void _bind(const std::string& preferred_trigger);
    void _set(DesktopShortcut::State state, std::string trigger, std::string message);
    void _on_signal(const QDBusMessage& message, bool activated);
    void _on_changed(const QDBusMessage& message);

    PortalClient& client_;
    uint32_t version_;
    Handlers handlers_;
    QString session_;
    DesktopShortcut status_;
};

}  // namespace quillora::portal
