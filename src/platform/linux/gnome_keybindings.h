#pragma once
// GNOME's custom keyboard shortcuts: the keys gnome-settings-daemon runs commands for, kept in
// GSettings (the media-keys plugin's `custom-keybindings` list of paths, each a relocatable
// `custom-keybinding` with a name, a command and a binding). Where no shortcut portal exists,
// this is how a key of the desktop comes to run the toggle command, added only when the user
// asks and never over a shortcut that already uses the chord.
//
// Read and written through GIO's GSettings, so the desktop's own backend (dconf) stores them and
// the settings daemon sees them at once. Any thread, one call at a time.
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace quillora {

inline constexpr const char* GNOME_TOGGLE_BINDING_NAME = "Quillora: start or stop dictation";

// The chord in GNOME's accelerator form ("<Control><Shift>s"); "" for a key GNOME cannot name.
std::string gnome_accelerator(const KeyStroke& chord);
// The chord as a person reads it ("Control+Shift+S"); "" like gnome_accelerator.
std::string gnome_chord_text(const KeyStroke& chord);
// Whether two accelerators name the same chord ("<Ctrl><Shift>S" and "<Shift><Primary>s" do);
// false when either is not an accelerator.
bool same_gnome_accelerator(const std::string& a, const std::string& b);
// The command GNOME runs for the toggle: the executable quoted as a shell word (GNOME splits the
// command by shell rules), then "--toggle".
std::string gnome_toggle_command(const std::filesystem::path& executable);
// Whether a shortcut's command is some installation's toggle command ("quillora --toggle", with
// or without a folder).
bool is_toggle_command(const std::string& command);

class GnomeKeybindings {
  public:
    // command: what our shortcut runs (gnome_toggle_command). schema_dir: a folder of compiled
    // schemas to read instead of the system's (tests); empty for the system's.
    explicit GnomeKeybindings(std::string command, std::filesystem::path schema_dir = {});

    // bound (naming the chord) when a custom shortcut runs a toggle command, else not_bound;
    // failed when GNOME's shortcut settings cannot be read here.
    ToggleBinding find();
    // Binds chord to our command: our own shortcut gets the chord when there is one, else a new
    // custom shortcut is added. chord_taken, changing nothing, when another custom shortcut or
    // one of GNOME's own already uses the chord.
    ToggleBinding bind(const KeyStroke& chord);

  private:
    std::string command_;
    std::filesystem::path schema_dir_;
};

}  // namespace quillora
