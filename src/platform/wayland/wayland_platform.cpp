/*
 * Implements the platform for a Wayland session from what the compositor and the desktop offer:
 * one WaylandConnection carries a data-control clipboard and a virtual keyboard, both made and
 * dropped on its event thread, while the desktop portal over D-Bus supplies a global shortcut and,
 * only when there is no virtual keyboard, typing through RemoteDesktop. The constructor probes
 * each piece and keeps the reason when one is missing; supports, accessibility_readiness and the
 * startup log line report from those members. Clipboard operations fall back to XWayland or the
 * toolkit without data-control, and a paste chord goes to the virtual keyboard first, else the
 * portal.
 */
#include "platform/wayland/wayland_platform.h"

#include <QDBusConnection>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/linux/gnome_keybindings.h"
#include "platform/linux/tray_host.h"
#include "platform/linux/x11_clipboard_owner.h"
#include "platform/platform_texts.h"
#include "platform/portal/app_identity.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/portal/portal_client.h"
#include "platform/portal/remote_desktop.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/kwin_window.h"
#include "platform/wayland/layer_overlay_surface.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_connection.h"
#include "util/app_id.h"
#include "util/log.h"
#include "util/main_queue.h"
#include "util/subprocess.h"

namespace quillora {
namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Unset, empty and "0" count as off; any other value, such as "1" or "no", counts as on.
bool env_flag(const char* name) {
    const std::string value = env_text(name);
    return !value.empty() && value != "0";
}

// The list is colon-separated, as XDG_CURRENT_DESKTOP is; "ubuntu:GNOME" holds the word GNOME but
// not gnome, since the match is exact.
bool has_word(const std::string& list, const std::string& word) {
    std::stringstream words(list);
    for (std::string item; std::getline(words, item, ':');)
        if (item == word) return true;
    return false;
}

// The desktop's keyboard-shortcut settings, where a command gets its key.
std::vector<std::string> keyboard_settings_command(const std::string& desktop) {
    // Empty for any other desktop or when the program is not on PATH; callers take empty to mean
    // there is no settings program.
    if (desktop == "GNOME" && program_on_path("gnome-control-center"))
        return {"gnome-control-center", "keyboard"};
    if (desktop == "KDE" && program_on_path("systemsettings"))
        return {"systemsettings", "kcm_keys"};
    return {};
}

// Bounds each read from a clipboard owner's descriptor in clipboard_text and snapshot_clipboard.
constexpr double CLIPBOARD_READ_TIMEOUT_SEC = 2.0;

}  // namespace

// Checked in order, so a sway socket wins over any desktop name; XDG_CURRENT_DESKTOP "sway" with
// no socket still gives the sway line, and "ubuntu:GNOME" gives the GNOME entry, which points at
// the keyboard settings pane.
TriggerSetup trigger_setup_for(const std::string& current_desktop, bool sway, bool hyprland) {
    const std::string command = "quillora --toggle";
    if (sway || has_word(current_desktop, "sway"))
        return {"sway", wayland_text("trigger:sway"), "bindsym Ctrl+Shift+s exec " + command, ""};
    if (hyprland || has_word(current_desktop, "Hyprland"))
        return {"Hyprland", wayland_text("trigger:Hyprland"),
                "bind = CTRL SHIFT, S, exec, " + command, ""};
    if (has_word(current_desktop, "GNOME"))
        return {"GNOME", wayland_text("trigger:GNOME"), command, "keyboard"};
    if (has_word(current_desktop, "KDE"))
        return {"KDE", wayland_text("trigger:KDE"), command, "keyboard"};
    return {"", wayland_text("trigger:other"), command, ""};
}

// A failed connection leaves connection_ and every other member empty, with the reason kept in
// connection_error_ for accessibility_readiness.
WaylandPlatform::WaylandPlatform() {
    try {
        connection_ = std::make_unique<wayland::WaylandConnection>();
    } catch (...) {
        connection_error_ = describe_current_exception();
        log_line("[platform] " + connection_error_);
        return;
    }
    try {
        // Made inside call so the clipboard's protocol objects come from the event thread; a
        // failure only leaves clipboard_ null.
        clipboard_ = connection_->call(
            [this] { return wayland::DataControlClipboard::create(*connection_); });
    } catch (...) {
        log_line("[platform] clipboard control unavailable: " + describe_current_exception());
    }
    // The switch leaves keyboard_ null, which makes the probe below look for the RemoteDesktop
    // portal instead.
    if (env_flag(TEST_NO_VIRTUAL_KEYBOARD_ENV)) {
        keyboard_error_ =
            "switched off for a test (" + std::string(TEST_NO_VIRTUAL_KEYBOARD_ENV) + ")";
    } else {
        try {
            keyboard_ = connection_->call(
                [this] { return wayland::VirtualKeyboard::create(*connection_); });
            // create answers a missing manager or seat with null, not an exception.
            if (!keyboard_) keyboard_error_ = "the compositor offers no virtual keyboard";
        } catch (...) {
            keyboard_error_ = describe_current_exception();
        }
    }
    // The overlay draws on a connection of its own; here we only learn whether it can.
    layer_shell_ = connection_->global("zwlr_layer_shell_v1").has_value();
    if (!layer_shell_)
        log_line(
            "[platform] Wayland: the compositor offers no layer shell (zwlr_layer_shell_v1): "
            "no recording overlay");
    // Runs after keyboard_ is settled, since the RemoteDesktop probe depends on it.
    _probe_portals();
    log_line(std::string("[platform] Wayland: clipboard ") +
             (clipboard_ ? clipboard_->protocol()
                         : "without data-control (XWayland's, else the toolkit's)") +
             ", keys " +
             (keyboard_          ? "through a virtual keyboard"
              : portal_keyboard_ ? "through the desktop portal, once the user allows it"
                                 : "unavailable (" + keyboard_error_ + ")") +
             ", global shortcut " +
             (shortcuts_version_ ? "through the desktop portal" : "not offered by the desktop"));
}

// Without a session bus no portal member is set, so shortcuts and portal typing stay off.
void WaylandPlatform::_probe_portals() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Before the first portal call: a portal takes the caller's id at its first call.
    portal::tell_portals_who_we_are(bus, APP_ID);
    portal_ = std::make_unique<portal::PortalClient>(bus);
    shortcuts_version_ = portal_->version(portal::GLOBAL_SHORTCUTS_INTERFACE);
    // Typing through the desktop only where the compositor gives us no keyboard of our own.
    if (!keyboard_) remote_desktop_version_ = portal_->version(portal::REMOTE_DESKTOP_INTERFACE);
    // remote_desktop_version_ stays zero when keyboard_ exists or the portal lacks the interface;
    // the portal keyboard is given a restore token file in the data directory.
    if (remote_desktop_version_)
        portal_keyboard_ = std::make_unique<portal::RemoteDesktopKeyboard>(
            *portal_, remote_desktop_version_, data_dir() / portal::RESTORE_TOKEN_FILE);
    log_line("[platform] desktop portal: GlobalShortcuts version " +
             std::to_string(shortcuts_version_) + ", RemoteDesktop version " +
             std::to_string(remote_desktop_version_));
}

// The connection's thread ends before the objects made on it are dropped with it.
WaylandPlatform::~WaylandPlatform() {
    // The portal objects go before portal_, from which they were built.
    shortcuts_.reset();
    portal_keyboard_.reset();
    portal_.reset();
    if (!connection_) return;
    // keyboard_ and clipboard_ are reset inside call so their destructors run on the event thread;
    // a failing call is swallowed, so the destructor never throws.
    try {
        connection_->call([this] {
            keyboard_.reset();
            clipboard_.reset();
        });
    } catch (...) {
    }
}

bool WaylandPlatform::supports(Capability capability) const {
    switch (capability) {
        case Capability::global_key_monitor:
        case Capability::window_activation:
            return false;
        case Capability::key_releases:
            // The desktop's shortcut reports its release (the portal's Deactivated).
            return shortcuts_version_ > 0;
        case Capability::synthetic_keys:
            // With the portal, any access state other than not_allowed counts, so access not yet
            // asked for still reports keys as possible.
            return keyboard_ != nullptr ||
                   (portal_keyboard_ &&
                    portal_keyboard_->access().state != KeyboardAccess::State::not_allowed);
        case Capability::notifications:
            return QDBusConnection::sessionBus().isConnected();
        case Capability::login_items:
            return true;
        case Capability::primary_selection:
            return clipboard_ && clipboard_->has_primary();
        case Capability::tray_icon:
            return tray_host_available();
        case Capability::floating_overlay:
            return layer_shell_;
        case Capability::clipboard_restore:
            return clipboard_ != nullptr;
        case Capability::desktop_shortcut:
            return shortcuts_version_ > 0;
    }
    return false;
}

std::unique_ptr<OverlaySurface> WaylandPlatform::create_overlay_surface(int width, int height) {
    return wayland::make_layer_overlay_surface(width, height);
}

x11::ClipboardOwner* WaylandPlatform::xwayland_clipboard() {
    // The lock makes the reconnect check and the single connection attempt one step for each
    // caller.
    std::lock_guard lock(xwayland_mutex_);
    // An XWayland that went away (GNOME starts it again on demand) is connected to afresh.
    if (xwayland_clipboard_ && !xwayland_clipboard_->connected()) {
        xwayland_clipboard_.reset();
        xwayland_tried_ = false;
    }
    // xwayland_tried_ keeps a failed connect from repeating on every call; only a lost connection
    // clears it.
    if (!xwayland_tried_) {
        xwayland_tried_ = true;
        // Only a display the session names: XWayland, never some other X server.
        if (!env_text("DISPLAY").empty()) xwayland_clipboard_ = x11::ClipboardOwner::connect();
        log_line("[platform] Wayland: clipboard " +
                 (xwayland_clipboard_
                      ? "through XWayland (" + xwayland_clipboard_->display_name() + ")"
                      : std::string("through the toolkit only (no X display answers)")));
    }
    return xwayland_clipboard_.get();
}

void WaylandPlatform::set_clipboard_text(const std::string& text, bool also_primary) {
    if (!clipboard_) {
        // Without data-control (GNOME) a Wayland client sets the clipboard only while it has the
        // focus, and during a dictation the target window has it; the compositor hands
        // XWayland's clipboard to every Wayland client instead.
        if (x11::ClipboardOwner* owner = xwayland_clipboard()) {
            owner->set_text(text, also_primary);
            return;
        }
        // The toolkit's clipboard takes only while one of our windows has the focus.
        LinuxDesktop::set_clipboard_text(text, also_primary);
        return;
    }
    // Done on the event thread before this returns: the chord that follows finds it there.
    connection_->call([this, text, also_primary] {
        clipboard_->set_text(text, also_primary);
        // The round trip has the compositor know the new selection before call returns.
        connection_->roundtrip();
    });
}

std::string WaylandPlatform::clipboard_text() {
    if (!clipboard_) return LinuxDesktop::clipboard_text();
    // The owner writes the text into the returned descriptor; the read runs on this thread with a
    // time limit, and a timeout gives empty text.
    int fd = connection_->call([this] { return clipboard_->request_text(); });
    // A negative descriptor counts as empty text.
    if (fd < 0) return "";
    return wayland::read_all(fd, CLIPBOARD_READ_TIMEOUT_SEC).value_or("");
}

// Sizes are summed as types are read: with max_bytes 1000 and types of 600 and 500 bytes, the
// second brings bytes to 1100, sets too_large and is not stored, leaving one format.
ClipboardSnapshot WaylandPlatform::snapshot_clipboard(Selection selection, size_t max_bytes) {
    if (!clipboard_) return Platform::snapshot_clipboard(selection, max_bytes);
    const bool primary = selection == Selection::primary;
    ClipboardSnapshot snapshot;
    for (const std::string& type :
         connection_->call([this, primary] { return clipboard_->offered_types(primary); })) {
        // Read here, not on the event thread: the owner may be this very clipboard.
        int fd = connection_->call([&] { return clipboard_->request(primary, type); });
        // A type whose request fails is skipped and adds nothing to the size.
        if (fd < 0) continue;
        std::optional<std::string> bytes = wayland::read_all(fd, CLIPBOARD_READ_TIMEOUT_SEC);
        // A read that does not finish fails the whole snapshot instead of keeping part of it.
        if (!bytes) throw std::runtime_error("the clipboard's owner did not send " + type);
        snapshot.bytes += bytes->size();
        if (snapshot.bytes > max_bytes) {
            snapshot.too_large = true;
            break;
        }
        snapshot.formats.push_back({type, std::move(*bytes)});
    }
    return snapshot;
}

uint64_t WaylandPlatform::clipboard_generation(Selection selection) {
    // Always zero without data-control.
    return clipboard_ ? clipboard_->generation(selection == Selection::primary) : 0;
}

// The generation argument is ignored; on_send only posts on_read to the main thread, so the
// watcher never runs on the event thread, and an empty on_read passes an empty function.
void WaylandPlatform::watch_clipboard_read(uint64_t, std::function<void()> on_read) {
    if (!clipboard_) return;
    std::function<void()> on_send;
    if (on_read)  // the watcher runs on the main thread
        on_send = [on_read = std::move(on_read)] { post_to_main(on_read); };
    connection_->call([this, on_send] { clipboard_->watch_send(on_send); });
}

void WaylandPlatform::restore_clipboard(Selection selection,
                                        const std::vector<ClipboardFormat>& formats) {
    if (!clipboard_) return Platform::restore_clipboard(selection, formats);
    // formats is captured by reference because call waits for the job; the round trip has the
    // compositor hold the restored selection before this returns.
    connection_->call([this, selection, &formats] {
        clipboard_->set_formats(selection == Selection::primary, formats);
        connection_->roundtrip();
    });
}

std::optional<TargetApp> WaylandPlatform::capture_frontmost() {
    const std::string socket = wayland::sway_socket_path();
    // Under sway its answer decides, and no answer gives nothing rather than asking KWin.
    if (!socket.empty()) return wayland::sway_focused_window(socket);
    // KWin names its active window to a script of ours (off the main thread only); other
    // compositors name it to no client.
    return wayland::kwin_active_window();
}

bool WaylandPlatform::activate(const TargetApp&) {
    // No client may raise another's window. None is needed: our windows never take the focus
    // during a dictation, so the window the user was typing in still has it.
    return false;
}

void WaylandPlatform::send_paste_chord(PasteChord chord, double key_delay_sec) {
    // The portal is used only without a virtual keyboard; on both paths keys_mutex_ keeps two
    // chords from interleaving their key events.
    if (!keyboard_ && portal_keyboard_) {
        std::lock_guard lock(keys_mutex_);
        portal_keyboard_->send_chord(chord, key_delay_sec);
        return;
    }
    // Without either keyboard the message carries the reason kept by the constructor.
    if (!keyboard_) throw std::runtime_error("no keys can be sent here: " + keyboard_error_);
    std::lock_guard lock(keys_mutex_);
    keyboard_->send_chord(*connection_, chord, key_delay_sec);
}

bool WaylandPlatform::install_key_monitor(KeyMonitorHandler handler) {
    // An empty handler succeeds since there is nothing to monitor; any real handler is refused and
    // logged.
    if (!handler) return true;
    log_line(
        "[hotkey] no global key monitor in a Wayland session: a key of the desktop runs "
        "\"quillora --toggle\"");
    return false;
}

std::optional<TriggerSetup> WaylandPlatform::trigger_setup() {
    // trigger_setup_for always returns a setup, so the dereferences of this result below hold.
    return trigger_setup_for(env_text("XDG_CURRENT_DESKTOP"), !wayland::sway_socket_path().empty(),
                             !env_text("HYPRLAND_INSTANCE_SIGNATURE").empty());
}

std::optional<ToggleBinding> WaylandPlatform::toggle_binding() {
    // Only GNOME's binding is read from its settings; other desktops have none to report.
    if (trigger_setup()->desktop != "GNOME") return std::nullopt;
    return GnomeKeybindings(gnome_toggle_command(current_executable_path())).find();
}

ToggleBinding WaylandPlatform::bind_toggle_command(const KeyStroke& chord) {
    // Other desktops get the base Platform behaviour.
    if (trigger_setup()->desktop != "GNOME") return Platform::bind_toggle_command(chord);
    return GnomeKeybindings(gnome_toggle_command(current_executable_path())).bind(chord);
}

bool WaylandPlatform::watch_current_desktop(std::function<void()> on_change) {
    // Succeeds only for an empty callback, since no change can ever be reported.
    return !on_change;  // workspaces are the compositor's own business
}

bool WaylandPlatform::compositing_active() {
    return true;  // a Wayland compositor always blends surfaces
}

bool WaylandPlatform::open_settings_pane(const std::string& pane) {
    // Only the keyboard pane differs here; success is whether the settings program could be
    // started.
    if (pane != "keyboard") return LinuxDesktop::open_settings_pane(pane);
    std::vector<std::string> command = keyboard_settings_command(trigger_setup()->desktop);
    return !command.empty() && start_detached_tool(command);
}

Readiness WaylandPlatform::settings_pane_readiness(const std::string& pane) {
    if (pane == "keyboard") {
        if (!keyboard_settings_command(trigger_setup()->desktop).empty()) return {true, ""};
        return {false,
                "This desktop has no keyboard settings program: add the line to its "
                "configuration file."};
    }
    if (pane == "accessibility")
        return {false,
                "There is nothing to switch on: the desktop decides whether programs may "
                "type into other windows."};
    return LinuxDesktop::settings_pane_readiness(pane);
}

bool WaylandPlatform::accessibility_trusted(bool) {
    // The argument is ignored: nothing can be asked for here, so this only reports readiness.
    return accessibility_readiness().ok;
}

// Checked in the order keys would be sent: connection, virtual keyboard, portal access, then a
// text chosen by whether a data-control clipboard exists.
Readiness WaylandPlatform::accessibility_readiness() {
    if (!connection_)
        return {false, "No Wayland compositor answered (" + connection_error_ +
                           "). Start Quillora inside your desktop session."};
    if (keyboard_) return {true, ""};
    if (portal_keyboard_) {
        const KeyboardAccess access = portal_keyboard_->access();
        if (access.state == KeyboardAccess::State::allowed) return {true, ""};
        if (access.state == KeyboardAccess::State::not_allowed)
            return {false, access.message + " " + wayland_text("delivery:declined")};
        return {false, wayland_text("delivery:ask")};
    }
    return {false, wayland_text(clipboard_ ? "delivery:clipboard-only" : "delivery:no-clipboard")};
}

void WaylandPlatform::start_desktop_shortcut(const KeyStroke& chord,
                                             std::function<void()> activated,
                                             std::function<void()> deactivated,
                                             std::function<void()> changed) {
    // Does nothing without a portal offering GlobalShortcuts, or when shortcuts were already
    // started, so a second call keeps the first handlers.
    if (!portal_ || !shortcuts_version_ || shortcuts_) return;
    shortcuts_ = std::make_unique<portal::GlobalShortcuts>(
        *portal_, shortcuts_version_,
        portal::GlobalShortcuts::Handlers{std::move(activated), std::move(deactivated),
                                          std::move(changed)});
    shortcuts_->start(portal::portal_trigger(chord));
}

std::optional<DesktopShortcut> WaylandPlatform::desktop_shortcut() {
    // Empty until start_desktop_shortcut has made the portal session.
    if (!shortcuts_) return std::nullopt;
    return shortcuts_->status();
}

void WaylandPlatform::change_desktop_shortcut(const KeyStroke& chord) {
    // Ignored before start_desktop_shortcut has run.
    if (shortcuts_) shortcuts_->change(portal::portal_trigger(chord));
}

std::optional<KeyboardAccess> WaylandPlatform::keyboard_access() {
    if (!portal_keyboard_) return std::nullopt;
    return portal_keyboard_->access();
}

void WaylandPlatform::request_keyboard_access(std::function<void()> changed) {
    // Without the portal keyboard, changed is dropped and never called.
    if (portal_keyboard_) portal_keyboard_->ask(std::move(changed));
}

}  // namespace quillora
