/*
 * Does the Xlib side of the paste on its own display connection. An ActionConnection registers
 * that connection so that protocol errors on it are recorded in g_last_error rather than handled
 * by the previous handler, and each public query or action runs under its mutex. Properties are
 * read through read_cardinal, which syncs and drops the result when an error was recorded;
 * take_error is where a request's failure becomes visible. frontmost finds the window that keys go
 * to and describes its WM_CLASS toplevel. activate asks for focus and polls until it holds, and
 * send_chord first waits for modifiers to be released and then types the chord through XTest.
 */
#include "platform/linux/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quillora::x11 {
namespace {

// Shared by every registered connection: the last error code seen, read and cleared by take_error.
std::atomic<int> g_last_error{0};
XErrorHandler g_previous_handler = nullptr;
std::mutex g_displays_mutex;
// Both handlers search this list under g_displays_mutex, so connections can be registered and
// unregistered from any thread.
std::vector<Display*> g_displays;  // our own connections

// Returning 0 lets Xlib carry on after the error, whose code stays for take_error. Errors on
// connections not listed here, such as Qt's, go to the handler installed before.
int error_handler(Display* dpy, XErrorEvent* event) {
    {
        std::lock_guard lock(g_displays_mutex);
        if (std::find(g_displays.begin(), g_displays.end(), dpy) != g_displays.end()) {
            // A window that vanished between two requests is an ordinary event for us.
            g_last_error.store(event->error_code);
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(dpy, event) : 0;
}

// Saved by install_error_handler so that connections not in g_displays keep the handling they had
// before.
XIOErrorHandler g_previous_io_handler = nullptr;

// A lost connection of ours goes on to that display's exit handler (by default the end of the
// process, as before; the clipboard owner's only stops its thread); Xlib's own handler would end
// the process first.
int io_error_handler(Display* dpy) {
    {
        std::lock_guard lock(g_displays_mutex);
        if (std::find(g_displays.begin(), g_displays.end(), dpy) != g_displays.end()) {
            std::fprintf(stderr, "[platform] the connection to the X server %s was lost\n",
                         DisplayString(dpy));
            return 0;
        }
    }
    return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
}

// XSync waits until the server has processed every request sent so far, so any error they caused
// has reached error_handler before the code is read. exchange also clears it for the next check.
int take_error(Display* dpy) {
    XSync(dpy, False);
    return g_last_error.exchange(0);
}

void sleep_sec(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Copies a string allocated by Xlib and frees it; a null pointer gives an empty string.
std::string take_xstring(char* text) {
    std::string out = text ? text : "";
    if (text) XFree(text);
    return out;
}

}  // namespace

void install_error_handler() {
    static std::once_flag once;
    // With call_once, a second call cannot save error_handler as its own previous handler, which
    // would make it call itself for foreign connections.
    std::call_once(once, [] {
        g_previous_handler = XSetErrorHandler(&error_handler);
        g_previous_io_handler = XSetIOErrorHandler(&io_error_handler);
    });
}

void register_display(Display* dpy) {
    std::lock_guard lock(g_displays_mutex);
    g_displays.push_back(dpy);
}

void unregister_display(Display* dpy) {
    std::lock_guard lock(g_displays_mutex);
    // std::erase removes every copy, so a display registered twice is fully removed.
    std::erase(g_displays, dpy);
}

// Asks for one 32-bit item of exactly type. A missing property, a different type or format, or no
// item returned all give nothing.
std::optional<unsigned long> read_cardinal(Display* dpy, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(dpy, window, property, 0, 1, False, type, &actual_type,
                                    &actual_format, &count, &remaining, &data);
    std::optional<unsigned long> value;
    if (status == Success && data && actual_type == type && actual_format == 32 && count == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    // A recorded error, such as BadWindow for a window that has vanished, discards any value read.
    if (take_error(dpy) != 0) return std::nullopt;
    return value;
}

// The handlers are in place before the display is opened, and errors on the connection are
// recorded once register_display has run.
ActionConnection::ActionConnection() {
    install_error_handler();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("cannot open the X display");
    register_display(dpy_);
    root_ = DefaultRootWindow(dpy_);
    // Interning with False creates any atom the server does not know yet, so these are real atoms
    // even before a window manager runs.
    net_active_window_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    net_supporting_wm_check_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    net_wm_pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_string_ = XInternAtom(dpy_, "UTF8_STRING", False);
}

ActionConnection::~ActionConnection() {
    unregister_display(dpy_);
    // The display is unregistered before it is closed, so the handlers never match a Display
    // pointer that has been freed and perhaps reused.
    XCloseDisplay(dpy_);
}

bool ActionConnection::has_xtest() {
    std::lock_guard lock(mutex_);
    int event_base, error_base, major, minor;
    return XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
}

bool ActionConnection::has_xinput2() {
    std::lock_guard lock(mutex_);
    int opcode, event, error;
    return XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error);
}

// Example: on screen 0, this asks who owns _NET_WM_CM_S0. An owner without a 32-bit TrueColor
// visual still gives false.
bool ActionConnection::compositing_active() {
    std::lock_guard lock(mutex_);
    const int screen = DefaultScreen(dpy_);
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
    if (XGetSelectionOwner(dpy_, XInternAtom(dpy_, selection.c_str(), False)) == None) return false;
    XVisualInfo visual;
    return XMatchVisualInfo(dpy_, screen, 32, TrueColor, &visual) != 0;
}

// EWMH: the check window must exist and point to itself. A dead window manager leaves the root
// properties behind, and trusting them sends activation requests nobody answers.
bool ActionConnection::wm_alive() {
    auto check = read_cardinal(dpy_, root_, net_supporting_wm_check_, XA_WINDOW);
    if (!check || *check == 0) return false;
    auto self = read_cardinal(dpy_, Window(*check), net_supporting_wm_check_, XA_WINDOW);
    return self && *self == *check;
}

// XGetWindowAttributes returns nonzero on success, and the sync in take_error catches the
// BadWindow a vanished window raises.
bool ActionConnection::window_exists(Window window) {
    XWindowAttributes attributes;
    Status ok = XGetWindowAttributes(dpy_, window, &attributes);
    return take_error(dpy_) == 0 && ok;
}

// True when the input focus is target or one of its descendants. A focus of None or PointerRoot
// counts as outside.
bool ActionConnection::focus_within(Window target) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    for (Window w = focus; w != None && w != PointerRoot;) {
        if (w == target) return true;
        Window root_return, parent = None, *children = nullptr;
        unsigned int count = 0;
        Status ok = XQueryTree(dpy_, w, &root_return, &parent, &children, &count);
        if (children) XFree(children);
        // The walk stops at a toplevel (its parent is the root) or when the query fails, for
        // example on a window destroyed during the walk.
        if (take_error(dpy_) != 0 || !ok || parent == root_return) break;
        w = parent;
    }
    return false;
}

// The window carrying WM_CLASS: the focus may sit on a child of the client, or on a frame of the
// window manager around it.
Window ActionConnection::toplevel_with_class(Window window) {
    // Each step tries the window itself, then its direct children (a client inside a frame), then
    // moves up one level. When nothing up to the root has WM_CLASS, the window passed in is
    // returned.
    for (Window w = window; w != None && w != root_;) {
        XClassHint hint{};
        if (XGetClassHint(dpy_, w, &hint)) {
            XFree(hint.res_name);
            XFree(hint.res_class);
            return w;
        }
        Window root_return, parent = None, *children = nullptr;
        unsigned int count = 0;
        Status ok = XQueryTree(dpy_, w, &root_return, &parent, &children, &count);
        for (unsigned int i = 0; ok && i < count; ++i) {
            XClassHint child_hint{};
            if (XGetClassHint(dpy_, children[i], &child_hint)) {
                XFree(child_hint.res_name);
                XFree(child_hint.res_class);
                Window found = children[i];
                XFree(children);
                return found;
            }
        }
        if (children) XFree(children);
        if (take_error(dpy_) != 0 || !ok) break;
        w = parent;
    }
    return window;
}

TargetApp ActionConnection::describe(Window window) {
    TargetApp app;
    app.window = window;
    XClassHint hint{};
    if (XGetClassHint(dpy_, window, &hint)) {
        app.window_instance = take_xstring(hint.res_name);
        app.window_class = take_xstring(hint.res_class);
    }
    if (auto pid = read_cardinal(dpy_, window, net_wm_pid_, XA_CARDINAL)) app.pid = pid_t(*pid);
    // The name falls back from class to instance, and then to the window's title.
    app.name = !app.window_class.empty() ? app.window_class : app.window_instance;
    if (app.name.empty()) {
        char* title = nullptr;
        if (XFetchName(dpy_, window, &title)) app.name = take_xstring(title);
    }
    // Clears any error left by the class, pid or title reads, so it cannot fail a later check.
    take_error(dpy_);
    return app;
}

std::optional<TargetApp> ActionConnection::frontmost() {
    std::lock_guard lock(mutex_);
    Window window = None;
    // Without a live window manager a leftover _NET_ACTIVE_WINDOW is ignored, and the server's
    // input focus is used instead.
    if (wm_alive())
        window = Window(read_cardinal(dpy_, root_, net_active_window_, XA_WINDOW).value_or(0));
    if (window == None) {
        int revert = 0;
        XGetInputFocus(dpy_, &window, &revert);
        if (window == PointerRoot) {
            // Without a window manager the keys go to the window under the pointer.
            Window root_return, child = None;
            int rx, ry, wx, wy;
            unsigned int mask;
            XQueryPointer(dpy_, root_, &root_return, &child, &rx, &ry, &wx, &wy, &mask);
            window = child;
        }
    }
    if (window == None || window == PointerRoot || window == root_ || !window_exists(window))
        return std::nullopt;
    return describe(toplevel_with_class(window));
}

bool ActionConnection::activate(const TargetApp& target) {
    std::lock_guard lock(mutex_);
    const Window window = Window(target.window);
    // A target that has quit: the request has no effect and the paste goes to the window in
    // front, as it would for any other platform.
    if (window == None || !window_exists(window)) return true;
    // wm decides both how focus is asked for and what the wait below accepts as success.
    const bool wm = wm_alive();
    if (wm) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = net_active_window_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // source: a pager, i.e. a direct user request
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(dpy_, window);
        // With RevertToPointerRoot, if this window goes away the focus falls back to the window
        // under the pointer, the case frontmost handles for PointerRoot.
        XSetInputFocus(dpy_, window, RevertToPointerRoot, CurrentTime);
    }
    XFlush(dpy_);
    take_error(dpy_);
    // Example: a 1 s wait polled every 5 ms gives about 200 checks at most. The result is true
    // either way, since only the request is reported.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(ACTIVATE_FOCUS_WAIT_SEC);
    while (std::chrono::steady_clock::now() < deadline) {
        // Without a window manager there is no _NET_ACTIVE_WINDOW to wait for, so only the real
        // input focus is checked.
        bool active =
            !wm || read_cardinal(dpy_, root_, net_active_window_, XA_WINDOW).value_or(0) == window;
        if (active && focus_within(window)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(FOCUS_POLL_MS));
    }
    return true;
}

bool ActionConnection::move_to_current_desktop(Window window) {
    std::lock_guard lock(mutex_);
    if (window == None || !wm_alive()) return false;
    const Atom net_current_desktop = XInternAtom(dpy_, "_NET_CURRENT_DESKTOP", False);
    const Atom net_wm_desktop = XInternAtom(dpy_, "_NET_WM_DESKTOP", False);
    const Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
    const auto current = read_cardinal(dpy_, root_, net_current_desktop, XA_CARDINAL);
    if (!current) return false;
    const auto on = read_cardinal(dpy_, window, net_wm_desktop, XA_CARDINAL);
    constexpr unsigned long ALL_DESKTOPS = 0xFFFFFFFF;
    if (on && (*on == *current || *on == ALL_DESKTOPS)) return true;
    // WM_STATE Normal (1) or Iconic (3): the window manager has the window and moves it.
    const auto state = read_cardinal(dpy_, window, wm_state, wm_state);
    if (state && *state != 0) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = net_wm_desktop;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(*current);
        event.xclient.data.l[1] = 2;  // source: a pager, i.e. a direct user request
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else if (on) {
        // Withdrawn: a desktop left behind from its last showing would take it back there.
        const long value = long(*current);
        XChangeProperty(dpy_, window, net_wm_desktop, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XFlush(dpy_);
    // True when none of the reads or the request raised an error. It does not wait for the window
    // manager to move the window.
    return take_error(dpy_) == 0;
}

// Returns 0 when no key produces keysym, which send_chord turns into an exception.
KeyCode ActionConnection::keycode_for(unsigned long keysym) {
    KeyCode code = XKeysymToKeycode(dpy_, KeySym(keysym));
    if (code != 0) return code;
    // Layouts without the symbol in their first group (a Cyrillic layout has no Latin v there):
    // look through every group of the keymap.
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy_, &min_code, &max_code);
    // Only levels 0 and 1 (plain and Shift) of up to four groups are searched, and the lowest
    // keycode that matches wins.
    for (int kc = min_code; kc <= max_code; ++kc)
        for (int group = 0; group < 4; ++group)
            for (int level = 0; level < 2; ++level)
                if (XkbKeycodeToKeysym(dpy_, KeyCode(kc), group, level) == KeySym(keysym))
                    return KeyCode(kc);
    return 0;
}

void ActionConnection::wait_for_modifier_release(double seconds) {
    std::vector<KeyCode> modifier_keys;
    if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
        // The eight rows are Shift, Lock, Control and Mod1 to Mod5. Lock is skipped so that an
        // active Caps Lock key is not waited for or released.
        for (int index = 0; index < 8; ++index) {
            if (index == LockMapIndex) continue;
            for (int k = 0; k < map->max_keypermod; ++k) {
                KeyCode code = map->modifiermap[index * map->max_keypermod + k];
                if (code) modifier_keys.push_back(code);
            }
        }
        XFreeModifiermap(map);
    }
    auto held_now = [&] {
        char keys[32];
        XQueryKeymap(dpy_, keys);
        std::vector<KeyCode> held;
        for (KeyCode code : modifier_keys)
            if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
        return held;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<KeyCode> held = held_now();
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(FOCUS_POLL_MS));
        held = held_now();
    }
    // Still held (the hotkey's keys, or a key the user rests on): release them for the server,
    // so they do not turn the chord into another one. The physical release later is harmless.
    for (KeyCode code : held) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    // The sync makes sure the server has applied the releases before the chord's own presses
    // arrive.
    if (!held.empty()) XSync(dpy_, False);
}

// Everything that can fail (no XTest, a key missing from the map) is checked before any key is
// sent, so those exceptions never leave a key pressed.
void ActionConnection::send_chord(PasteChord chord, double key_delay_sec) {
    std::lock_guard lock(mutex_);
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor))
        throw std::runtime_error("the X server offers no XTest: keys cannot be injected");
    std::vector<unsigned long> modifiers;
    unsigned long key = XK_v;
    switch (chord) {
        case PasteChord::control_v:
            modifiers = {XK_Control_L};
            break;
        case PasteChord::control_shift_v:
            modifiers = {XK_Control_L, XK_Shift_L};
            break;
        case PasteChord::shift_insert:
            modifiers = {XK_Shift_L};
            key = XK_Insert;
            break;
        case PasteChord::command_v:
            modifiers = {XK_Super_L};
            break;
    }
    std::vector<KeyCode> modifier_codes;
    for (unsigned long sym : modifiers) {
        KeyCode code = keycode_for(sym);
        if (code == 0) throw std::runtime_error("no key for a paste modifier in the keyboard map");
        modifier_codes.push_back(code);
    }
    KeyCode key_code = keycode_for(key);
    if (key_code == 0) throw std::runtime_error("no key for the paste key in the keyboard map");

    wait_for_modifier_release(MODIFIER_RELEASE_WAIT_SEC);
    // Each event is synced and followed by key_delay_sec, so the target receives the presses in
    // order and has time to react to each one.
    auto send = [&](KeyCode code, bool down) {
        XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
        XSync(dpy_, False);
        sleep_sec(key_delay_sec);
    };
    for (KeyCode code : modifier_codes) send(code, true);
    send(key_code, true);
    send(key_code, false);
    // Modifiers are released in reverse order: Control+Shift+V ends with Shift up, then Control
    // up.
    for (auto it = modifier_codes.rbegin(); it != modifier_codes.rend(); ++it) send(*it, false);
    take_error(dpy_);
}

}  // namespace quillora::x11
