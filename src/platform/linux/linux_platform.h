#pragma once
// The Linux backend: X11 for the paste target, synthetic keys and the key monitor (each on its
// own connection), QClipboard on the main thread, D-Bus notifications, XDG autostart entries,
// xdg-open, /proc and uname for machine facts.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillora {

namespace x11 {
class ActionConnection;
class DesktopWatcher;
class KeyMonitor;
}  // namespace x11

// How long a background thread waits for the main thread to set the clipboard.
inline constexpr double CLIPBOARD_SET_TIMEOUT_SEC = 5.0;
// How long the first notification waits for the server to say whether it reads markup.
inline constexpr int NOTIFICATION_CAPABILITIES_TIMEOUT_MS = 3000;

class LinuxPlatform : public Platform {
  public:
    // Needs a Qt application object for the clipboard and the key monitor; the X connection is
    // opened on first use, so a process without a display still gets the other services.
    LinuxPlatform();
    ~LinuxPlatform() override;

    bool supports(Capability capability) const override;
    void set_clipboard_text(const std::string& text, bool also_primary = false) override;
    std::string clipboard_text() override;
    std::optional<TargetApp> capture_frontmost() override;
    bool activate(const TargetApp& target) override;
    void send_paste_chord(PasteChord chord, double key_delay_sec) override;
    bool install_key_monitor(KeyMonitorHandler handler) override;
    bool watch_current_desktop(std::function<void()> on_change) override;
    bool move_to_current_desktop(uint64_t window) override;
    bool compositing_active() override;
    void post_notification(const std::string& title, const std::string& text) override;
    bool open_url(const std::string& url) override;
    bool open_folder(const std::filesystem::path& folder) override;
    bool open_text_file(const std::filesystem::path& file) override;
    bool reveal_in_file_manager(const std::filesystem::path& path) override;
    bool open_settings_pane(const std::string& pane) override;
    Readiness settings_pane_readiness(const std::string& pane) override;
    bool transform_to_ui_element() override;
    void set_regular_activation(bool regular) override;
    void begin_activity(const std::string& reason) override;
    bool accessibility_trusted(bool prompt) override;
    Readiness accessibility_readiness() override;
    int microphone_status() override;
    Readiness microphone_readiness() override;
    void request_microphone_access() override;
    LoginItemResult list_login_items() override;
    LoginItemResult add_login_item(const std::string& name,
                                   const std::filesystem::path& app_path) override;
    LoginItemResult remove_login_item(const std::string& name) override;
    std::string processor_name() override;
    std::string hardware_name() override;
    std::filesystem::path executable_dir() override;
    std::filesystem::path resource_dir() override;
    bool is_installed() override;
    std::filesystem::path data_dir() override;

  private:
    // Both throw when there is no display. actions() serves the paste (activation, keys) and
    // is held through its waits; queries() serves the main thread's quick questions (the
    // frontmost window, the extensions), so a hotkey press never waits for a paste.
    x11::ActionConnection* actions() const;
    x11::ActionConnection* queries() const;

    struct NotificationState;
    std::shared_ptr<NotificationState> notifications_;  // main thread only

    mutable std::mutex mutex_;
    mutable std::unique_ptr<x11::ActionConnection> actions_, queries_;
    std::unique_ptr<x11::KeyMonitor> monitor_;
    std::unique_ptr<x11::DesktopWatcher> desktop_watcher_;
};

// Helpers with no state, exposed for tests.
// One way to open the desktop's sound settings: the desktop it belongs to (a word of
// XDG_CURRENT_DESKTOP; empty for any desktop) and its command.
struct SoundSettingsTool {
    std::string desktop;
    std::vector<std::string> argv;
};
// In order of preference: GNOME Settings, KDE System Settings, pavucontrol.
const std::vector<SoundSettingsTool>& sound_settings_tools();
// The command of the first tool that fits current_desktop and is installed; empty when none.
std::vector<std::string> sound_settings_command(
    const std::string& current_desktop, const std::function<bool(const std::string&)>& installed);
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
std::filesystem::path autostart_dir();
// One argument of a desktop entry's Exec key, quoted and escaped so that no character of it
// can change the command line.
std::string desktop_exec_argument(const std::string& argument);
// Whether the session will skip an autostart entry (its text) on current_desktop (the value of
// XDG_CURRENT_DESKTOP): Hidden=true, X-GNOME-Autostart-enabled=false (or MATE's key) in its
// [Desktop Entry] group, or an OnlyShowIn/NotShowIn list that leaves the current desktop out.
bool autostart_entry_off(const std::string& entry, const std::string& current_desktop);
// The processor's model name from the text of /proc/cpuinfo; empty when it has none.
std::string cpu_model_from_cpuinfo(const std::string& cpuinfo);

}  // namespace quillora
