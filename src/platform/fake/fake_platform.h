#pragma once
// A platform backend for unit tests: no operating system is touched. Every call is recorded as
// one line ("activate XTerm", "paste_chord control_v"), answers come from public fields the
// test sets, and the installed key handler can be fed presses by hand.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillora {

class FakePlatform : public Platform {
  public:
    // --- what the test sets (read under no lock: set them before the code under test runs) ---
    std::set<Capability> capabilities{Capability::global_key_monitor, Capability::synthetic_keys,
                                      Capability::window_activation,  Capability::notifications,
                                      Capability::login_items,        Capability::primary_selection,
                                      Capability::tray_icon,          Capability::floating_overlay,
                                      Capability::clipboard_restore,  Capability::key_releases};
    std::optional<TargetApp> frontmost;  // what capture_frontmost answers
    bool activate_result = true;
    // Whether activate makes the target the frontmost window (false: it has closed, or the
    // window manager refused).
    bool activate_brings_forward = true;
    bool activate_throws = false;
    std::optional<TriggerSetup> trigger;  // set: a session where a desktop key runs --toggle
    // What the desktop-shortcut, keyboard-access and toggle-binding hooks answer (unset: none
    // here); request_keyboard_access and bind_toggle_command record a call and answer these.
    std::optional<DesktopShortcut> shortcut;
    std::optional<KeyboardAccess> keyboard;
    std::optional<ToggleBinding> binding;
    ToggleBinding bind_result{ToggleBinding::State::bound, "fake: bound"};
    // The handlers start_desktop_shortcut was given: call them as the desktop would.
    std::function<void()> shortcut_activated, shortcut_deactivated;
    bool paste_throws = false;
    bool clipboard_throws = false;
    bool snapshot_throws = false;
    bool read_watch_throws = false;
    bool key_monitor_result = true;
    bool compositing = false;  // what compositing_active answers
    bool trusted = true;
    std::string trust_reason = "fake: keys cannot be watched here";  // when not trusted
    int mic_status = MIC_AUTHORIZED;
    std::string mic_reason = "fake: no microphone";      // when not authorized
    std::set<std::string> settings_panes{"microphone"};  // the panes that can be opened
    std::string processor = "Fake CPU 3000";
    std::string hardware = "x86_64";
    std::vector<std::string> login_items;      // the current login items by name
    std::vector<std::string> off_login_items;  // present but switched off
    bool login_items_fail = false;
    bool installed = false;
    std::filesystem::path exe_dir = "/opt/quillora/bin";
    std::filesystem::path resources = "/opt/quillora/share/quillora";

    // --- what the code under test did ---
    std::vector<std::string> calls() const;
    bool called(const std::string& line) const;  // exact line recorded at least once
    void clear_calls();
    std::string clipboard() const;
    std::string primary() const;
    struct Notification {
        std::string title, text;
    };
    std::vector<Notification> notifications() const;
    // Feeds one press to the installed key handler (call it on the test's "main" thread).
    // False when no handler is installed.
    bool press(int keycode, uint32_t flags, uint64_t time_ms = 0);
    // Feeds one release likewise; modifier_key is the flag a released modifier key stands for.
    bool release(int keycode, uint64_t time_ms, uint32_t modifier_key = 0);
    // Every format a selection holds now (set_clipboard_text leaves one, "text/plain").
    std::vector<ClipboardFormat> formats(Selection selection) const;
    // Another program copies formats to selection.
    void copy_from_other_program(Selection selection, std::vector<ClipboardFormat> formats);
    // A program owning reader_window reads what we hold: runs the read watch when it watches
    // that window (or any). True when the watch ran.
    bool read_clipboard(uint64_t reader_window);
    // Tells the installed desktop watcher that the current desktop changed; false when none is.
    bool change_desktop();

    // --- Platform ---
    bool supports(Capability capability) const override;
    void set_clipboard_text(const std::string& text, bool also_primary = false) override;
    std::string clipboard_text() override;
    ClipboardSnapshot snapshot_clipboard(Selection selection, size_t max_bytes) override;
    uint64_t clipboard_generation(Selection selection) override;
    void watch_clipboard_read(uint64_t reader_window, std::function<void()> on_read) override;
    void restore_clipboard(Selection selection,
                           const std::vector<ClipboardFormat>& formats) override;
    std::optional<TargetApp> capture_frontmost() override;
    bool activate(const TargetApp& target) override;
    void send_paste_chord(PasteChord chord, double key_delay_sec) override;
    bool install_key_monitor(KeyMonitorHandler handler) override;
    std::optional<TriggerSetup> trigger_setup() override { return trigger; }
    std::optional<ToggleBinding> toggle_binding() override { return binding; }
    ToggleBinding bind_toggle_command(const KeyStroke& chord) override;
    void start_desktop_shortcut(const KeyStroke& chord, std::function<void()> activated,
                                std::function<void()> deactivated,
                                std::function<void()> changed) override;
    std::optional<DesktopShortcut> desktop_shortcut() override { return shortcut; }
    void change_desktop_shortcut(const KeyStroke& chord) override;
    std::optional<KeyboardAccess> keyboard_access() override { return keyboard; }
    void request_keyboard_access(std::function<void()> changed) override;
    bool watch_current_desktop(std::function<void()> on_change) override;
    // Not recorded as a call: every recording starts one.
    std::shared_ptr<void> watch_input_device(
        std::function<void(const std::string& device)> on_lost) override;
    // The watched input device goes away: the live watch's callback runs on this thread.
    void lose_input_device(const std::string& name);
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
    void record(std::string line);
    bool feed(const KeyStroke& stroke);

    mutable std::mutex mutex_;
    std::function<void(const std::string&)> input_lost_;  // under mutex_
    std::weak_ptr<void> input_watch_;                     // under mutex_
    std::vector<std::string> calls_;
    std::string clipboard_, primary_;
    std::vector<ClipboardFormat> formats_[2];  // by Selection
    uint64_t generation_[2] = {0, 0};
    uint64_t read_watch_window_ = 0;
    std::function<void()> read_watch_;
    std::vector<Notification> notifications_;
    KeyMonitorHandler handler_;
    std::function<void()> desktop_watcher_;
};

}  // namespace quillora
