/*
 * Finds and writes GNOME custom keyboard shortcuts through GSettings. Chords given as macOS key
 * codes with AppKit flags, and stored accelerator strings, are both turned into an Accelerator
 * (modifier bits plus a lower-case keysym), so spellings with different aliases or case compare
 * equal. Each public call builds its own Session, whose open must succeed before its other methods
 * are used, because they rely on the settings objects open creates. bind checks the custom and the
 * built-in shortcuts for the chord. It then writes the shortcut's folder before the list names it,
 * syncs, and reads the result back through a fresh Session.
 */
#include "platform/linux/gnome_keybindings.h"

// GIO's headers name struct members "signals": kept apart from Qt's headers.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace quillora {
namespace {

constexpr const char* MEDIA_KEYS_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* CUSTOM_SCHEMA =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* CUSTOM_LIST_KEY = "custom-keybindings";
constexpr const char* CUSTOM_PATH_PREFIX =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom";
// GNOME's own shortcuts, each where its schema is installed: a chord one of them uses is taken.
constexpr const char* BUILT_IN_SCHEMAS[] = {
    "org.gnome.desktop.wm.keybindings",     MEDIA_KEYS_SCHEMA,
    "org.gnome.shell.keybindings",          "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
};

// One deleter for every GLib type owned here, picked by overload, so each GOwned<T> is released
// with that type's own unref or free function.
struct GUnref {
    void operator()(GSettings* p) const { g_object_unref(p); }
    void operator()(GSettingsSchema* p) const { g_settings_schema_unref(p); }
    void operator()(GSettingsSchemaKey* p) const { g_settings_schema_key_unref(p); }
    void operator()(GSettingsSchemaSource* p) const { g_settings_schema_source_unref(p); }
    void operator()(GVariant* p) const { g_variant_unref(p); }
    void operator()(gchar* p) const { g_free(p); }
    void operator()(gchar** p) const { g_strfreev(p); }
};
template <class T>
using GOwned = std::unique_ptr<T, GUnref>;

// Bits private to this file: they are only compared with each other, never handed to GTK or GDK.
enum AcceleratorModifier : uint32_t {
    MOD_CONTROL = 1,
    MOD_SHIFT = 2,
    MOD_ALT = 4,
    MOD_SUPER = 8,
    MOD_META = 16,
    MOD_HYPER = 32,
};

struct Accelerator {
    uint32_t modifiers = 0;
    xkb_keysym_t keysym = XKB_KEY_NoSymbol;  // lower case
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// GTK's accelerator syntax as GNOME stores it: modifiers in angle brackets, any case, with the
// aliases GTK accepts, then one key name.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator out;
    // Each loop takes one bracketed modifier. Example: "<Ctrl><Shift>S" sets MOD_CONTROL|MOD_SHIFT
    // = 3, leaving "S".
    while (!text.empty() && text.front() == '<') {
        const size_t close = text.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        // An unclosed "<" or an unknown name such as "<>" makes the whole text not an accelerator.
        const std::string name = lower(text.substr(1, close - 1));
        if (name == "control" || name == "ctrl" || name == "ctl" || name == "primary")
            out.modifiers |= MOD_CONTROL;
        else if (name == "shift" || name == "shft")
            out.modifiers |= MOD_SHIFT;
        else if (name == "alt" || name == "mod1")
            out.modifiers |= MOD_ALT;
        else if (name == "super" || name == "mod4")
            out.modifiers |= MOD_SUPER;
        else if (name == "meta")
            out.modifiers |= MOD_META;
        else if (name == "hyper")
            out.modifiers |= MOD_HYPER;
        else
            return std::nullopt;
        text.remove_prefix(close + 1);
    }
    // Modifiers with no key ("<Control>") and the empty string are not accelerators, so an empty
    // binding never matches anything.
    if (text.empty()) return std::nullopt;
    const xkb_keysym_t keysym =
        xkb_keysym_from_name(std::string(text).c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    // Continuing the example: "S" is found as XKB_KEY_S and lowered to XKB_KEY_s, so "S" and "s"
    // give the same Accelerator.
    out.keysym = xkb_keysym_to_lower(keysym);
    return out;
}

// mac_keycode_to_keysym returns 0 for a key with no symbol, which equals XKB_KEY_NoSymbol. Command
// maps to Super and Option to Alt; Meta and Hyper are never produced from a chord.
std::optional<Accelerator> accelerator_of(const KeyStroke& chord) {
    const auto keysym = xkb_keysym_t(mac_keycode_to_keysym(chord.keycode));
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    Accelerator out;
    out.keysym = xkb_keysym_to_lower(keysym);
    if (chord.flags & KEY_FLAG_CONTROL) out.modifiers |= MOD_CONTROL;
    if (chord.flags & KEY_FLAG_SHIFT) out.modifiers |= MOD_SHIFT;
    if (chord.flags & KEY_FLAG_OPTION) out.modifiers |= MOD_ALT;
    if (chord.flags & KEY_FLAG_COMMAND) out.modifiers |= MOD_SUPER;
    return out;
}

std::string keysym_name(xkb_keysym_t keysym) {
    char name[64];
    // xkb_keysym_get_name returns -1 on failure, which becomes "".
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return "";
    return name;
}

// This order fixes how modifiers are written in both the accelerator and the readable form.
constexpr std::pair<AcceleratorModifier, const char*> MODIFIER_NAMES[] = {
    {MOD_CONTROL, "Control"}, {MOD_SHIFT, "Shift"}, {MOD_ALT, "Alt"},
    {MOD_SUPER, "Super"},     {MOD_META, "Meta"},   {MOD_HYPER, "Hyper"},
};

std::string text_of(const Accelerator& accelerator) {
    std::string out;
    for (const auto& [modifier, name] : MODIFIER_NAMES)
        if (accelerator.modifiers & modifier) out += std::string(name) + "+";
    std::string key = keysym_name(accelerator.keysym);
    // Only the first letter is raised: "s" becomes "S", and "Return" is unchanged. Example:
    // modifiers 3 with XKB_KEY_s gives "Control+Shift+S".
    if (!key.empty()) key[0] = char(std::toupper(static_cast<unsigned char>(key[0])));
    return out + key;
}

std::string text_of_binding(const std::string& binding) {
    const auto accelerator = parse_accelerator(binding);
    // Text that does not parse is shown as it is stored.
    return accelerator ? text_of(*accelerator) : binding;
}

bool same(const Accelerator& a, const Accelerator& b) {
    return a.modifiers == b.modifiers && a.keysym == b.keysym;
}

std::string quoted(const std::string& text) {
    return "\u201c" + text + "\u201d";
}

ToggleBinding failed(const std::string& why) {
    log_line("[hotkey] GNOME shortcut: " + why);
    return {ToggleBinding::State::failed, why};
}

struct CustomShortcut {
    std::string path, name, command, binding;
};

// The schemas, the settings objects and the custom shortcuts of one call.
class Session {
  public:
    explicit Session(const std::filesystem::path& schema_dir) {
        if (schema_dir.empty()) {
            // The default source is not owned by the caller, so it is referenced before the GOwned
            // takes it. It may be null, and open then reports the missing schema.
            if (GSettingsSchemaSource* source = g_settings_schema_source_get_default())
                source_.reset(g_settings_schema_source_ref(source));
        } else {
            GError* error = nullptr;
            source_.reset(g_settings_schema_source_new_from_directory(schema_dir.c_str(), nullptr,
                                                                      TRUE, &error));
            // A folder that cannot be read leaves source_ null; the error itself is dropped.
            if (error) g_error_free(error);
        }
    }

    // Why GNOME's shortcuts cannot be used here, or "" when they can.
    std::string open() {
        if (!source_) return no_schema(MEDIA_KEYS_SCHEMA);
        GOwned<GSettingsSchema> media(lookup(MEDIA_KEYS_SCHEMA));
        if (!media) return no_schema(MEDIA_KEYS_SCHEMA);
        custom_schema_.reset(lookup(CUSTOM_SCHEMA));
        if (!custom_schema_) return no_schema(CUSTOM_SCHEMA);
        // Created only after both schemas are found; custom_paths, custom and media_keys use these
        // objects.
        media_keys_.reset(g_settings_new_full(media.get(), nullptr, nullptr));
        // Without a settings store GIO keeps values in memory: nothing would reach the desktop.
        GSettingsBackend* backend = nullptr;
        g_object_get(media_keys_.get(), "backend", &backend, nullptr);
        const std::string backend_type = backend ? G_OBJECT_TYPE_NAME(backend) : "";
        // g_object_get hands back a reference to the backend, released here once its type name is
        // copied.
        if (backend) g_object_unref(backend);
        if (backend_type.empty() || backend_type == "GMemorySettingsBackend" ||
            backend_type == "GNullSettingsBackend")
            return "GNOME's settings store (dconf) is not installed, so a shortcut would not be "
                   "kept.";
        return "";
    }

    std::vector<std::string> custom_paths() const {
        GOwned<gchar*> list(g_settings_get_strv(media_keys_.get(), CUSTOM_LIST_KEY));
        std::vector<std::string> out;
        // The string array ends at a null pointer; the whole array is freed by g_strfreev when
        // list goes.
        for (gchar** p = list.get(); *p; ++p) out.emplace_back(*p);
        return out;
    }

    GOwned<GSettings> custom(const std::string& path) const {
        return GOwned<GSettings>(g_settings_new_full(custom_schema_.get(), nullptr, path.c_str()));
    }

    std::vector<CustomShortcut> custom_shortcuts() const {
        std::vector<CustomShortcut> out;
        for (const std::string& path : custom_paths()) {
            // GNOME ignores a path that is not a folder; so do we.
            if (path.empty() || path.front() != '/' || path.back() != '/') continue;
            GOwned<GSettings> settings = custom(path);
            out.push_back({path, get(settings.get(), "name"), get(settings.get(), "command"),
                           get(settings.get(), "binding")});
        }
        return out;
    }

    // The first of GNOME's own shortcuts that uses accelerator, by its summary ("" when none).
    std::string built_in_user(const Accelerator& accelerator) const {
        for (const char* id : BUILT_IN_SCHEMAS) {
            GOwned<GSettingsSchema> schema(lookup(id));
            if (!schema) continue;
            GOwned<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
            GOwned<gchar*> keys(g_settings_schema_list_keys(schema.get()));
            for (gchar** key = keys.get(); *key; ++key) {
                // This key holds folder paths, not accelerators.
                if (std::string_view(*key) == CUSTOM_LIST_KEY) continue;
                GOwned<GVariant> value(g_settings_get_value(settings.get(), *key));
                std::vector<std::string> accelerators;
                // Keys hold either a list of accelerators or a single one. Values of other types
                // contribute nothing.
                if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
                    gsize n = 0;
                    const gchar** strings = g_variant_get_strv(value.get(), &n);
                    for (gsize i = 0; i < n; ++i) accelerators.emplace_back(strings[i]);
                    // g_variant_get_strv allocates only the pointer array; the strings stay with
                    // the variant, so g_free, not g_strfreev.
                    g_free(strings);
                } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
                    accelerators.emplace_back(g_variant_get_string(value.get(), nullptr));
                }
                for (const std::string& text : accelerators) {
                    const auto used = parse_accelerator(text);
                    if (!used || !same(*used, accelerator)) continue;
                    GOwned<GSettingsSchemaKey> schema_key(
                        g_settings_schema_get_key(schema.get(), *key));
                    const gchar* summary = g_settings_schema_key_get_summary(schema_key.get());
                    // The summary names the action to a person; the key name is the fallback when
                    // the schema has none.
                    return summary && *summary ? summary : *key;
                }
            }
        }
        return "";
    }

    GSettings* media_keys() const { return media_keys_.get(); }

    static std::string get(GSettings* settings, const char* key) {
        GOwned<gchar> value(g_settings_get_string(settings, key));
        // An absent value reads as "".
        return value ? value.get() : "";
    }

  private:
    GSettingsSchema* lookup(const char* id) const {
        // TRUE also searches the source's parents, so system schemas are found behind a test
        // folder.
        return g_settings_schema_source_lookup(source_.get(), id, TRUE);
    }
    static std::string no_schema(const char* id) {
        return std::string("GNOME's keyboard shortcut settings are not installed here (no ") +
               "settings schema " + id + ").";
    }

    GOwned<GSettingsSchemaSource> source_;
    GOwned<GSettingsSchema> custom_schema_;
    GOwned<GSettings> media_keys_;
};

// The first free customN folder: GNOME's own settings panel numbers them so.
std::string free_custom_path(const std::vector<std::string>& taken) {
    // Example: with custom0/ and custom2/ taken, n = 1 gives ".../custom1/". The set is finite, so
    // the loop always ends.
    const std::set<std::string> used(taken.begin(), taken.end());
    for (int n = 0;; ++n) {
        std::string path = CUSTOM_PATH_PREFIX + std::to_string(n) + "/";
        if (!used.count(path)) return path;
    }
}

}  // namespace

std::string gnome_accelerator(const KeyStroke& chord) {
    const auto accelerator = accelerator_of(chord);
    if (!accelerator) return "";
    std::string out;
    for (const auto& [modifier, name] : MODIFIER_NAMES)
        if (accelerator->modifiers & modifier) out += "<" + std::string(name) + ">";
    // Example: Control+Shift on the S key gives "<Control><Shift>s"; key names keep xkb's case.
    return out + keysym_name(accelerator->keysym);
}

std::string gnome_chord_text(const KeyStroke& chord) {
    const auto accelerator = accelerator_of(chord);
    return accelerator ? text_of(*accelerator) : "";
}

bool same_gnome_accelerator(const std::string& a, const std::string& b) {
    const auto first = parse_accelerator(a), second = parse_accelerator(b);
    return first && second && same(*first, *second);
}

std::string gnome_toggle_command(const std::filesystem::path& executable) {
    // Example: /opt/my app/quillora becomes '/opt/my app/quillora' --toggle, one shell word
    // despite the space.
    GOwned<gchar> quoted_path(g_shell_quote(executable.c_str()));
    return std::string(quoted_path.get()) + " --toggle";
}

bool is_toggle_command(const std::string& command) {
    gint argc = 0;
    gchar** argv = nullptr;
    // A command that does not split, such as one with an unbalanced quote, is not a toggle
    // command. argv is then not set, so nothing is owned.
    if (!g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) return false;
    GOwned<gchar*> owned(argv);
    // Exactly two words, and only the file name is compared: any folder's quillora counts, so
    // another installation's shortcut is found as ours.
    return argc == 2 && std::string_view(argv[1]) == "--toggle" &&
           std::filesystem::path(argv[0]).filename() == "quillora";
}

GnomeKeybindings::GnomeKeybindings(std::string command, std::filesystem::path schema_dir)
    : command_(std::move(command)), schema_dir_(std::move(schema_dir)) {}

ToggleBinding GnomeKeybindings::find() {
    Session session(schema_dir_);
    if (std::string why = session.open(); !why.empty()) return failed(why);
    // A toggle shortcut whose binding does not parse, an empty one among them, is passed over as
    // not bound.
    for (const CustomShortcut& shortcut : session.custom_shortcuts())
        if (is_toggle_command(shortcut.command) && parse_accelerator(shortcut.binding))
            return {ToggleBinding::State::bound,
                    text_of_binding(shortcut.binding) +
                        " starts and stops dictation (GNOME keyboard shortcut " +
                        quoted(shortcut.name) + ")."};
    return {ToggleBinding::State::not_bound,
            "No GNOME keyboard shortcut starts and stops dictation yet."};
}

ToggleBinding GnomeKeybindings::bind(const KeyStroke& chord) {
    const auto accelerator = accelerator_of(chord);
    if (!accelerator)
        return failed(
            "This hotkey's key has no name in GNOME's keyboard shortcuts: choose "
            "another hotkey.");
    const std::string binding = gnome_accelerator(chord);
    const std::string chord_text = gnome_chord_text(chord);
    Session session(schema_dir_);
    if (std::string why = session.open(); !why.empty()) return failed(why);

    // Kept in a local for the whole call, because ours points into it.
    const std::vector<CustomShortcut> shortcuts = session.custom_shortcuts();
    const CustomShortcut* ours = nullptr;
    for (const CustomShortcut& shortcut : shortcuts) {
        // Only the first toggle shortcut is ours and escapes the taken check. A later toggle
        // shortcut with the same chord reports chord_taken.
        if (!ours && is_toggle_command(shortcut.command)) {
            ours = &shortcut;
            continue;
        }
        const auto used = parse_accelerator(shortcut.binding);
        if (used && same(*used, *accelerator)) {
            log_line("[hotkey] GNOME shortcut: " + chord_text + " is taken by " + shortcut.path);
            return {ToggleBinding::State::chord_taken,
                    chord_text + " is already used by the GNOME keyboard shortcut " +
                        quoted(shortcut.name) + " (" + shortcut.command +
                        "). Nothing was changed: choose another hotkey, or change that "
                        "shortcut in GNOME's keyboard settings."};
        }
    }
    // Built-in shortcuts are checked only after every custom one, so a custom conflict is the one
    // reported.
    if (const std::string user = session.built_in_user(*accelerator); !user.empty()) {
        log_line("[hotkey] GNOME shortcut: " + chord_text + " is taken by GNOME's " + user);
        return {ToggleBinding::State::chord_taken,
                chord_text + " is already used by GNOME's own shortcut " + quoted(user) +
                    ". Nothing was changed: choose another hotkey."};
    }
    const std::string done = chord_text + " now starts and stops dictation (GNOME keyboard " +
                             "shortcut " + quoted(ours ? ours->name : GNOME_TOGGLE_BINDING_NAME) +
                             ").";
    // Compared in parsed form, so a stored "<Primary>s" matches "<Control>s" and nothing is
    // rewritten.
    if (ours && ours->command == command_ && same_gnome_accelerator(ours->binding, binding))
        return {ToggleBinding::State::bound, done};

    std::vector<std::string> paths = session.custom_paths();
    // Our existing folder is reused; otherwise the first free number is taken from the list as it
    // stands now.
    const std::string path = ours ? ours->path : free_custom_path(paths);
    // Writability is checked before any write, so a locked list leaves nothing half written.
    if (!g_settings_is_writable(session.media_keys(), CUSTOM_LIST_KEY))
        return failed("GNOME's keyboard shortcuts are locked on this computer.");
    {
        // The shortcut is complete before the list names it, so the settings daemon never
        // sees half of it.
        GOwned<GSettings> settings = session.custom(path);
        // A reused shortcut keeps the name it has, which the done message quoted above.
        if (!ours) g_settings_set_string(settings.get(), "name", GNOME_TOGGLE_BINDING_NAME);
        g_settings_set_string(settings.get(), "command", command_.c_str());
        g_settings_set_string(settings.get(), "binding", binding.c_str());
    }
    // The list is rewritten only when a folder is added; rebinding ours leaves it as it is.
    if (!ours) {
        paths.push_back(path);
        std::vector<const gchar*> list;
        for (const std::string& p : paths) list.push_back(p.c_str());
        list.push_back(nullptr);
        // The pointers refer into paths, which lives past this call; the final null ends the array
        // as g_settings_set_strv requires.
        g_settings_set_strv(session.media_keys(), CUSTOM_LIST_KEY, list.data());
    }
    // Writes go to the store asynchronously; one it refused is gone again after the sync.
    g_settings_sync();
    // New settings objects read the store back after the sync, instead of the objects that made
    // the writes.
    Session check(schema_dir_);
    check.open();
    const std::vector<std::string> now = check.custom_paths();
    GOwned<GSettings> written = check.custom(path);
    // Success needs all three: the folder is listed, and both the binding and the command read
    // back exactly as written.
    if (std::find(now.begin(), now.end(), path) == now.end() ||
        Session::get(written.get(), "binding") != binding ||
        Session::get(written.get(), "command") != command_)
        return failed("GNOME's settings store did not keep the shortcut (is dconf running?).");
    log_line("[hotkey] GNOME shortcut: " + binding + " runs " + command_ + " (" + path + ")");
    return {ToggleBinding::State::bound, done};
}

}  // namespace quillora
