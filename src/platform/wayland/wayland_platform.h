#pragma once
// The Wayland backend: the clipboard through data-control, the paste chord through a virtual
// keyboard, the focused application from the compositor's IPC (sway), all on one connection of
// our own (WaylandConnection); what every Linux session shares comes from LinuxDesktop. No
// program may watch keys meant for others here, so there is no key monitor: a key of the
// desktop runs "quillora --toggle" (trigger_setup says how to bind it).
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/linux_desktop.h"

namespace quillora {

namespace wayland {
class WaylandConnection;
class DataControlClipboard;
class VirtualKeyboard;
}  // namespace wayland
namespace x11 {
class ClipboardOwner;
}  // namespace x11
namespace portal {
class PortalClient;
class GlobalShortcuts;
class RemoteDesktopKeyboard;
}  // namespace portal

// Set (to anything but "" or "0") only by tests: the backend acts as if the compositor offered
// no virtual keyboard, so the clipboard-only route can be shown on a compositor that has one.
inline constexpr const char* TEST_NO_VIRTUAL_KEYBOARD_ENV = "QUILLORA_TEST_NO_VIRTUAL_KEYBOARD";

class WaylandPlatform : public LinuxDesktop {
  public:
    // Connects at once; a compositor that does not answer leaves a backend that can do only
    // what every session shares (the reason is logged and given by accessibility_readiness).
    WaylandPlatform();
    ~WaylandPlatform() override;

    bool supports(Capability capability) const override;
    void set_clipboard_text(const std::string& text, bool also_primary = false) override;
    std::string clipboard_text() override;
    // Through data-control only. Any reader counts as the target: the protocol does not say
    // which client asked.
    ClipboardSnapshot snapshot_clipboard(Selection selection, size_t max_bytes) override;
    uint64_t clipboard_generation(Selection selection) override;
    void watch_clipboard_read(uint64_t reader_window, std::function<void()> on_read) override;
    void restore_clipboard(Selection selection,
                           const std::vector<ClipboardFormat>& formats) override;
    std::optional<TargetApp> capture_frontmost() override;
    bool activate(const TargetApp& target) override;
    void send_paste_chord(PasteChord chord, double key_delay_sec) override;
    bool install_key_monitor(KeyMonitorHandler handler) override;
    std::optional<TriggerSetup> trigger_setup() override;
    // GNOME's custom keyboard shortcuts (gnome_keybindings); nothing on other desktops.
    std::optional<ToggleBinding> toggle_binding() override;
    ToggleBinding bind_toggle_command(const KeyStroke& chord) override;
    bool watch_current_desktop(std::function<void()> on_change) override;
    bool compositing_active() override;
    // The overlay's layer-shell surface (where supports(floating_overlay)).
    std::unique_ptr<OverlaySurface> create_overlay_surface(int width, int height) override;
    bool open_settings_pane(const std::string& pane) override;
    Readiness settings_pane_readiness(const std::string& pane) override;
    bool accessibility_trusted(bool prompt) override;
    Readiness accessibility_readiness() override;
    // The desktop portals: a global shortcut, and typing where no virtual keyboard exists.
    void start_desktop_shortcut(const KeyStroke& chord, std::function<void()> activated,
                                std::function<void()> deactivated,
                                std::function<void()> changed) override;
    std::optional<DesktopShortcut> desktop_shortcut() override;
    void change_desktop_shortcut(const KeyStroke& chord) override;
    std::optional<KeyboardAccess> keyboard_access() override;
    void request_keyboard_access(std::function<void()> changed) override;

  private:
    // Asks the portal which interfaces it offers (once, on the main thread).
    void _probe_portals();
    std::unique_ptr<wayland::WaylandConnection> connection_;
    std::unique_ptr<wayland::DataControlClipboard> clipboard_;
    std::unique_ptr<wayland::VirtualKeyboard> keyboard_;
    // Without data-control (GNOME): the clipboard through XWayland, connected at the first set.
    x11::ClipboardOwner* xwayland_clipboard();
    std::mutex xwayland_mutex_;
    bool xwayland_tried_ = false;
    std::unique_ptr<x11::ClipboardOwner> xwayland_clipboard_;
    std::string connection_error_, keyboard_error_;
    bool layer_shell_ = false;  // the compositor offers the layer shell the overlay needs
    std::mutex keys_mutex_;     // one chord at a time
    std::unique_ptr<portal::PortalClient> portal_;
    uint32_t shortcuts_version_ = 0, remote_desktop_version_ = 0;
    std::unique_ptr<portal::GlobalShortcuts> shortcuts_;
    std::unique_ptr<portal::RemoteDesktopKeyboard> portal_keyboard_;
};

// How to bind the toggle command on the desktop named by XDG_CURRENT_DESKTOP (a colon-separated
// list), or on sway or Hyprland when their own variables say so. Exposed for tests.
TriggerSetup trigger_setup_for(const std::string& current_desktop, bool sway, bool hyprland);

}  // namespace quillora
