#pragma once
// What every Linux session shares, whatever its display server: the clipboard through Qt, D-Bus
// notifications, xdg-open and the file manager, the sound settings, the microphone through
// PortAudio, XDG autostart entries, /proc and uname for machine facts, and the installation's
// folders. The X11 backend (linux_platform) and the Wayland backend (../wayland) derive from it
// and add what differs per display server.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/autostart_entry.h"
#include "platform/platform.h"

namespace quillora {

// How long a background thread waits for the main thread to set the clipboard.
inline constexpr double CLIPBOARD_SET_TIMEOUT_SEC = 5.0;
// How long the first notification waits for the server to say whether it reads markup.
inline constexpr int NOTIFICATION_CAPABILITIES_TIMEOUT_MS = 3000;

class LinuxDesktop : public Platform {
  public:
    // QClipboard, set on the main thread (see Platform::set_clipboard_text).
    void set_clipboard_text(const std::string& text, bool also_primary = false) override;
    std::string clipboard_text() override;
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
    int microphone_status() override;
    Readiness microphone_readiness() override;
    void request_microphone_access() override;
    std::shared_ptr<void> watch_input_device(
        std::function<void(const std::string& device)> on_lost) override;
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
    struct NotificationState;
    std::shared_ptr<NotificationState> notifications_;  // main thread only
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
// The processor's model name from the text of /proc/cpuinfo; empty when it has none.
std::string cpu_model_from_cpuinfo(const std::string& cpuinfo);
// Whether program is an executable file in a folder of PATH.
bool program_on_path(const std::string& program);
// Starts a desktop tool without waiting for it; false (logged) when it cannot be started.
bool start_detached_tool(const std::vector<std::string>& argv);

}  // namespace quillora
