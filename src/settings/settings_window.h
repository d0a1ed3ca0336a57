#pragma once
// The settings window: one window of five tabs (General, Transcription, Personalization, History,
// About) whose controls write to the configuration at once. Built once, the first time the user
// asks for settings; closing only hides it, and every later show brings back the same window
// with the tab and controls as they were left, re-centred 60 px above the screen's centre.
//
// How a tab slots in. Each tab is one builder, declared in settings/tabs.h and defined in its own
// file (settings/<name>_tab.cpp):
//
//     QWidget* _history_tab(TabContext& ctx);
//
// The constructor calls the builders once, in tab order, and puts what each returns into its
// tab; the window depends on nothing inside. A builder:
//   - returns a new widget without a parent (the window takes ownership); wrap the content with
//     make_tab_container (settings/widget_kit.h) for the usual 16 px inset;
//   - builds its controls with the widget kit and connects them with on_action, on_choice and
//     on_text_change, which catch and log a failing callback so the control stays usable;
//   - reads and writes the configuration through ctx.config, the history through ctx.history;
//   - gives every control and text an accessible name (the kit's factories do for their own);
//   - posts whatever a background thread has for its controls with post_to_main, and guards
//     against the control being gone only if it can be (the window is never destroyed while the
//     app runs).
// A builder that throws makes construction fail: the menu logs it and the next request retries.
//
// Main thread only.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTabWidget;
class QWidget;

namespace quillora {

class Config;
class HistoryStore;
class TranscriptionService;

namespace settings {

class StylePreviews;

// The dictation service, or null when there is none (called when needed, not at build time).
using GetTranscriber = std::function<TranscriptionService*()>;

// What a tab builder is given.
struct TabContext {
    Config& config;
    HistoryStore& history;
    GetTranscriber get_transcriber;
    // The General tab's previews, started by show and stopped on close.
    StylePreviews& previews;
    // The settings window (parent for dialogs and child windows).
    QWidget* window;
    // Tells the window's owner what long work goes on (files being transcribed), main thread
    // only: a text for the tray's tool tip, or nothing once the work is over.
    std::function<void(const std::optional<std::string>&)> report_activity;
};

using TabBuilder = std::function<QWidget*(TabContext&)>;

struct TabSpec {
    QString title;
    TabBuilder build;
};

// The five tabs in order.
std::vector<TabSpec> default_tabs();

class SettingsWindow {
  public:
    static constexpr int RECENTRE_ABOVE_CENTRE = 60;

    // Builds the window and every tab (hidden). Throws what a builder throws.
    SettingsWindow(Config& config, HistoryStore& history, GetTranscriber get_transcriber,
                   std::vector<TabSpec> tabs = default_tabs());
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Brings the window to the front, re-centred, and starts the previews once it is drawn; any
    // number of times.
    void show();
    TranscriptionService* get_transcriber() const;

    QWidget* window() const;
    QTabWidget* tabs() const { return tabs_; }
    StylePreviews& previews() { return *previews_; }

    // Runs when the window closes (the close button, Control+W): stops the previews.
    void _on_close();

    // Hears the tabs' long work, which goes on while the window is closed (main thread).
    using ActivityObserver = std::function<void(const std::optional<std::string>&)>;
    void set_activity_observer(ActivityObserver observer) { activity_ = std::move(observer); }

  private:
    class View;
    Config& config_;
    HistoryStore& history_;
    GetTranscriber get_transcriber_;
    std::unique_ptr<StylePreviews> previews_;
    std::unique_ptr<View> window_;
    QTabWidget* tabs_ = nullptr;
    ActivityObserver activity_;
};

}  // namespace settings
}  // namespace quillora
