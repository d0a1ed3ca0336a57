/*
 * Keeps one portal shortcut session for the dictation toggle and tracks its state in status_.
 * start sends CreateSession with our shortcut in its options. If the answer lists it, that session
 * is closed and a second one made. Either way ListShortcuts then decides whether a kept binding
 * stands or BindShortcuts is sent. change opens the desktop's own dialog on version 2, else
 * replaces the session. Each status change goes through _set, which calls handlers_.changed.
 * Signals count only when they match session_ and SHORTCUT_ID. Every portal answer arrives
 * asynchronously through PortalClient::request.
 */
#include "platform/portal/global_shortcuts.h"

#include <xkbcommon/xkbcommon.h>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include "util/log.h"

namespace quillora::portal {

// One entry of the portal's a(sa{sv}) shortcut lists: an id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Marshals the (sa{sv}) form the portal sends and takes; the properties carry keys such as
// "description", "preferred_trigger" and "trigger_description".
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.properties;
    in.endStructure();
    return in;
}

}  // namespace quillora::portal

Q_DECLARE_METATYPE(quillora::portal::PortalShortcut)

namespace quillora::portal {
namespace {

using Shortcuts = QList<PortalShortcut>;

// A function-local static, so both types are registered once per process; it is called before any
// Shortcuts value is marshalled or cast.
void register_types() {
    static const bool done = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<Shortcuts>();
        return true;
    }();
    (void)done;
}

// Nested values of a results map arrive as an undemarshalled QDBusArgument. Any other value,
// including an absent key, gives an empty list, which callers read as "ours not listed".
Shortcuts shortcuts_from(const QVariant& value) {
    if (!value.canConvert<QDBusArgument>()) return {};
    return qdbus_cast<Shortcuts>(value.value<QDBusArgument>());
}

// The pointer points into shortcuts and is valid only while that list lives.
const PortalShortcut* find_ours(const Shortcuts& shortcuts) {
    for (const PortalShortcut& shortcut : shortcuts)
        if (shortcut.id == SHORTCUT_ID) return &shortcut;
    return nullptr;
}

// Our one shortcut as the portal takes it.
Shortcuts wanted_shortcuts(const std::string& preferred_trigger) {
    QVariantMap properties{{"description", QString(SHORTCUT_DESCRIPTION)}};
    // Left out when empty, so a key without a name (portal_trigger's "") never goes out as an
    // empty trigger.
    if (!preferred_trigger.empty())
        properties.insert("preferred_trigger", QString::fromStdString(preferred_trigger));
    return {{QString(SHORTCUT_ID), properties}};
}

// The desktop's own text for the trigger, or "" when it sent none; this is what status_ shows.
std::string trigger_of(const PortalShortcut& shortcut) {
    return shortcut.properties.value("trigger_description").toString().toStdString();
}

}  // namespace

// Modifiers come in a fixed order, whatever the order of the flags: control and shift with a key
// whose keysym name is "s" give "CTRL+SHIFT+s". Option becomes ALT and Command becomes LOGO. A
// keycode mapped to keysym 0 gives "".
std::string portal_trigger(const KeyStroke& chord) {
    const unsigned long keysym = mac_keycode_to_keysym(chord.keycode);
    if (keysym == 0) return "";
    char name[64];
    // xkb_keysym_get_name returns the name's length, or -1 on failure, so zero or less means no
    // usable name.
    if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(keysym), name, sizeof name) <= 0) return "";
    std::string trigger;
    if (chord.flags & KEY_FLAG_CONTROL) trigger += "CTRL+";
    if (chord.flags & KEY_FLAG_OPTION) trigger += "ALT+";
    if (chord.flags & KEY_FLAG_SHIFT) trigger += "SHIFT+";
    if (chord.flags & KEY_FLAG_COMMAND) trigger += "LOGO+";
    return trigger + name;
}

// The three signals are subscribed on the portal's object for every session, so the handlers do
// the matching. configurable follows version, because ConfigureShortcuts exists only from version
// 2.
GlobalShortcuts::GlobalShortcuts(PortalClient& client, uint32_t version, Handlers handlers)
    : client_(client), version_(version), handlers_(std::move(handlers)) {
    register_types();
    status_.configurable = version_ >= 2;
    client_.on_portal_signal(GLOBAL_SHORTCUTS_INTERFACE, "Activated",
                             [this](const QDBusMessage& m) { _on_signal(m, true); });
    client_.on_portal_signal(GLOBAL_SHORTCUTS_INTERFACE, "Deactivated",
                             [this](const QDBusMessage& m) { _on_signal(m, false); });
    client_.on_portal_signal(GLOBAL_SHORTCUTS_INTERFACE, "ShortcutsChanged",
                             [this](const QDBusMessage& m) { _on_changed(m); });
}

GlobalShortcuts::~GlobalShortcuts() {
    // Does not wait for the portal's answer; close_session sends nothing when no session was ever
    // opened.
    client_.close_session(session_);
}

void GlobalShortcuts::start(const std::string& preferred_trigger) {
    _create_session(preferred_trigger, [this, preferred_trigger](const Response& created) {
        // An answer that already lists ours means the portal took the shortcut from the options,
        // which calls for a second session; otherwise the usual list-then-bind path runs.
        if (find_ours(shortcuts_from(created.results.value("shortcuts"))))
            _create_second_session(preferred_trigger);
        else
            _list_then_bind(preferred_trigger);
    });
}

// KDE's portal took the shortcut from the session's options. A session that made its component
// in the desktop's settings hears no presses (the portal looks the component up before making
// it), so the first session of a run gives way to a second one, which finds it.
void GlobalShortcuts::_create_second_session(const std::string& preferred_trigger) {
    // Waits for Close because the next CreateSession reuses SHORTCUT_SESSION_TOKEN. Clearing
    // session_ keeps the old session's late signals from matching.
    client_.close_session(session_, true);
    session_.clear();
    _create_session(preferred_trigger, [this, preferred_trigger](const Response&) {
        // Its answer may name the trigger the user set since, which may differ from ours.
        _list_then_bind(preferred_trigger);
    });
}

void GlobalShortcuts::change(const std::string& preferred_trigger) {
    // Only a version 2 portal with an open session can show its own dialog; any new trigger set
    // there comes back later through ShortcutsChanged.
    if (version_ >= 2 && !session_.isEmpty()) {
        try {
            // Sends the session handle, an empty parent window and options with an empty
            // activation token; an error reply becomes an exception from client_.call.
            client_.call(GLOBAL_SHORTCUTS_INTERFACE, "ConfigureShortcuts",
                         {QVariant::fromValue(QDBusObjectPath(session_)), QString(),
                          QVariantMap{{"activation_token", QString()}}});
            log_line("[hotkey] the desktop's shortcut settings were opened");
            return;
        } catch (...) {
            log_line("[hotkey] the desktop's shortcut settings did not open (" +
                     describe_current_exception() + "); binding afresh");
        }
    }
    // A session's binding may be kept for good, so the new trigger goes into a new session.
    client_.close_session(session_, true);
    session_.clear();
    // _set calls handlers_.changed, so the status reads starting while the new session is made.
    _set(DesktopShortcut::State::starting, "", "");
    _create_session(preferred_trigger, [this, preferred_trigger](const Response& created) {
        const Shortcuts listed = shortcuts_from(created.results.value("shortcuts"));
        const PortalShortcut* ours = find_ours(listed);
        // No ListShortcuts here, unlike start. Ours listed in the answer means the portal took
        // preferred_trigger from the options; anything else needs BindShortcuts.
        if (!ours) return _bind(preferred_trigger);
        log_line("[hotkey] bound through the desktop: " + trigger_of(*ours));
        _set(DesktopShortcut::State::bound, trigger_of(*ours), "");
    });
}

// then runs only after a successful CreateSession, with session_ already set. A failure instead
// sets status_ to failed, with the portal's error text or a default one.
void GlobalShortcuts::_create_session(const std::string& preferred_trigger,
                                      std::function<void(const Response&)> then) {
    // Needed here too, because wanted_shortcuts is wrapped in a QVariant inside the options.
    register_types();
    QVariantMap options{{"session_handle_token", QString(SHORTCUT_SESSION_TOKEN)},
                        {"shortcuts", QVariant::fromValue(wanted_shortcuts(preferred_trigger))}};
    client_.request(GLOBAL_SHORTCUTS_INTERFACE, "CreateSession", {}, options,
                    [this, then](const Response& response) {
                        if (!response.ok()) {
                            _set(DesktopShortcut::State::failed, "",
                                 response.error.empty() ? "The desktop did not open a shortcut "
                                                          "session."
                                                        : response.error);
                            return;
                        }
                        // Sent as a string by the portal, though it names an object.
                        session_ = response.results.value("session_handle").toString();
                        // Falls back for a portal whose session_handle arrives as a real object
                        // path rather than a string.
                        if (session_.isEmpty()) {
                            const QVariant handle = response.results.value("session_handle");
                            session_ = handle.value<QDBusObjectPath>().path();
                        }
                        then(response);
                    });
}

void GlobalShortcuts::_list_then_bind(const std::string& preferred_trigger) {
    client_.request(
        GLOBAL_SHORTCUTS_INTERFACE, "ListShortcuts",
        {QVariant::fromValue(QDBusObjectPath(session_))}, {},
        [this, preferred_trigger](const Response& response) {
            // A failed listing is treated like an empty one and falls through to BindShortcuts.
            if (response.ok()) {
                const Shortcuts listed = shortcuts_from(response.results.value("shortcuts"));
                if (const PortalShortcut* ours = find_ours(listed)) {
                    // Kept from an earlier run, as the user may have changed it.
                    log_line("[hotkey] the desktop keeps our shortcut: " + trigger_of(*ours));
                    _set(DesktopShortcut::State::bound, trigger_of(*ours), "");
                    return;
                }
            }
            _bind(preferred_trigger);
        });
}

void GlobalShortcuts::_bind(const std::string& preferred_trigger) {
    register_types();
    const Shortcuts wanted = wanted_shortcuts(preferred_trigger);
    // The empty string is the parent window; the request's options map is empty apart from the
    // handle token PortalClient adds.
    client_.request(
        GLOBAL_SHORTCUTS_INTERFACE, "BindShortcuts",
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(wanted), QString()},
        {}, [this](const Response& response) {
            if (!response.ok()) {
                _set(DesktopShortcut::State::failed, "",
                     response.code == 1
                         ? "The shortcut was not accepted on the desktop."
                         : "The desktop could not bind the shortcut" +
                               (response.error.empty() ? std::string(".") : ": " + response.error));
                return;
            }
            const Shortcuts bound = shortcuts_from(response.results.value("shortcuts"));
            const PortalShortcut* ours = find_ours(bound);
            // A success that leaves ours out of the list bound nothing (KDE's portal answers
            // so for an app it has no id for): it would never fire.
            if (!ours) {
                _set(DesktopShortcut::State::failed, "", "The desktop did not bind the shortcut.");
                return;
            }
            log_line("[hotkey] bound through the desktop: " + trigger_of(*ours));
            _set(DesktopShortcut::State::bound, trigger_of(*ours), "");
        });
}

// Replaces all three status fields together, so a bound status never keeps an old failure message.
// changed fires on every call, even when nothing differs.
void GlobalShortcuts::_set(DesktopShortcut::State state, std::string trigger, std::string message) {
    status_.state = state;
    status_.trigger = std::move(trigger);
    status_.message = std::move(message);
    if (state == DesktopShortcut::State::failed)
        log_line("[hotkey] desktop shortcut unavailable: " + status_.message);
    if (handlers_.changed) handlers_.changed();
}

void GlobalShortcuts::_on_signal(const QDBusMessage& message, bool activated) {
    // Activated and Deactivated carry the session handle, shortcut id, timestamp and options, and
    // only the first two are read. A signal from another session is dropped, and so is one from a
    // session just closed, since session_ was cleared. A signal for another id is dropped too.
    const QVariantList args = message.arguments();
    if (args.size() < 2) return;
    const QString session = args.at(0).value<QDBusObjectPath>().path();
    if (session != session_ || args.at(1).toString() != SHORTCUT_ID) return;
    const std::function<void()>& handler = activated ? handlers_.activated : handlers_.deactivated;
    if (handler) handler();
}

// The user gave the shortcut another trigger in the desktop's settings: presses keep arriving
// by its id, only the trigger shown changes.
void GlobalShortcuts::_on_changed(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The second argument is the session's full a(sa{sv}) shortcut list.
    if (args.size() < 2 || args.at(0).value<QDBusObjectPath>().path() != session_) return;
    const Shortcuts listed = shortcuts_from(args.at(1));
    // A list that leaves ours out changes nothing: status_ keeps its previous trigger.
    if (const PortalShortcut* ours = find_ours(listed)) {
        log_line("[hotkey] the desktop's shortcut is now " + trigger_of(*ours));
        _set(DesktopShortcut::State::bound, trigger_of(*ours), "");
    }
}

}  // namespace quillora::portal
