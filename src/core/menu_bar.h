#pragma once
// The tray icon and its menu, and the global hotkey: the program's only permanent piece of
// interface. Mirrors the pipeline's state in the icon and the first menu row, keeps the hotkey
// labels in step with the configuration, opens Settings and quits.
//
// Main thread only: the key monitor's handler, menu actions and set_state all run there; the
// configuration listener, which may run on any thread, re-posts its refresh to the main queue.
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "util/json.h"

namespace quillora {

class Config;
class TranscriptionService;
class VoicePipeline;
namespace settings {
class SettingsWindow;
}

class MenuBarController : public QObject {
  public:
    static constexpr int STATUS_ICON_SIZE = 20;

    // Builds the tray icon and menu, installs the global key monitor, takes over the pipeline's
    // state reports and listens to the configuration.
    MenuBarController(VoicePipeline& pipeline, Config& config);
    ~MenuBarController() override;

    void set_state(const std::string& state);

    // Menu actions (sender ignored).
    void toggleRecording(QObject* sender = nullptr);
    void openSettings(QObject* sender = nullptr);
    void openAcknowledgments(QObject* sender = nullptr);
    void quitApp(QObject* sender = nullptr);
    // A toggle asked for from outside (`quillora --toggle`, bound to a key where the desktop
    // keeps keys to itself): exactly what the hotkey does.
    void toggle_from_command();
    // The update row's action: opens the reported download link; nothing before a report.
    void downloadUpdate(QObject* sender = nullptr);

    // Main thread: shows a reported newer version in the update row and in a notification.
    void show_update_available(const Json& offer);

    // The configured hotkey, read at every key press so a rebinding applies at the next one.
    static int hotkey_keycode_from_config(const Config& config);
    static uint32_t hotkey_flags_from_config(const Config& config);

    // The global monitor's handler (public so the matching can be driven in tests).
    void _on_key(const KeyStroke& key);

    // What the icon and menu show now (for tests and screenshots).
    QString status_title() const { return _status_row->text(); }
    QString hint_title() const { return _hotkey_hint->text(); }
    QString tooltip() const { return status_item.toolTip(); }
    bool showing_recording_icon() const { return recording_icon_shown_; }
    QMenu& menu() { return menu_; }
    QAction& update_item() { return *_update_item; }
    settings::SettingsWindow* settings() const { return settings_window.get(); }
    QSystemTrayIcon& tray() { return status_item; }

    // Drawn icons: the microphone glyph alone, and with the red recording dot.
    static QIcon make_idle_icon();
    static QImage make_recording_image(const QColor& label_colour);

  private:
    void _refresh_hotkey_labels();
    void _toggle();

    // The dictation service behind the pipeline, or null when it has another transcriber.
    TranscriptionService* _dictation_service();

    VoicePipeline& pipeline;
    Config& config_;
    // Created the first time Settings is asked for, then shown again and again.
    std::unique_ptr<settings::SettingsWindow> settings_window;
    QSystemTrayIcon status_item;
    QMenu menu_;
    QIcon _idle_image;
    QAction* _status_row = nullptr;
    QAction* _update_item = nullptr;
    std::optional<Json> _update_info;  // the last reported update
    QAction* _hotkey_hint = nullptr;
    bool recording_icon_shown_ = false;
};

}  // namespace quillora
