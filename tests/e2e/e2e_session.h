#pragma once
// A private desktop for driving the real tray application from outside, the way a user meets it:
// Xvfb on a display it picks itself, openbox, a session bus with a notification daemon (and a
// monitor that records what is posted to it), a tray host started before the app, and a private
// PulseAudio daemon whose null sink is the microphone. HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// point into a private folder. Everything started here is ended with the object, also when a
// test fails half-way.
//
// The app runs from a private copy of the executable with a private data folder, so nothing it
// does to its own processes or files reaches the app of a test running beside this one.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/subprocess.h"

namespace quillora::e2e {

using namespace std::chrono_literals;

// A child that is ended (SIGTERM, then SIGKILL) with the object.
class Child {
  public:
    Child() = default;
    explicit Child(Subprocess process) : process_(std::move(process)) {}
    Child(Child&&) = default;
    Child& operator=(Child&& other) noexcept;
    ~Child() { end(); }
    void end();
    Subprocess& process() { return process_; }
    pid_t pid() const { return process_.pid(); }

  private:
    Subprocess process_;
};

class Desktop {
  public:
    static constexpr int SCREEN_W = 1280, SCREEN_H = 800;
    // The tray host's panel: top right corner.
    static constexpr int TRAY_W = 200, TRAY_H = 30;

    // Throws std::runtime_error naming the piece that did not come up. Without the microphone
    // the desktop has no audio input until start_microphone(); without the tray, no tray host
    // runs at all (as on plain GNOME).
    explicit Desktop(bool with_microphone = true, bool with_tray = true);
    ~Desktop();

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/Sayvane
    const std::string& display() const { return display_; }

    // Places the fixture model as the configured (default) model, in the Hub cache layout.
    void place_model(const std::filesystem::path& model_folder) const;

    void start_microphone();
    // Plays a WAV into the virtual microphone; returns when it has been played.
    void play(const std::filesystem::path& wav) const;
    // Whether a notification whose text contains fragment was posted on the session bus.
    bool notification_posted(const std::string& fragment) const;
    std::string clipboard() const;
    // A screenshot of the whole screen saved at path, and the tray panel cropped beside it.
    void screenshot(const std::filesystem::path& path) const;

  private:
    test::TempDir root_;
    std::string display_;
    std::filesystem::path notify_log_;
    std::vector<std::string> pulse_command_;
    // Declared in start order; ended in reverse.
    Child xvfb_, wm_, bus_, monitor_, notifier_, tray_, pulse_;
};

// The tray application, started from a private copy of the executable with its output going
// to a log file. The destructor ends it and every worker it started.
class App {
  public:
    // Runs executable, or the private copy when none is given, with args.
    explicit App(const Desktop& desktop, const std::string& log_name = "app.log",
                 const std::filesystem::path& executable = {},
                 const std::vector<std::string>& args = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The private copy's path (its workers run the same file).
    static std::filesystem::path executable(const Desktop& desktop);
    // Makes the private copy (once) and returns its path.
    static std::filesystem::path install(const Desktop& desktop);
    pid_t pid() const { return child_.pid(); }
    std::string log() const;
    bool wait_log(const std::string& fragment, std::chrono::milliseconds timeout = 60s) const;
    bool running() { return child_.process().running(); }
    // The exit status once the app has ended within timeout.
    std::optional<int> exit_status(std::chrono::milliseconds timeout);
    void kill_now();  // SIGKILL, as a crash would, and waits for it

  private:
    std::filesystem::path exe_, log_;
    Child child_;
};

// Every running process started from file (found through /proc), for the tests' own cleanup.
std::vector<pid_t> processes_running(const std::filesystem::path& file);
// Ends every process started from file.
void kill_processes_running(const std::filesystem::path& file);

// A window of another process with a line edit that saves its text; ended with the object.
// With paste_delay_ms, it reads the clipboard that long after a paste key, as a slow
// application does.
class TargetWindow {
  public:
    TargetWindow(const std::filesystem::path& dir, const std::string& name, int paste_delay_ms = 0);
    unsigned long window() const { return window_; }
    std::string text() const;
    void activate() const;  // brings it forward and waits until the window manager says so

  private:
    std::filesystem::path text_file_;
    unsigned long window_ = 0;
    Child process_;
};

// Spoken text as a 16 kHz mono float WAV with 0.5 s of silence before and after (a fresh
// playback stream loses its first ~55 ms on the monitor). When total_seconds is given the WAV
// is cut or padded to exactly that length.
std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& text,
                                  std::optional<double> total_seconds = std::nullopt);

// Presses keys (xdotool syntax, "ctrl+shift+s") on the focused window.
void press(const std::string& keys);
// Holds keys down, and lets them go again, on the focused window.
void key_down(const std::string& keys);
void key_up(const std::string& keys);
// Opens the tray icon's menu with a right click, as a user would; false when it never opened.
bool open_tray_menu();
// Chooses "Quit Quillora" in the tray icon's menu, as a user would; false when the menu never
// opened.
bool quit_from_tray_menu();

// The recording being captured now: its pending sample file once it holds samples. The file is
// hard-linked to keep_as at once, so its samples stay readable after the app deletes it.
std::optional<std::filesystem::path> wait_capture(const Desktop& desktop,
                                                  const std::filesystem::path& keep_as,
                                                  std::chrono::milliseconds timeout = 60s);
// Waits until the file has grown by at least bytes (the capture lags behind the playback).
bool wait_growth(const std::filesystem::path& file, uintmax_t bytes,
                 std::chrono::milliseconds timeout = 30s);
size_t files_in(const std::filesystem::path& dir);

struct HistoryItem {
    std::string text;
    std::string audio_path;
};
std::vector<HistoryItem> read_history(const Desktop& desktop);

// Leaves 16 kHz samples in the pending folder as a run killed while recording leaves them, old
// enough that the next start recovers them.
void leave_pending_recording(const Desktop& desktop, const std::string& id,
                             const std::vector<float>& samples);

// Transcribes raw float samples with a worker of the private executable, as the app does (no
// prompt; the language given, else detected). Workers on the desktop share a sampling seed, so
// the first transcript must already be `expected`; with attempts > 1 the worker is asked again
// until it is, and the last transcript is returned when none matched.
std::string worker_transcript(const Desktop& desktop, const std::filesystem::path& raw_samples,
                              const std::string& expected, int attempts = 1,
                              const std::optional<std::string>& language = std::nullopt);

// Number of clearly red pixels (the recording dot) in the tray panel of a screenshot.
int red_pixels_in_tray(const std::filesystem::path& screenshot);

// Where screenshots are kept for a person to look at (the build folder, never committed).
std::filesystem::path artifact_dir();

// For a failed case: copies the logs of everything it started under root into
// artifact_dir()/failed/<the test's name>, and gives that folder.
std::filesystem::path keep_logs_of_failed_test(const std::filesystem::path& root);

}  // namespace quillora::e2e
