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
#include <QTimer>
#include <chrono>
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
struct ModelDownloadReport;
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
    // The desktop's own global shortcut (where it binds one for us) was pressed: exactly what
    // the hotkey does.
    void desktop_shortcut_activated();
    // ... and released. Logged only: nothing acts on a release yet.
    void desktop_shortcut_deactivated();
    // The update row's action: opens the reported download link; nothing before a report.
    void downloadUpdate(QObject* sender = nullptr);

    // Main thread: shows a reported newer version in the update row and in a notification.
    void show_update_available(const Json& offer);

    // Main thread: a model the dictation service's worker is fetching. Its progress shows in
    // the tool tip ("Downloading Sparrow: 42 %") until the model is loaded or the fetch fails;
    // its start and a failure are told once each in a notification.
    void show_model_download(const ModelDownloadReport& report);

    // The configured hotkey, read at every key press so a rebinding applies at the next one.
    static int hotkey_keycode_from_config(const Config& config);
    static uint32_t hotkey_flags_from_config(const Config& config);

    // The global monitor's handler (public so the matching can be driven in tests).
    void _on_key(const KeyStroke& key);

    // The hotkey went down or came up, at `now` on the key source's own clock. In "Press to
    // start, press to stop" mode a press toggles and a release does nothing. In "Hold to talk"
    // mode a press starts a dictation (or stops one that runs) and the release stops it again
    // and pastes, unless the press was shorter than HOLD_MIN: a tap leaves the dictation running
    // until the next press, as in the other mode. Any source of presses and releases may feed
    // them (the X11 key monitor; a desktop's shortcut signals).
    void _hotkey_down(std::chrono::milliseconds now);
    void _hotkey_up(std::chrono::milliseconds now);
    static constexpr std::chrono::milliseconds HOLD_MIN{300};
    // Whether the configured mode is "Hold to talk" and this platform can see the release.
    static bool hold_mode(const Config& config);

    // What the icon and menu show now (for tests and screenshots).
    QString status_title() const { return _status_row->text(); }
    QString hint_title() const { return _hotkey_hint->text(); }
    QString tooltip() const { return status_item.toolTip(); }
    bool showing_recording_icon() const { return recording_icon_shown_; }
    QMenu& menu() { return menu_; }
    QAction& update_item() { return *_update_item; }
    settings::SettingsWindow* settings() const { return settings_window.get(); }
    QSystemTrayIcon& tray() { return status_item; }

    // The icons: the microphone glyph in colour alone, and with the red recording dot. The
    // glyph is the icon theme's symbolic microphone where there is one, else our own drawing.
    static QIcon make_idle_icon(const QColor& colour);
    static QImage make_recording_image(const QColor& colour);
    // The glyph's colour on a panel of the given colour: near-white on a dark panel, near-black
    // on a light one.
    static QColor glyph_colour_on(const QColor& panel);
    // The colour the glyph is drawn in now.
    QColor glyph_colour() const { return glyph_colour_; }

  private:
    void _refresh_hotkey_labels();
    // Where the desktop keeps our shortcut and has no dialog of its own for it, a hotkey
    // changed in Settings becomes its new preferred trigger.
    void _follow_hotkey_change();
    // Reads the panel's colour around the icon once the tray has embedded it, and redraws the
    // icon to stand out from it; tried a few times, since embedding takes a moment.
    void _probe_panel();
    void _show_icon();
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
    std::optional<std::string> download_tooltip_;   // shown instead of the hotkey's while set
    std::optional<std::string> file_work_tooltip_;  // files being transcribed: the same
    QColor glyph_colour_;
    KeyStroke bound_hotkey_;  // the hotkey the desktop's shortcut was last asked for
    QTimer panel_probe_;
    int panel_probes_left_ = 0;
    // When the held hotkey went down, while a hold that its release will end is under way.
    std::optional<std::chrono::milliseconds> hold_since_;
};

}  // namespace quillora
