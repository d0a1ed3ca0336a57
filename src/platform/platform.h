#pragma once
// What the application needs of the operating system, behind one interface: the clipboard, the
// window a paste goes into, the synthetic paste chord, a global key monitor, notifications,
// opening things, permissions, login items, machine facts and other running instances.
//
// One backend is installed at start-up (install_platform) and reached through platform(). The
// Linux backend (src/platform/linux) does each for real on X11; the fake (src/platform/fake)
// records calls for unit tests. Code above this layer never includes X11 or D-Bus headers and
// never starts operating-system tools itself.
//
// Threads: install_key_monitor, watch_current_desktop, clipboard_text and the open_* calls run on
// the main thread;
// capture_frontmost, set_clipboard_text, activate and send_paste_chord may run on any thread (the
// paste runs on a dictation's transcription thread). Key monitor handlers run on the main thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/keycodes.h"

namespace quillora {

// What a platform may lack; callers hide or skip what is not there.
enum class Capability {
    global_key_monitor,  // key presses bound for other applications are observed
    synthetic_keys,      // a paste chord can be injected into another application
    window_activation,   // a remembered window can be brought back to the front
    notifications,       // a notification server answers
    login_items,         // launch at login can be managed
    primary_selection,   // a second, selection-based clipboard exists (X11 PRIMARY)
    tray_icon,           // a tray host shows our status icon (XEmbed, or StatusNotifierItem)
    floating_overlay,    // an indicator can float above other applications' windows without
                         // taking the focus or a click
    clipboard_restore,   // the clipboard can be read in every format, put back, and a paste
                         // target's read of it seen
    key_releases,        // the key monitor also reports when a key is let go (hold-to-talk)
    desktop_shortcut,    // the desktop binds a global shortcut for us and reports its presses
                         // (the GlobalShortcuts portal)
};

// The application (window) that owns the keyboard: the paste target of a dictation.
// Passed by value; it stays valid as a description even after the window is gone.
struct TargetApp {
    uint64_t window = 0;          // platform window id (an X window on X11)
    pid_t pid = 0;                // owning process when known, else 0
    std::string name;             // what the user calls the application ("XTerm", "Firefox")
    std::string window_class;     // the class the paste chord is chosen by (WM_CLASS class on X11)
    std::string window_instance;  // the instance name beside it (WM_CLASS instance on X11)
};

// The two selections a paste may go through: the clipboard, and PRIMARY (X11's selection-based
// clipboard, which the xterm family pastes).
enum class Selection { clipboard, primary };

// One format a selection offers: its MIME type ("text/plain", "image/png", "text/uri-list") and
// its bytes.
struct ClipboardFormat {
    std::string mime_type;
    std::string data;
};

// What a selection held, in every format it offered, so that it can be put back.
struct ClipboardSnapshot {
    std::vector<ClipboardFormat> formats;  // empty: the selection held nothing
    size_t bytes = 0;                      // the formats' total size, as far as read
    // Reading stopped past the limit: formats is incomplete.
    bool too_large = false;
};

// The key sequences that paste from a clipboard. Which one an application understands depends
// on the application; the paste pipeline chooses by window class.
enum class PasteChord {
    control_v,        // ordinary applications
    control_shift_v,  // terminals that keep Control+V for the line discipline
    shift_insert,     // the xterm family: pastes the PRIMARY selection
    command_v,        // macOS
};

// The chord's name for logs ("control_shift_v").
const char* paste_chord_name(PasteChord chord);

// One key press or release seen by the global monitor (not "KeyPress": X11 defines that as a
// macro), in the stored (macOS) format.
struct KeyStroke {
    int keycode = -1;       // macOS virtual key code; -1 for a key without one
    uint32_t flags = 0;     // KEY_FLAG_* modifiers held at the press (locks never included)
    bool released = false;  // a release (only where supports(key_releases)); else a press
    // The KEY_FLAG_* a modifier key itself stands for (Control, Shift, Alt, Super), else 0: a
    // modifier key has no key code of its own, and its release ends a held chord.
    uint32_t modifier_key = 0;
    // When the key went down or up, in milliseconds on the source's own steady clock (the X
    // server's time); 0 when unknown. Only differences between strokes mean anything.
    uint64_t time_ms = 0;
};

using KeyMonitorHandler = std::function<void(const KeyStroke&)>;

class Config;
// The hotkey as stored in config ("hotkey": "keycode" and "modifiers" by name): S where the code
// is missing or not a whole number, Control+Shift where no modifier is named, since a hotkey
// without modifiers would fire on every press of its key.
KeyStroke configured_hotkey(const Config& config);

// Outcome of a login-item command, with a text to log when it failed.
struct LoginItemResult {
    bool ok = false;
    std::string output;
    std::vector<std::string> names;           // list_login_items only: the items that start
    std::vector<std::string> off_names = {};  // list_login_items only: present but switched off
};

// Whether something the dictation loop needs is there and, when it is not, what is wrong and
// what to do about it, in words for the user (shown in the onboarding rows and start-up alerts).
struct Readiness {
    bool ok = false;
    std::string reason;  // empty when ok
};

// How the user starts and stops a dictation where no program may watch the keyboard (Wayland):
// a key of the desktop bound to the command "quillora --toggle".
struct TriggerSetup {
    std::string desktop;        // "sway", "Hyprland", "GNOME", "KDE", or "" for any other
    std::string instructions;   // where and how to bind it, in words for the user
    std::string line;           // the exact text to copy: a configuration line, or the command
    std::string settings_pane;  // the pane open_settings_pane opens for it, or "" when none
};

// A key of the desktop's own keyboard settings that runs the toggle command: as found there, or
// as just added by bind_toggle_command.
struct ToggleBinding {
    enum class State { bound, not_bound, chord_taken, failed };
    State state = State::not_bound;
    std::string message;  // for the user: what is bound, which shortcut holds the chord, or why not
};

// The global shortcut the desktop keeps for us (start_desktop_shortcut), as it stands now.
struct DesktopShortcut {
    enum class State { starting, bound, failed };
    State state = State::starting;
    std::string trigger;        // the desktop's own description of the keys ("Ctrl+Shift+S")
    std::string message;        // why it failed, in words for the user
    bool configurable = false;  // the desktop has a dialog of its own for changing it
};

// Whether the desktop lets us type into other applications where it asks the user first (the
// RemoteDesktop portal).
struct KeyboardAccess {
    enum class State { not_asked, asking, allowed, not_allowed };
    State state = State::not_asked;
    std::string message;  // why not, in words for the user
};

// AVAuthorizationStatus values, used everywhere for the microphone status.
enum MicrophoneStatus : int {
    MIC_NOT_DETERMINED = 0,
    MIC_RESTRICTED = 1,
    MIC_DENIED = 2,
    MIC_AUTHORIZED = 3,
};

// A surface the compositor keeps above every window, which never takes the keyboard and lets
// every click through to what lies below: where the recording overlay is drawn in a session
// whose toolkit windows cannot do that (a Wayland compositor places every window itself). Its
// place is the compositor's: the bottom centre of an output. Main thread only.
class OverlaySurface {
  public:
    virtual ~OverlaySurface() = default;
    // Shows a frame of the surface's size: premultiplied ARGB, one 32-bit 0xAARRGGBB value a
    // pixel, rows `stride` bytes apart. Maps the surface when hidden. When the compositor is not
    // ready for another frame yet, the newest one is shown as soon as it is.
    virtual void present(const uint32_t* pixels, int width, int height, int stride) = 0;
    // Unmaps the surface; the next present maps it again.
    virtual void hide() = 0;
    // Whether the compositor shows the surface now (mapped, with a frame, not closed by it).
    virtual bool on_screen() const = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;

    virtual bool supports(Capability capability) const = 0;

    // --- clipboard ---
    // Replaces the clipboard with text; with also_primary the PRIMARY selection too (where it
    // exists). Any thread: the set happens on the main thread and this returns once it is done,
    // so the text is on the clipboard before any key chord that follows. Throws
    // std::runtime_error when the main thread does not run it in time.
    virtual void set_clipboard_text(const std::string& text, bool also_primary = false) = 0;
    // The clipboard's text, empty when it holds none. Main thread.
    virtual std::string clipboard_text() = 0;

    // --- giving the clipboard back (where supports(Capability::clipboard_restore)) ---
    // Every format selection offers now, read in full while their total stays within max_bytes
    // (past it, too_large is set and reading stops). Any thread: the main thread reads it while
    // the caller waits. Throws std::runtime_error when it cannot be read.
    virtual ClipboardSnapshot snapshot_clipboard(Selection selection, size_t max_bytes) {
        (void)selection;
        (void)max_bytes;
        throw std::runtime_error("the clipboard cannot be read in all its formats here");
    }
    // A number that changes whenever selection's contents change: set by us (set_clipboard_text,
    // restore_clipboard) or taken by another program. Any thread.
    virtual uint64_t clipboard_generation(Selection selection) {
        (void)selection;
        return 0;
    }
    // Calls on_read once, on the main thread, after a program has been sent the contents of a
    // selection we hold (not just asked which formats it offers): a program owning reader_window,
    // or any program when reader_window is 0. Replaces an earlier watch; an empty function
    // removes it. Any thread.
    virtual void watch_clipboard_read(uint64_t reader_window, std::function<void()> on_read) {
        (void)reader_window;
        (void)on_read;
    }
    // Puts formats (from snapshot_clipboard) back on selection. Any thread, like
    // set_clipboard_text. Throws std::runtime_error when it cannot.
    virtual void restore_clipboard(Selection selection,
                                   const std::vector<ClipboardFormat>& formats) {
        (void)selection;
        (void)formats;
        throw std::runtime_error("the clipboard cannot be put back here");
    }

    // --- paste target ---
    // The application owning the keyboard, or nothing. Any thread.
    virtual std::optional<TargetApp> capture_frontmost() = 0;
    // Asks for target to come to the front and waits (bounded) until it has the focus. True when
    // the request was made, whether or not it was honoured. Throws on a platform failure.
    virtual bool activate(const TargetApp& target) = 0;
    // Injects chord into whatever has the focus: first waits (bounded) for the user to let go of
    // held modifiers, then releases any still held, so they never join the chord; sleeps
    // key_delay_sec after each key event. Throws std::runtime_error when keys cannot be injected.
    virtual void send_paste_chord(PasteChord chord, double key_delay_sec) = 0;

    // --- global key monitor ---
    // Main thread. Reports every key press bound for another application to handler, on the
    // main thread, without ever swallowing the key. Replaces an earlier handler; an empty handler
    // removes the monitor. False when the monitor cannot be installed (the reason is logged).
    virtual bool install_key_monitor(KeyMonitorHandler handler) = 0;

    // --- desktops and compositing ---
    // Main thread. Calls on_change on the main thread whenever the current desktop (workspace)
    // becomes another one. Replaces an earlier watcher; an empty function removes it. False when
    // desktops cannot be watched here (the reason is logged).
    virtual bool watch_current_desktop(std::function<void()> on_change) = 0;
    // Main thread. Puts one of our top-level windows on the current desktop (workspace), so
    // that bringing it forward shows it here instead of on the desktop it was left on. True when
    // it is there or was asked to go; false where desktops are unknown. Platforms without
    // desktops to move between keep this default.
    virtual bool move_to_current_desktop(uint64_t window) {
        (void)window;
        return false;
    }

    // Where no global key monitor can exist, how to bind the toggle command on this desktop;
    // nothing where the hotkey is watched by the key monitor.
    virtual std::optional<TriggerSetup> trigger_setup() { return std::nullopt; }
    // Where we may add a key to the desktop's own keyboard settings ourselves (GNOME's custom
    // shortcuts), whether the toggle command is bound there now; nothing elsewhere.
    virtual std::optional<ToggleBinding> toggle_binding() { return std::nullopt; }
    // Adds such a key, chord (in our stored form) running the toggle command; never replaces a
    // binding that already uses the chord (chord_taken, naming it). Only when the user asks.
    virtual ToggleBinding bind_toggle_command(const KeyStroke& chord) {
        (void)chord;
        return {ToggleBinding::State::failed,
                "This desktop has no keyboard settings we can add to."};
    }

    // Main thread; only where supports(desktop_shortcut). Asks the desktop for a global
    // shortcut that starts and stops a dictation, preferably chord, and calls activated and
    // deactivated (on the main thread) at its presses and releases, changed whenever
    // desktop_shortcut() changes. A shortcut the desktop already keeps for us stays as it is.
    virtual void start_desktop_shortcut(const KeyStroke& chord, std::function<void()> activated,
                                        std::function<void()> deactivated,
                                        std::function<void()> changed) {
        (void)chord, (void)activated, (void)deactivated, (void)changed;
    }
    // That shortcut's state; nothing before start_desktop_shortcut or where there is none.
    virtual std::optional<DesktopShortcut> desktop_shortcut() { return std::nullopt; }
    // Main thread. Lets the user pick another trigger: the desktop's own dialog where it has
    // one, else the shortcut bound afresh with chord as the preferred trigger.
    virtual void change_desktop_shortcut(const KeyStroke& chord) { (void)chord; }

    // Where the desktop asks the user before a program may type into other windows, whether it
    // has allowed it; nothing where no one asks (keys simply work, or never do).
    virtual std::optional<KeyboardAccess> keyboard_access() { return std::nullopt; }
    // Main thread. Asks the user (the desktop's dialog) now, even after an earlier refusal;
    // changed runs on the main thread when the answer is known.
    virtual void request_keyboard_access(std::function<void()> changed) { (void)changed; }

    // Whether a compositor blends windows that have an alpha channel with what lies below them
    // (without one, their transparent pixels come out black). Asks afresh at every call.
    virtual bool compositing_active() = 0;
    // Main thread; only asked where supports(floating_overlay). The surface that draws the
    // recording overlay in this session, width x height pixels, or none where the toolkit's own
    // window does it (X11: beside the pointer). Throws std::runtime_error when this session
    // needs a surface and it cannot be made (the overlay then stays hidden).
    virtual std::unique_ptr<OverlaySurface> create_overlay_surface(int width, int height) {
        (void)width;
        (void)height;
        return nullptr;
    }

    // --- the microphone ---
    // Watches the input device a recording is about to capture from (the sound server's
    // default input now). on_lost runs once, on any thread, with the device's name as the user
    // knows it, when that device goes away (a headset unplugged); a sound server that restarts
    // is not a lost device. The watch ends with the returned handle; null where nothing can be
    // watched.
    virtual std::shared_ptr<void> watch_input_device(
        std::function<void(const std::string& device)> on_lost) {
        (void)on_lost;
        return nullptr;
    }

    // --- notifications and opening things (none waits for the outcome) ---
    virtual void post_notification(const std::string& title, const std::string& text) = 0;
    virtual bool open_url(const std::string& url) = 0;
    virtual bool open_folder(const std::filesystem::path& folder) = 0;
    virtual bool open_text_file(const std::filesystem::path& file) = 0;
    // Shows a folder (opened) or a file (selected in its folder) in the desktop's file manager;
    // opens the folder with the default handler where no file manager answers.
    virtual bool reveal_in_file_manager(const std::filesystem::path& path) = 0;
    // A named settings pane ("accessibility", "microphone"); false when there is none here.
    virtual bool open_settings_pane(const std::string& pane) = 0;
    // Whether open_settings_pane(pane) has something to open here; when not, why (a tool tip).
    virtual Readiness settings_pane_readiness(const std::string& pane) = 0;

    // --- process and permissions ---
    // Makes the process an interface element without a dock icon; true when accepted.
    virtual bool transform_to_ui_element() = 0;
    // Regular (dock icon, takes focus) while one of our windows is open; accessory otherwise.
    virtual void set_regular_activation(bool regular) = 0;
    // Keeps the system from throttling the key monitor and timers; never ended.
    virtual void begin_activity(const std::string& reason) = 0;
    // Whether synthetic keys and the global monitor work for this process; prompt asks the
    // system to show its own request where it has one.
    virtual bool accessibility_trusted(bool prompt) = 0;
    // The same question with the reason when the answer is no. Never prompts.
    virtual Readiness accessibility_readiness() = 0;
    virtual int microphone_status() = 0;  // a MicrophoneStatus value
    // Whether recording can capture from a microphone now, with the reason when it cannot. Asks
    // afresh at every call (a microphone plugged in since is found).
    virtual Readiness microphone_readiness() = 0;
    // Asks the system to show its microphone request (when undetermined); does not wait.
    virtual void request_microphone_access() = 0;

    // --- login items (may take seconds: background threads) ---
    virtual LoginItemResult list_login_items() = 0;
    virtual LoginItemResult add_login_item(const std::string& name,
                                           const std::filesystem::path& app_path) = 0;
    // Removing an item that does not exist succeeds.
    virtual LoginItemResult remove_login_item(const std::string& name) = 0;

    // --- machine and installation facts ---
    // The processor's brand text; "Unknown" when nothing can be found.
    virtual std::string processor_name() = 0;
    // The machine's hardware name ("x86_64", "arm64"); arm64 and aarch64 both count as arm.
    virtual std::string hardware_name() = 0;
    // The folder of the running executable and the folder holding our resources (the icon,
    // THIRD_PARTY_LICENSES.txt): share/quillora of an installation, else the executable's folder.
    virtual std::filesystem::path executable_dir() = 0;
    virtual std::filesystem::path resource_dir() = 0;
    // True when running from an installation rather than a development build folder.
    virtual bool is_installed() = 0;
    // The data folder (config.json, history.json, pending/ ...).
    virtual std::filesystem::path data_dir() = 0;
};

// The display server of the session: Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is
// "wayland", else X11. From the given values, or from the environment.
enum class DisplaySession { x11, wayland };
DisplaySession display_session(const std::string& wayland_display, const std::string& session_type);
DisplaySession display_session();
// The Qt platform plugin(s) the application runs on in session: native Wayland there (XWayland
// may be absent, and an X11 client cannot place a non-focusable window over Wayland ones), xcb
// otherwise. Start-up uses it unless QT_QPA_PLATFORM is set.
const char* qt_platform_for(DisplaySession session);

// The installed backend. Throws std::logic_error when none is installed (a programming error).
Platform& platform();
// Installs the backend for the rest of the process (start-up, or a test's fixture); returns the
// previous one so a test can put it back.
std::shared_ptr<Platform> install_platform(std::shared_ptr<Platform> backend);

}  // namespace quillora
