#pragma once
// The first-run window: one row per thing the dictation loop needs (microphone, keyboard access,
// and re-focusing the previous window), each with its status, the reason when it is missing and
// a button to the matching settings where this platform has them; "Re-check status" asks again,
// "Finish" records that onboarding is done and closes the window. Finish is enabled only while
// the microphone and keyboard access are both there. In a session where no program may watch the
// keyboard (Wayland), the second row is the paste (virtual keyboard or clipboard only, not
// required) and the third tells how to bind the toggle command, with the exact line to copy.
// Where the desktop asks before a program may type ("Typing into other apps") or binds our
// shortcut itself, or where we may add the key to its keyboard settings ("Global shortcut"),
// the rows show that state, kept current while the window is open, with the button that fixes
// it.
//
// Main thread only. The window is created once, shown at most once per launch, and its object
// is held for the rest of the process.
#include <QColor>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace quillora {

// True unless the configuration's top-level `onboarded` is true.
bool needs_onboarding();
// The microphone status text ("Granted", or this platform's word for a missing one).
std::string mic_status();
bool mic_granted();
// Whether keyboard access works (never prompts).
bool ax_granted();
// Always the same text: this permission is never queried.
std::string automation_status();
// Start-up's decision: the window is shown when onboarding is still needed and the
// microphone or keyboard access is missing (trusted and mic as start-up found them).
bool should_show_onboarding(bool trusted, int mic);

class OnboardingWindow {
  public:
    static constexpr int WINDOW_W = 520, WINDOW_H = 420, PAD = 20;
    static const QColor GREEN, RED;

    // Builds the window and runs refresh once; does not show it.
    explicit OnboardingWindow(std::function<void()> on_finish = nullptr);
    ~OnboardingWindow();
    OnboardingWindow(const OnboardingWindow&) = delete;
    OnboardingWindow& operator=(const OnboardingWindow&) = delete;

    // Brings the window to the front.
    void show();
    // Reads the microphone and keyboard access again and updates the labels and Finish.
    void refresh();

    QDialog& window() { return *window_; }
    bool finish_enabled() const;

  private:
    struct Row;
    Row _row(const std::string& title, const std::string& subtitle, QLabel* status,
             const std::string& pane);
    void _add_trigger_line(Row& row, bool with_instructions);
    // The rows' buttons that fix a state: ask the desktop to let us type; add the key to the
    // desktop's keyboard settings.
    void _add_fix_button(Row& row, const std::string& text, std::function<void()> action);
    void _allow_typing();
    void _bind_toggle_command();
    void _refresh_typing_row();
    void _refresh_shortcut_row();
    void _set_status(Row& row, bool granted, const std::string& text, const std::string& reason);
    void _fit();
    void _finish();
    void _on_close();
    void _open_settings(const std::string& pane);
    // Runs a button's action; a failure is logged and leaves the window usable.
    static void _fire(const std::function<void()>& action);

    std::function<void()> on_finish_;
    std::optional<TriggerSetup> trigger_;  // where a desktop key runs the toggle command
    std::unique_ptr<QDialog> window_;
    std::unique_ptr<Row> mic_row_, ax_row_, automation_row_;
    // The shortcut row shows a state (not the instructions) where one can be known.
    bool shortcut_state_known_ = false;
    std::string binding_message_;  // what the last bind_toggle_command said
    // How to bind the key by hand (instructions, the line and its Copy button): hidden while the
    // desktop itself holds the shortcut for us.
    QWidget* manual_binding_ = nullptr;
    QLabel* explanation_ = nullptr;
    QPushButton* finish_btn_ = nullptr;
};

}  // namespace quillora
