#include "platform/linux/desktop_watcher.h"

#include <QSocketNotifier>
// Xlib after Qt: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <stdexcept>

#include "platform/linux/x11_display.h"
#include "util/log.h"

namespace quillora::x11 {

struct DesktopWatcher::Impl {
    std::function<void()> on_change;
    Display* dpy = nullptr;
    Window root = 0;
    Atom current_desktop = None;
    std::optional<unsigned long> desktop;  // the last one seen
    std::unique_ptr<QSocketNotifier> notifier;

    std::optional<unsigned long> read_desktop() {
        return read_cardinal(dpy, root, current_desktop, XA_CARDINAL);
    }
};

DesktopWatcher::DesktopWatcher(std::function<void()> on_change) : impl_(std::make_unique<Impl>()) {
    impl_->on_change = std::move(on_change);
    install_error_handler();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open the X display");
    register_display(dpy);
    impl_->dpy = dpy;
    impl_->root = DefaultRootWindow(dpy);
    impl_->current_desktop = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False);
    // Selecting on the root adds to what other clients select there; it takes nothing away.
    XSelectInput(dpy, impl_->root, PropertyChangeMask);
    impl_->desktop = impl_->read_desktop();
    impl_->notifier =
        std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    drain();  // Xlib may already hold events, and then the socket will not wake us for them
}

DesktopWatcher::~DesktopWatcher() {
    impl_->notifier.reset();
    unregister_display(impl_->dpy);
    XCloseDisplay(impl_->dpy);
}

void DesktopWatcher::drain() {
    bool changed = false;
    while (XPending(impl_->dpy) > 0) {
        XEvent event;
        XNextEvent(impl_->dpy, &event);
        if (event.type != PropertyNotify || event.xproperty.atom != impl_->current_desktop)
            continue;
        // The property is rewritten with the same value too (a manager restarting, a pager).
        auto desktop = impl_->read_desktop();
        if (desktop == impl_->desktop) continue;
        impl_->desktop = desktop;
        changed = true;
    }
    if (!changed) return;
    try {
        impl_->on_change();
    } catch (...) {
        log_line("[platform] desktop change handler error: " + describe_current_exception());
    }
}

}  // namespace quillora::x11
