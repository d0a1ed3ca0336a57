#pragma once
// The backend's own X connections (never Qt's): one for the paste (activation and synthetic
// keys, held under its lock through the paste's waits), one for the main thread's quick queries
// (the frontmost window), and one per key monitor, watched on the main thread.
#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillora::x11 {

// How long activation waits for the target to really have the focus, and how often it looks.
inline constexpr double ACTIVATE_FOCUS_WAIT_SEC = 1.0;
inline constexpr int FOCUS_POLL_MS = 5;
// How long a paste waits for the user to let go of modifiers before releasing them itself.
inline constexpr double MODIFIER_RELEASE_WAIT_SEC = 0.5;

// Installs (once) an Xlib error handler that records errors on our connections instead of
// exiting the process, and passes errors on other connections to the previous handler. A lost
// connection of ours is left to its display's exit handler (XSetIOErrorExitHandler).
void install_error_handler();
// Our connections: errors on them are recorded, never fatal.
void register_display(Display* dpy);
void unregister_display(Display* dpy);

// Reads a 32-bit property of a window (WINDOW, CARDINAL); nothing when absent or on error.
std::optional<unsigned long> read_cardinal(Display* dpy, Window window, Atom property, Atom type);

class ActionConnection {
  public:
    ActionConnection();  // opens $DISPLAY; throws std::runtime_error when it cannot
    ~ActionConnection();
    ActionConnection(const ActionConnection&) = delete;
    ActionConnection& operator=(const ActionConnection&) = delete;

    bool has_xtest();
    bool has_xinput2();
    // A compositing manager owns _NET_WM_CM_S<screen> and the screen has a 32-bit TrueColor
    // visual: windows with an alpha channel are blended with what lies below.
    bool compositing_active();
    std::optional<TargetApp> frontmost();
    // EWMH: a managed window is moved by a _NET_WM_DESKTOP request to the window manager; a
    // withdrawn one gets the property itself, which the manager reads when it is mapped again.
    // False without a window manager that keeps desktops.
    bool move_to_current_desktop(Window window);
    // Request plus bounded wait; true when the request was made.
    bool activate(const TargetApp& target);
    void send_chord(PasteChord chord, double key_delay_sec);

  private:
    // All below: caller holds mutex_.
    bool wm_alive();
    bool window_exists(Window window);
    bool focus_within(Window target);
    Window toplevel_with_class(Window window);
    TargetApp describe(Window window);
    KeyCode keycode_for(unsigned long keysym);
    void wait_for_modifier_release(double seconds);

    std::mutex mutex_;
    Display* dpy_ = nullptr;
    Window root_ = 0;
    Atom net_active_window_, net_supporting_wm_check_, net_wm_pid_, utf8_string_, net_wm_name_;
};

}  // namespace quillora::x11
