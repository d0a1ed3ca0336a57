#pragma once
// Makes a transcript land where the user was typing: the text goes on the clipboard first (so a
// paste by hand still works if the synthetic keys go astray), the window that was in front when
// the recording began comes back, and after a short settle the paste chord is injected.
//
// Threads: everything but capture_frontmost runs on background threads (a dictation's
// transcription thread, crash recovery); the sleeps never block the main thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quillora {

class ClipboardRestore;

inline constexpr int KEYCODE_V = 9;
// Pause between bringing the target forward and the chord (reactivate_settle_sec's default).
inline constexpr double REACTIVATE_SETTLE_SEC = 0.08;
// Pause after each synthetic key event.
inline constexpr double KEY_DELAY_SEC = 0.01;

// Which chord pastes into which application, by window class (X11) or app_id (Wayland, as the
// compositor names the focused window). Applications not listed take Control+V; matching ignores
// case and looks at both the class and the instance name.
struct PasteChordRule {
    std::string_view window_class;
    PasteChord chord;
};
// Terminals keep Control+V for the line discipline; VTE, Konsole and their kin paste the
// clipboard on Control+Shift+V, while the xterm family pastes only PRIMARY, on Shift+Insert.
inline constexpr PasteChordRule PASTE_CHORD_RULES[] = {
    {"xterm", PasteChord::shift_insert},
    {"uxterm", PasteChord::shift_insert},
    {"urxvt", PasteChord::shift_insert},
    {"rxvt", PasteChord::shift_insert},
    {"urxvt-unicode", PasteChord::shift_insert},
    {"st", PasteChord::shift_insert},
    {"st-256color", PasteChord::shift_insert},
    {"gnome-terminal", PasteChord::control_shift_v},
    {"gnome-terminal-server", PasteChord::control_shift_v},
    {"konsole", PasteChord::control_shift_v},
    {"xfce4-terminal", PasteChord::control_shift_v},
    {"mate-terminal", PasteChord::control_shift_v},
    {"lxterminal", PasteChord::control_shift_v},
    {"qterminal", PasteChord::control_shift_v},
    {"tilix", PasteChord::control_shift_v},
    {"terminator", PasteChord::control_shift_v},
    {"alacritty", PasteChord::control_shift_v},
    {"kitty", PasteChord::control_shift_v},
    {"org.wezfurlong.wezterm", PasteChord::control_shift_v},
    {"terminology", PasteChord::control_shift_v},
    {"sakura", PasteChord::control_shift_v},
    {"guake", PasteChord::control_shift_v},
    {"tilda", PasteChord::control_shift_v},
    {"termite", PasteChord::control_shift_v},
    {"kgx", PasteChord::control_shift_v},
    // Native Wayland terminals, by app_id.
    {"foot", PasteChord::control_shift_v},
    {"footclient", PasteChord::control_shift_v},
    {"org.gnome.Terminal", PasteChord::control_shift_v},
    {"org.gnome.Console", PasteChord::control_shift_v},
    {"org.kde.konsole", PasteChord::control_shift_v},
    {"com.mitchellh.ghostty", PasteChord::control_shift_v},
};
inline constexpr PasteChord DEFAULT_PASTE_CHORD = PasteChord::control_v;

// The chord for an application (a missing target gets the default).
PasteChord paste_chord_for(const std::optional<TargetApp>& target);

// The application that owns the keyboard now, or nothing (dictation start, main thread).
std::optional<TargetApp> capture_frontmost();
// Brings target to the front. False when given nothing or when the request failed (logged).
bool reactivate(const std::optional<TargetApp>& target);
// Replaces the clipboard with text; with also_primary the PRIMARY selection too. The text is
// on the clipboard when this returns. Failures reach the caller.
void copy_to_pasteboard(const std::string& text, bool also_primary = false);
// Injects chord into whatever has the focus, with KEY_DELAY_SEC after each key event; modifiers
// the user holds never join it. Failures reach the caller.
void synth_paste(PasteChord chord = DEFAULT_PASTE_CHORD);
// What became of a transcript given to paste_text.
enum class PasteOutcome {
    nothing,      // an empty text: the clipboard is untouched
    pasted,       // on the clipboard, and the chord was sent
    copied_only,  // on the clipboard, but no chord could be sent: the user was told
};

// The notification when the text is on the clipboard but no chord could be sent, naming the
// chord that fits the focused window: "Copied — press Control+V to paste".
std::string copied_message(PasteChord chord);

// The whole flow: clipboard, target forward, settle, chord. Nothing happens for an empty text.
// The chord suits the window that has the focus when it is sent (the target, unless it has
// closed meanwhile). With reactivate_first false the target is ignored. When the chord cannot
// be sent (no way to send keys here), the text stays on the clipboard and a notification says
// which chord pastes it; a clipboard failure reaches the caller. With restore, what the
// clipboard held before is given back once the window the chord went to has read the
// transcript (see ClipboardRestore); never when no chord could be sent.
PasteOutcome paste_text(const std::string& text,
                        const std::optional<TargetApp>& target = std::nullopt,
                        bool reactivate_first = true,
                        double reactivate_settle_sec = REACTIVATE_SETTLE_SEC,
                        ClipboardRestore* restore = nullptr);

}  // namespace quillora
