#pragma once
// The X11 backend: X11 for the paste target, synthetic keys and the key monitor (each on its
// own connection); what every Linux session shares (QClipboard on the main thread, D-Bus
// notifications, XDG autostart entries, xdg-open, /proc and uname) comes from LinuxDesktop.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_desktop.h"

namespace quillora {

namespace x11 {
class ActionConnection;
class ClipboardWatch;
class DesktopWatcher;
class KeyMonitor;
}  // namespace x11

class LinuxPlatform : public LinuxDesktop {
  public:
    // Needs a Qt application object for the clipboard and the key monitor; the X connection is
    // opened on first use, so a process without a display still gets the other services.
    LinuxPlatform();
    ~LinuxPlatform() override;

    bool supports(Capability capability) const override;
    std::optional<TargetApp> capture_frontmost() override;
    bool activate(const TargetApp& target) override;
    void send_paste_chord(PasteChord chord, double key_delay_sec) override;
    bool install_key_monitor(KeyMonitorHandler handler) override;
    bool watch_current_desktop(std::function<void()> on_change) override;
    bool move_to_current_desktop(uint64_t window) override;
    bool compositing_active() override;
    bool accessibility_trusted(bool prompt) override;
    Readiness accessibility_readiness() override;
    ClipboardSnapshot snapshot_clipboard(Selection selection, size_t max_bytes) override;
    uint64_t clipboard_generation(Selection selection) override;
    void watch_clipboard_read(uint64_t reader_window, std::function<void()> on_read) override;
    void restore_clipboard(Selection selection,
                           const std::vector<ClipboardFormat>& formats) override;

  private:
    // Made on the main thread at first use; throws where Qt has no X connection.
    x11::ClipboardWatch* clipboard_watch();

    // Both throw when there is no display. actions() serves the paste (activation, keys) and
    // is held through its waits; queries() serves the main thread's quick questions (the
    // frontmost window, the extensions), so a hotkey press never waits for a paste.
    x11::ActionConnection* actions() const;
    x11::ActionConnection* queries() const;


    mutable std::mutex mutex_;
    mutable std::unique_ptr<x11::ActionConnection> actions_, queries_;
    std::unique_ptr<x11::KeyMonitor> monitor_;
    std::unique_ptr<x11::DesktopWatcher> desktop_watcher_;
    std::mutex clipboard_mutex_;
    std::unique_ptr<x11::ClipboardWatch> clipboard_watch_;
};

}  // namespace quillora
