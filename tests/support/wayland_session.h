#pragma once
// A private headless Wayland session for tests: sway on the headless backend (no XWayland, one
// 1280x800 output) with a private session bus, a notification daemon and a monitor that records
// what is posted to it, run as an unprivileged user (sway refuses to run as root). As root the
// user is QUILLORA_TEST_USER, created on first use; otherwise the session runs as ourselves.
//
// With Compositor::mutter the compositor is GNOME's (headless, one 1280x800 virtual monitor,
// with XWayland) and the desktop says "GNOME"; a remote-desktop session of mutter's own gives its
// seat a keyboard (press_keys). sway's tools (swaymsg, wtype, wl-copy/wl-paste, grim, dunst)
// are not there: mutter offers neither the virtual-keyboard nor the data-control protocol.
//
// With Compositor::kwin the compositor is KDE Plasma's (`kwin_wayland --virtual`, one 1280x800
// output, no XWayland), run from a copy of the binary (copies drop the file capability that keeps
// an unprivileged user from starting it); the desktop says "KDE". KWin offers data-control
// (wl-copy, wl-paste) and a layer shell (dunst shows the notifications), serves kglobalaccel on
// the bus (invoke_shortcut) and takes screenshots itself (screenshot).
//
// Every process the session starts carries a marker in its environment, so the destructor finds
// and ends all of them (clients, their children, the app's workers), also when a test fails
// half-way. The session's folders belong to the user: its HOME and XDG_RUNTIME_DIR (0700), and a
// folder for copies of the files it must read (our build tree may sit where it cannot).
//
//   QUILLORA_REQUIRE_WAYLAND();                 // skips when the session cannot run here
//   test::WaylandSession session;
//   const auto exe = session.install_app();     // before start(): the binding names it
//   session.start("bindsym Ctrl+Shift+s exec " + exe.string() + " --toggle\n");
//   session.press("ctrl+shift+s");
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/subprocess.h"

namespace quillora::test {

inline constexpr const char* QUILLORA_TEST_USER = "quillora-test";

enum class Compositor { sway, mutter, kwin };

// A paste target: foot running `cat` on a raw terminal, so whatever reaches it lands in a file.
class FootTarget {
  public:
    explicit FootTarget(std::filesystem::path file) : file_(std::move(file)) {}
    std::string text() const;
    // Waits until the file holds expected (or timeout passes); returns what it holds then.
    std::string wait_text(const std::string& expected,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
};

class WaylandSession {
  public:
    static constexpr int OUTPUT_W = 1280, OUTPUT_H = 800;

    // Why no session can run here (a missing program, no such user and no way to make one), or
    // nothing when it can. Creates the test user when running as root.
    static std::optional<std::string> unavailable(Compositor compositor = Compositor::sway);

    // Makes the session's folders (owned by the user); starts nothing yet.
    explicit WaylandSession(Compositor compositor = Compositor::sway);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // Starts the bus, the notification daemon and sway with the base configuration followed by
    // extra_config, and waits until sway answers. Throws std::runtime_error naming the piece
    // that did not come up (with its log). With mutter: the bus, mutter (extra_config unused)
    // and its keyboard, without a notification daemon (dunst needs a layer shell). With kwin:
    // the bus, KWin (extra_config unused) and the notification daemon.
    void start(const std::string& extra_config = "");

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path runtime_dir() const { return root() / "run"; }
    std::filesystem::path data_dir() const;  // the app's data folder ($XDG_DATA_HOME/Sayvane)
    const std::string& user() const { return user_; }
    // The user's environment inside the session ("NAME=value"): HOME, XDG_*, WAYLAND_DISPLAY,
    // SWAYSOCK, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER (once the microphone runs), PATH (with
    // bin_dir() first), and the marker. No DISPLAY: the session has no X server (under mutter,
    // DISPLAY and XAUTHORITY name its XWayland).
    std::vector<std::string> environment() const;
    // A folder on the user's PATH, owned by the user.
    std::filesystem::path bin_dir() const { return root() / "bin"; }

    // Copies a file or folder into dest_dir (default: a folder of copies in the session), owned
    // by the user and readable by it; returns the copy's path.
    std::filesystem::path copy_in(const std::filesystem::path& source,
                                  const std::filesystem::path& dest_dir = {}) const;
    // The quillora executable and its resources copied to bin_dir(); returns the executable.
    std::filesystem::path install_app() const;

    // Runs argv as the user in the session to its end. extra_env entries ("NAME=value") are
    // added to (or replace those of) environment().
    RunResult run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extra_env = {}) const;
    // Starts argv as the user in the session, its output appended to log (in root() unless
    // absolute); it is ended with the session. Returns its process id (of the runner).
    pid_t start_process(const std::vector<std::string>& argv, const std::string& log,
                        const std::vector<std::string>& extra_env = {});
    // As start_process, but in a systemd app scope named after app_id, as a desktop starts what
    // it launches (the portals read the app id from it). Only root can make one without a user
    // manager: elsewhere it starts the process as start_process does. The scope's folders go with
    // the session.
    pid_t start_in_app_scope(const std::vector<std::string>& argv, const std::string& log,
                             const std::string& app_id,
                             const std::vector<std::string>& extra_env = {});
    // kwin: presses a global shortcut through kglobalaccel, as its keys would.
    void invoke_shortcut(const std::string& component, const std::string& shortcut) const;
    // Ends a process started by start_process (SIGTERM, then SIGKILL) and everything it started.
    void end_process(pid_t pid);

    // sway's IPC: a command (`swaymsg ARGS...`) and the app_id of the focused window ("" when
    // none has the focus).
    RunResult swaymsg(const std::vector<std::string>& args) const;
    std::string focused_app_id() const;

    // Opens foot with `cat > FILE` on a raw, silent terminal and waits until it has the focus
    // and reads its input. Throws when it never does.
    FootTarget start_foot_target(const std::string& name = "target");

    // Types text, or presses a chord ("ctrl+shift+s": modifiers ctrl, shift, alt, logo, then
    // one key named as xkbcommon names it), through the virtual keyboard as a person would.
    void type(const std::string& text) const;
    void press(const std::string& chord) const;
    // mutter: presses evdev key codes in order ({29, 47} is Control+V) and releases them in
    // reverse, through mutter's remote-desktop keyboard; returns once mutter has them.
    void press_keys(const std::vector<int>& evdev_codes) const;

    // The clipboard's text (wl-paste), "" when it holds none; and a replacement of it (wl-copy).
    std::string clipboard() const;
    void set_clipboard(const std::string& text);
    // Another client's copy of data in one MIME type (bytes that need not be text); returns once
    // wl-paste reads them back in that type.
    void set_clipboard(const std::string& data, const std::string& mime_type);

    // A screenshot of the output (grim; under KWin its screenshot service) saved at path.
    void screenshot(const std::filesystem::path& path) const;

    // Whether a notification whose text contains fragment was posted on the session bus.
    bool notification_posted(const std::string& fragment) const;
    // The log of everything posted to the notification service so far.
    std::string notifications() const;

    // The virtual microphone: a PulseAudio daemon of the user's whose null sink "vmic" is the
    // default source, reached by the session's clients through PULSE_SERVER (and ALSA's default
    // device). This process is pointed at it too, so play() and pactl work from the test.
    void start_microphone();
    void play(const std::filesystem::path& wav) const;

    // The accessibility bus (at-spi-bus-launcher) on the session's bus; Qt programs started
    // afterwards expose their widgets on it (QT_LINUX_ACCESSIBILITY_ALWAYS_ON is then in
    // environment()). Read it as the user: run({"/usr/bin/python3", script, ...}), with the
    // script copy_in()'d when the user cannot read it where it is.
    void start_accessibility();

    // The desktop portals as the session's desktop has them. kwin: xdg-desktop-portal with KDE's
    // backend only, started on this compositor. Otherwise as follows.
    // The desktop portals as a GNOME desktop has them: xdg-desktop-portal with GNOME's and GTK's
    // backends only (another desktop's backend installed beside them would otherwise answer for
    // what GNOME lacks), D-Bus activation told about the session first so the backends open their
    // dialogs on this compositor. After start() with Compositor::mutter, and after
    // start_accessibility() when a test reads the dialogs.
    void start_desktop_portals();
    // Why the desktop's portals cannot run here, or nothing when they can.
    static std::optional<std::string> desktop_portals_unavailable(
        Compositor compositor = Compositor::mutter);

    // The processes still running that carry this session's marker (none after destruction).
    static std::vector<pid_t> processes_of(const std::filesystem::path& session_root);

  private:
    std::vector<std::string> as_user(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extra_env) const;
    void give_to_user(const std::filesystem::path& path) const;
    std::string slurp(const std::string& name) const;
    // Whether a process owns bus_name on the session's bus.
    bool name_owned(const std::string& bus_name) const;

    void start_sway(const std::string& extra_config);
    void start_mutter();
    void start_kwin();

    TempDir root_;
    Compositor compositor_;
    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string wayland_display_, swaysock_, bus_address_, pulse_server_, x_display_, xauthority_;
    bool accessibility_ = false;
    std::vector<Subprocess> processes_;
    std::vector<std::filesystem::path> scopes_;  // cgroup folders made by start_in_app_scope
};

}  // namespace quillora::test

// Skips the current test with the reason when no headless mutter session can run here.
#define QUILLORA_REQUIRE_MUTTER()                                        \
    do {                                                                 \
        if (auto why = ::quillora::test::WaylandSession::unavailable(    \
                ::quillora::test::Compositor::mutter))                   \
            GTEST_SKIP() << "no headless mutter session here: " << *why; \
    } while (0)

// Skips the current test with the reason when no headless mutter session with GNOME's desktop
// portals can run here.
#define QUILLORA_REQUIRE_GNOME_PORTALS()                                                \
    do {                                                                                \
        QUILLORA_REQUIRE_MUTTER();                                                      \
        if (auto why = ::quillora::test::WaylandSession::desktop_portals_unavailable()) \
            GTEST_SKIP() << "no GNOME desktop portals here: " << *why;                  \
    } while (0)

// Skips the current test with the reason when no headless KWin session with KDE's desktop portals
// and an app scope for the app can run here.
#define QUILLORA_REQUIRE_KDE_PORTALS()                                                             \
    do {                                                                                           \
        if (auto why =                                                                             \
                ::quillora::test::WaylandSession::unavailable(::quillora::test::Compositor::kwin)) \
            GTEST_SKIP() << "no headless KWin session here: " << *why;                             \
        if (auto why = ::quillora::test::WaylandSession::desktop_portals_unavailable(              \
                ::quillora::test::Compositor::kwin))                                               \
            GTEST_SKIP() << "no KDE desktop portals here: " << *why;                               \
    } while (0)

// Skips the current test with the reason when no headless Wayland session can run here.
#define QUILLORA_REQUIRE_WAYLAND()                                        \
    do {                                                                  \
        if (auto why = ::quillora::test::WaylandSession::unavailable())   \
            GTEST_SKIP() << "no headless Wayland session here: " << *why; \
    } while (0)
