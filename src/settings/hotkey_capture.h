#pragma once
// The hotkey field of the General tab: a click starts a capture, and the next key press anywhere
// in the application (whatever has the focus) becomes the hotkey when it carries a modifier; a
// plain key ends the capture and leaves the hotkey as it was. The press is consumed either way,
// so it types nothing, triggers no shortcut and closes nothing. Modifier keys alone wait, and so
// does a chord on a key without a stored key code (Print, Pause, media keys): it is logged.
//
// The key is stored as the stored-format (macOS) key code of the physical key, the modifiers as
// names in the fixed order control, shift, option (Alt), command (Super), and the display text
// as their glyphs followed by the key's character (Shift applied) in upper case, or "[code]"
// for a key without one.
//
// Main thread only.
#include <QLineEdit>
#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillora {
class Config;
}

namespace quillora::settings {

struct CapturedHotkey {
    int keycode = -1;
    std::vector<std::string> modifiers;
    std::string display;
    bool operator==(const CapturedHotkey&) const = default;
};

// What a key press yields, or nothing for a chord without modifiers. chars is the key's text
// with Shift applied and no other modifier ("" for a key that types nothing).
std::optional<CapturedHotkey> hotkey_from_chord(bool control, bool shift, bool option, bool command,
                                                int keycode, const std::string& chars);

class _HotkeyCaptureField : public QLineEdit {
  public:
    explicit _HotkeyCaptureField(Config& config, QWidget* parent = nullptr);
    ~_HotkeyCaptureField() override;

    bool capturing() const { return capturing_; }
    void begin_capture();
    // The handler of a key press during a capture (public so tests can feed it presses).
    void _on_key(const std::optional<CapturedHotkey>& chord);
    // Shows the configured display between two spaces on each side.
    void show_resting_text();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void end_capture();
    Config& config_;
    bool capturing_ = false;
    bool monitor_installed_ = false;
};

}  // namespace quillora::settings
