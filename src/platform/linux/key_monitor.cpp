#include "platform/linux/key_monitor.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>
// Xlib after Qt: its macros (None, Bool, KeyPress...) clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/keycodes.h"
#include "platform/linux/x11_display.h"
#include "util/log.h"

namespace quillora::x11 {

struct KeyMonitor::Impl {
    KeyMonitorHandler handler;
    Display* dpy = nullptr;
    int xi_opcode = 0;
    int xkb_event_base = 0;
    unsigned int mods = 0;        // XKB effective modifiers, tracked from state events
    unsigned int alt_mask = 0;    // the ModN carrying Alt
    unsigned int super_mask = 0;  // the ModN carrying Super
    uint64_t time_epoch = 0;      // 2^32 times the wraps of the server's 32-bit millisecond time
    uint32_t last_time = 0;
    std::unique_ptr<QSocketNotifier> notifier;

    void refresh_masks() {
        alt_mask = XkbKeysymToModifiers(dpy, XK_Alt_L);
        if (!alt_mask) alt_mask = Mod1Mask;
        super_mask = XkbKeysymToModifiers(dpy, XK_Super_L);
        if (!super_mask) super_mask = Mod4Mask;
    }

    // Caps Lock, Num Lock and the rest never take part: only these four become flags.
    uint32_t flags_of(unsigned int mask) const {
        uint32_t out = 0;
        if (mask & ShiftMask) out |= KEY_FLAG_SHIFT;
        if (mask & ControlMask) out |= KEY_FLAG_CONTROL;
        if (mask & alt_mask) out |= KEY_FLAG_OPTION;
        if (mask & super_mask) out |= KEY_FLAG_COMMAND;
        return out;
    }
    uint32_t flags() const { return flags_of(mods); }

    // The flag a modifier key itself sets (Control_L -> control), 0 for any other key.
    uint32_t modifier_of_key(int x_keycode) const {
        const KeySym sym = XkbKeycodeToKeysym(dpy, KeyCode(x_keycode), 0, 0);
        return sym == NoSymbol ? 0 : flags_of(XkbKeysymToModifiers(dpy, sym));
    }

    // The server's time is 32-bit milliseconds and wraps every 49.7 days; hold times must not.
    uint64_t extend_time(Time time) {
        const auto now = uint32_t(time);
        if (now < last_time && last_time - now > 0x80000000u) time_epoch += uint64_t(1) << 32;
        last_time = now;
        return time_epoch + now;
    }

    // The window and its ancestors up to the root (bounded: a tree is never that deep).
    std::vector<Window> with_ancestors(Window window) {
        std::vector<Window> chain;
        for (int depth = 0; window != None && depth < 16; ++depth) {
            chain.push_back(window);
            Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            const Status ok = XQueryTree(dpy, window, &root, &parent, &children, &count);
            if (children) XFree(children);
            if (!ok || window == root) break;
            window = parent;
        }
        return chain;
    }

    // Whether the key goes to one of our windows, asked of the X server when the key arrives:
    // Qt hears of a focus change later, so a key pressed just after leaving our window would be
    // taken for one of ours.
    bool focus_in_our_window() {
        std::vector<Window> ours;
        for (QWindow* window : QGuiApplication::allWindows())
            if (window->handle()) ours.push_back(Window(window->winId()));  // created ones only
        if (ours.empty()) return false;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        auto is_ours = [&](Window w) {
            return std::find(ours.begin(), ours.end(), w) != ours.end();
        };
        if (focus == PointerRoot) {
            // Without a focused window the keys go to the top-level window under the pointer.
            Window root = None, child = None;
            int rx, ry, wx, wy;
            unsigned int mask;
            XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
            if (child == None) return false;
            for (Window w : ours) {
                const std::vector<Window> chain = with_ancestors(w);
                if (std::find(chain.begin(), chain.end(), child) != chain.end()) return true;
            }
            return false;
        }
        if (focus == None) return false;
        const std::vector<Window> chain = with_ancestors(focus);
        return std::any_of(chain.begin(), chain.end(), is_ours);
    }

    void on_raw_key(int x_keycode, bool released, Time time) {
        // Keys typed into our own windows are handled by those windows, as a global monitor
        // sees only keys bound for other applications. Releases are always told: one that
        // ends a held hotkey must arrive even when the focus has moved to us meanwhile.
        if (!released && focus_in_our_window()) return;
        // By position, not by symbol: a hotkey stays on its key in every layout and group.
        KeyStroke stroke{x_keycode_to_mac_keycode(unsigned(x_keycode)), flags()};
        stroke.released = released;
        stroke.modifier_key = modifier_of_key(x_keycode);
        stroke.time_ms = extend_time(time);
        try {
            handler(stroke);
        } catch (...) {
            log_line("[hotkey] key handler error: " + describe_current_exception());
        }
    }
};

KeyMonitor::KeyMonitor(KeyMonitorHandler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    install_error_handler();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open the X display");
    impl_->dpy = dpy;
    register_display(dpy);

    try {
        select_events();
    } catch (...) {
        unregister_display(dpy);
        XCloseDisplay(dpy);
        throw;
    }
    impl_->notifier =
        std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    // Xlib may already hold buffered events, and then the socket will not wake us for them.
    drain();
}

void KeyMonitor::select_events() {
    Display* dpy = impl_->dpy;
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &impl_->xi_opcode, &event, &error))
        throw std::runtime_error("the X server has no XInput extension");
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success)
        throw std::runtime_error("the X server lacks XInput 2.2");
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_opcode = 0, xkb_error = 0;
    if (!XkbQueryExtension(dpy, &xkb_opcode, &impl_->xkb_event_base, &xkb_error, &xkb_major,
                           &xkb_minor))
        throw std::runtime_error("the X server has no XKB extension");

    // All master devices once: selecting slaves too would report every key twice.
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, int(sizeof mask_bits), mask_bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, XkbModifierStateMask,
                          XkbModifierStateMask);
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    impl_->refresh_masks();
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) impl_->mods = state.mods;
    XFlush(dpy);
}

KeyMonitor::~KeyMonitor() {
    impl_->notifier.reset();
    unregister_display(impl_->dpy);
    XCloseDisplay(impl_->dpy);
}

void KeyMonitor::drain() {
    Display* dpy = impl_->dpy;
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == impl_->xkb_event_base) {
            auto* xkb = reinterpret_cast<XkbEvent*>(&event);
            if (xkb->any.xkb_type == XkbStateNotify)
                impl_->mods = xkb->state.mods;
            else if (xkb->any.xkb_type == XkbNewKeyboardNotify || xkb->any.xkb_type == XkbMapNotify)
                impl_->refresh_masks();
            continue;
        }
        if (event.type == GenericEvent && event.xcookie.extension == impl_->xi_opcode &&
            XGetEventData(dpy, &event.xcookie)) {
            const int type = event.xcookie.evtype;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
                const int keycode = raw->detail;
                const Time time = raw->time;
                XFreeEventData(dpy, &event.xcookie);
                impl_->on_raw_key(keycode, type == XI_RawKeyRelease, time);
                continue;
            }
            XFreeEventData(dpy, &event.xcookie);
        }
    }
}

}  // namespace quillora::x11
