#pragma once
// Typing into other applications where the compositor gives programs no virtual keyboard: a
// RemoteDesktop portal session asking for the keyboard alone. The desktop asks the user once per
// session (its consent dialog); the restore token it hands back where it can persist the grant is
// kept in a small file of our data folder and offered next time, so the user is asked again
// only when the desktop wants to. The session starts at the first need: the onboarding button,
// or the first paste. A refusal is remembered: nothing asks again until the user presses the
// button.
//
// ask() and the answer run on the main thread; access() and send_chord() on any thread.
#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/portal/portal_client.h"

namespace quillora::portal {

inline constexpr const char* REMOTE_DESKTOP_INTERFACE = "org.freedesktop.portal.RemoteDesktop";
// How long a paste waits for the user to answer the desktop's first question.
inline constexpr double CONSENT_WAIT_SEC = 60.0;
// The restore token's file in the data folder.
inline constexpr const char* RESTORE_TOKEN_FILE = "remote-desktop-token";

// Kernel (evdev) key codes of the keys a paste chord uses, as the portal takes them.
inline constexpr int EVDEV_LEFTCTRL = 29, EVDEV_LEFTSHIFT = 42, EVDEV_V = 47, EVDEV_INSERT = 110;
// The chord's keys in press order (released in reverse).
std::vector<int> chord_keycodes(PasteChord chord);

class RemoteDesktopKeyboard {
  public:
    // Main thread. token_file holds the restore token between runs.
    RemoteDesktopKeyboard(PortalClient& client, uint32_t version, std::filesystem::path token_file);
    ~RemoteDesktopKeyboard();

    // Main thread: starts a session now (the desktop may show its dialog), also after a
    // refusal; changed runs on the main thread once the answer is known.
    void ask(std::function<void()> changed);
    KeyboardAccess access() const;
    // Any thread but the main one: presses and releases the chord's keys, key_delay_sec after
    // each. Where nobody has asked yet, asks and waits (CONSENT_WAIT_SEC) for the answer. Throws
    // std::runtime_error when typing is not allowed.
    void send_chord(PasteChord chord, double key_delay_sec);

  private:
    // Main thread, with the state already set to asking: a fresh session, then its dialog.
    void _begin_asking();
    void _start_session();
    void _select_devices();
    void _start();
    void _answer(KeyboardAccess::State state, const std::string& message);
    void _key(int keycode, bool pressed);

    PortalClient& client_;
    uint32_t version_;
    std::filesystem::path token_file_;
    std::unique_ptr<QObject> context_;            // main-thread work is queued to it
    QString session_;                             // main thread
    std::vector<std::function<void()>> waiting_;  // main thread: told of the answer

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    KeyboardAccess access_;
    QString live_session_;  // the started session keys go to (under mutex_)
};

}  // namespace quillora::portal
