/*
 * Carries out the X11 backend's services on top of LinuxDesktop. Two X connections are opened
 * lazily under mutex_: actions() carries the paste (activation and synthetic keys) and queries()
 * answers quick questions such as the frontmost window and which extensions exist. All clipboard
 * work is sent to the Qt main thread through on_main_thread, which waits up to 30 s for the queued
 * call and rethrows what it threw. capture_frontmost, move_to_current_desktop and
 * compositing_active turn an unreachable display into nullopt or false, so a process without a
 * display keeps its other services.
 */
#include "platform/linux/linux_platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

#include "audio/portaudio_access.h"
#include "platform/linux/desktop_watcher.h"
#include "platform/linux/key_monitor.h"
#include "platform/linux/tray_host.h"
#include "platform/linux/x11_clipboard_watch.h"
#include "platform/linux/x11_display.h"
#include "storage/paths.h"
#include "util/files.h"
#include "util/log.h"
#include "util/subprocess.h"

namespace quillora {
namespace fs = std::filesystem;

namespace {

// Unset variables read as empty, so callers compare against "" with no null check.
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Either sign alone is enough, so a process that also has DISPLAY set still counts as Wayland when
// WAYLAND_DISPLAY is set.
bool wayland_session() {
    return !env_text("WAYLAND_DISPLAY").empty() || env_text("XDG_SESSION_TYPE") == "wayland";
}

// How long a background thread waits for the main thread to read or put back the clipboard:
// reading asks the owning program for each format, and Qt gives each request 5 s.
constexpr double CLIPBOARD_MAIN_TIMEOUT_SEC = 30.0;

// Runs fn on the main thread (at once when called there) and gives its result; throws what it
// threw, or std::runtime_error when the main thread does not run it in time.
template <class Fn>
auto on_main_thread(Fn fn) -> decltype(fn()) {
    using Result = decltype(fn());
    // Without an application object there is no main thread to post to, so the call throws instead
    // of waiting for nothing.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::runtime_error("the clipboard needs the application object");
    // On the main thread fn runs directly: queueing it and then waiting would deadlock, because
    // the thread that must run it would be the one blocked.
    if (QThread::currentThread() == app->thread()) return fn();
    // The promise is shared with the queued lambda because that lambda may run after this function
    // has given up and returned; the shared_ptr keeps the promise alive for set_value.
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    QMetaObject::invokeMethod(
        app,
        [done, fn = std::move(fn)]() mutable {
            // Whatever fn throws is stored in the promise, so result.get() rethrows it on the
            // calling thread.
            try {
                // A void result needs set_value() with no argument, hence the compile-time branch.
                if constexpr (std::is_void_v<Result>) {
                    fn();
                    done->set_value();
                } else {
                    done->set_value(fn());
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    // A timeout does not cancel the queued call: fn may still run later on the main thread, and
    // its result then goes to a promise no one reads.
    if (result.wait_for(std::chrono::duration<double>(CLIPBOARD_MAIN_TIMEOUT_SEC)) !=
        std::future_status::ready)
        throw std::runtime_error("the main thread did not answer in time");
    return result.get();
}

}  // namespace

LinuxPlatform::LinuxPlatform() = default;
LinuxPlatform::~LinuxPlatform() = default;

// If building the connection throws, actions_ stays null and the next call tries again.
x11::ActionConnection* LinuxPlatform::actions() const {
    std::lock_guard lock(mutex_);
    if (!actions_) actions_ = std::make_unique<x11::ActionConnection>();
    return actions_.get();
}

// A separate connection from actions(), sharing mutex_ only while it is created.
x11::ActionConnection* LinuxPlatform::queries() const {
    std::lock_guard lock(mutex_);
    if (!queries_) queries_ = std::make_unique<x11::ActionConnection>();
    return queries_.get();
}

bool LinuxPlatform::supports(Capability capability) const {
    switch (capability) {
        case Capability::global_key_monitor:
        case Capability::key_releases:  // XInput2 raw key releases, beside the presses
        case Capability::synthetic_keys:
        case Capability::window_activation:
            // On Wayland the X-based capabilities are refused without contacting any X server.
            if (wayland_session()) return false;
            // Key monitoring and key releases depend on XInput2; synthetic keys and window
            // activation depend on XTEST. An unreachable display reports the capability as
            // missing.
            try {
                return capability == Capability::global_key_monitor ||
                               capability == Capability::key_releases
                           ? queries()->has_xinput2()
                           : queries()->has_xtest();
            } catch (...) {
                return false;
            }
        case Capability::notifications:
            return QDBusConnection::sessionBus().isConnected();
        case Capability::login_items:
            return true;
        case Capability::primary_selection:
            return !wayland_session();
        case Capability::tray_icon:
            return tray_host_available();
        case Capability::floating_overlay:
            return true;  // an override-redirect toolkit window
        case Capability::clipboard_restore:
            // Restoring writes X selections directly, so Qt itself must also be running on xcb.
            return !wayland_session() && QGuiApplication::platformName() == "xcb";
        case Capability::desktop_shortcut:
            return false;  // the key monitor sees the hotkey itself
    }
    return false;
}

x11::ClipboardWatch* LinuxPlatform::clipboard_watch() {
    {
        // Fast path: once the watch exists, no call reaches the main thread.
        std::lock_guard lock(clipboard_mutex_);
        if (clipboard_watch_) return clipboard_watch_.get();
    }
    // Made on the main thread, without holding the lock while waiting for it.
    return on_main_thread([this] {
        std::lock_guard lock(clipboard_mutex_);
        if (!clipboard_watch_) clipboard_watch_ = std::make_unique<x11::ClipboardWatch>();
        return clipboard_watch_.get();
    });
}

ClipboardSnapshot LinuxPlatform::snapshot_clipboard(Selection selection, size_t max_bytes) {
    // Creates the watch first, so this throws where Qt has no X connection, before any read is
    // queued.
    clipboard_watch();
    // The read runs on the main thread and can take up to the 30 s limit when the owning program
    // answers each format slowly.
    return on_main_thread([=] { return x11::read_selection(selection, max_bytes); });
}

uint64_t LinuxPlatform::clipboard_generation(Selection selection) {
    return clipboard_watch()->generation(selection);
}

void LinuxPlatform::watch_clipboard_read(uint64_t reader_window, std::function<void()> on_read) {
    clipboard_watch()->watch(reader_window, std::move(on_read));
}

void LinuxPlatform::restore_clipboard(Selection selection,
                                      const std::vector<ClipboardFormat>& formats) {
    // formats is copied into the lambda, so its data stays valid on the main thread even if this
    // call times out and returns first.
    on_main_thread([selection, formats] { x11::write_selection(selection, formats); });
}

std::optional<TargetApp> LinuxPlatform::capture_frontmost() {
    try {
        // Uses the queries connection, so this never waits behind a paste that holds actions().
        return queries()->frontmost();
    } catch (...) {
        log_line("[platform] frontmost window unknown: " + describe_current_exception());
        return std::nullopt;
    }
}

// No catch here: when there is no display, the exception from actions() reaches the caller.
bool LinuxPlatform::activate(const TargetApp& target) {
    return actions()->activate(target);
}

void LinuxPlatform::send_paste_chord(PasteChord chord, double key_delay_sec) {
    actions()->send_chord(chord, key_delay_sec);
}

bool LinuxPlatform::install_key_monitor(KeyMonitorHandler handler) {
    try {
        // The old monitor is destroyed before a new one is built, so two monitors never run at
        // once; if construction then throws, monitoring stays off.
        monitor_.reset();
        // A null handler only stops monitoring and still counts as success.
        if (!handler) return true;
        monitor_ = std::make_unique<x11::KeyMonitor>(std::move(handler));
        return true;
    } catch (...) {
        log_line("[hotkey] global key monitor unavailable: " + describe_current_exception());
        return false;
    }
}

bool LinuxPlatform::watch_current_desktop(std::function<void()> on_change) {
    try {
        // Same order as install_key_monitor: the old watcher goes first, and a null callback just
        // stops watching.
        desktop_watcher_.reset();
        if (!on_change) return true;
        desktop_watcher_ = std::make_unique<x11::DesktopWatcher>(std::move(on_change));
        return true;
    } catch (...) {
        log_line("[platform] desktop changes cannot be watched: " + describe_current_exception());
        return false;
    }
}

bool LinuxPlatform::move_to_current_desktop(uint64_t window) {
    try {
        return queries()->move_to_current_desktop(window);
    } catch (...) {
        return false;  // no display: no desktops
    }
}

bool LinuxPlatform::compositing_active() {
    try {
        return queries()->compositing_active();
    } catch (...) {
        return false;  // no display: nothing is drawn anyway
    }
}

// The prompt flag is ignored; the answer is whether accessibility_readiness() reports ready.
bool LinuxPlatform::accessibility_trusted(bool) {
    return accessibility_readiness().ok;
}

Readiness LinuxPlatform::accessibility_readiness() {
    // Wayland is checked first, so no X connection is attempted there.
    if (wayland_session())
        return {false,
                "This is a Wayland session, where no program may watch keys meant for other "
                "windows or type into them. Log out, choose an X11 (Xorg) session at the login "
                "screen, then start Quillora again."};
    std::vector<std::string> missing;
    try {
        if (!queries()->has_xtest()) missing.push_back("XTEST (for typing the paste)");
        if (!queries()->has_xinput2()) missing.push_back("XInput 2 (for the global hotkey)");
    } catch (...) {
        // The message names the cause: with DISPLAY unset it reads "DISPLAY is not set, so no X
        // server could not be reached…", otherwise "The X server at <DISPLAY> could not be
        // reached…".
        const std::string display = env_text("DISPLAY");
        return {false, (display.empty() ? std::string("DISPLAY is not set, so no X server")
                                        : "The X server at " + display) +
                           " could not be reached. Start Quillora inside an X11 session."};
    }
    if (missing.empty()) return {true, ""};
    std::string list = missing.front();
    // At most two entries are possible, so front and back cover both; with both missing the text
    // reads "XTEST (for typing the paste) and XInput 2 (for the global hotkey)".
    if (missing.size() > 1) list += " and " + missing.back();
    return {false, "The X server does not offer " + list +
                       ". Start it with these extensions enabled (most X servers have them), "
                       "then start Quillora again."};
}

}  // namespace quillora
