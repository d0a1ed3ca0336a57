#include "platform/platform_texts.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace quillora {
namespace {

// The macOS wording on the left, this platform's (Linux) on the right. A macOS backend would
// keep the left column as it is. {reason} stands for the platform's own account of what is
// missing and what to do (Platform::accessibility_readiness, microphone_readiness).
// A plain array, so rows are added without counting them.
constexpr std::pair<std::string_view, std::string_view> LINUX_TEXTS[] = {
    // Start-up alerts: there are no privacy permissions to grant on X11, so they say what is
    // missing and what to do instead, and offer only a settings button that opens something.
    {"Open System Settings", "Open Sound Settings"},
    {"Quillora needs Accessibility permission", "Quillora cannot watch the hotkey or paste here"},
    {"The global hotkey ({disp}) and Esc-to-stop require Accessibility.",
     "The global hotkey ({disp}), Esc-to-stop and the paste need an X11 session whose X server "
     "offers XTest and XInput2."},
    {"Click \"Open System Settings\", enable Quillora in the list (use + if it isn't there yet), "
     "then QUIT this app from the menu bar and relaunch it.",
     "{reason}"},
    {"Quillora needs Microphone permission", "Quillora cannot find a microphone"},
    // Without an input device a recording does not start at all (it is not silently empty).
    {"Recording will silently capture nothing without it.",
     "Without one, the hotkey cannot record anything."},
    {"Open System Settings → Privacy & Security → Microphone and enable Quillora, then quit and "
     "relaunch this app.",
     "{reason}"},
    // The onboarding window.
    {"Quillora needs three permissions", "Quillora needs a microphone and an X11 session"},
    {"Recording, the global hotkey, and pasting into other apps all rely on macOS Privacy "
     "permissions. Grant the ones below, then click Re-check and Finish.",
     "Recording needs a microphone; the global hotkey and pasting into other apps need an X11 "
     "session. Fix what is marked below, then click Re-check and Finish."},
    {"Accessibility (Input Monitoring)", "Keyboard access (X11)"},
    // The About tab's permission line.
    {"Accessibility / Input Monitoring", "Keyboard access (X11)"},
    {"Prompted on first paste", "Not needed on this system"},
    // A microphone is not refused on Linux but missing.
    {"Denied", "Not available"},
    // The model catalog's reasons for its recommendations: {arch} and {cores} are the
    // processor's architecture as the system names it and its number of cores.
    {"Lightweight default — instant on any Mac.", "Lightweight default — instant on any computer."},
    {"Recommended for Intel Mac.", "Recommended for this {cores}-core {arch} processor."},
    // The settings tabs: Personalization, History, Transcription.
    {"Why this tab exists — and what stays on this Mac",
     "Why this tab exists — and what stays on this computer"},
    {"Everything here stays on this Mac — nothing is uploaded.",
     "Everything here stays on this computer — nothing is uploaded."},
    {"Stored only on this Mac — nothing is uploaded.",
     "Stored only on this computer — nothing is uploaded."},
    {"Downloading {label} ({size_mb} MB) first — one time only, then it stays on this Mac…",
     "Downloading {label} ({size_mb} MB) first — one time only, then it stays on this computer…"},
    // The General tab: the state shows in the tray icon here.
    {"Show menu-bar state animations", "Show tray icon state animations"},
    // The History tab's recordings button.
    {"Shows the recordings folder in the Finder.",
     "Shows the recordings folder in the file manager."},
};

// A Wayland session: no program may watch the keyboard, so a key of the desktop runs
// "quillora --toggle"; transcripts are pasted by a virtual keyboard where the compositor offers
// one, and left on the clipboard otherwise. Rows here replace the Linux rows above.
constexpr std::pair<std::string_view, std::string_view> WAYLAND_TEXTS[] = {
    {"Quillora needs Accessibility permission", "Quillora cannot paste into other windows here"},
    {"The global hotkey ({disp}) and Esc-to-stop require Accessibility.",
     "In a Wayland session a key of your desktop starts and stops a dictation by running "
     "\"quillora --toggle\", and the transcript is typed into your window only where the "
     "desktop offers a virtual keyboard."},
    {"Quillora needs three permissions", "Quillora needs a microphone and a key to start it"},
    {"Recording, the global hotkey, and pasting into other apps all rely on macOS Privacy "
     "permissions. Grant the ones below, then click Re-check and Finish.",
     "Recording needs a microphone. Wayland lets no program watch the keyboard, so bind a key of "
     "your desktop to the command below; transcripts are pasted where the desktop lets a program "
     "type, and left on the clipboard otherwise. Then click Re-check and Finish."},
    {"Accessibility (Input Monitoring)", "Typing into other apps"},
    {"For receiving the global recording hotkey. Required.",
     "For typing transcripts into the window you are working in. Without it they wait on the "
     "clipboard."},
    {"Automation", "Global shortcut"},
    {"For re-focusing the app you were typing in before paste.",
     "Wayland lets no program watch the keyboard: a key of your desktop runs the command."},
    {"Accessibility / Input Monitoring", "Pasting (Wayland)"},
};

constexpr std::pair<std::string_view, std::string_view> WAYLAND_ONLY_TEXTS[] = {
    {"trigger:sway",
     "Add this line to your sway configuration (~/.config/sway/config), then reload sway "
     "(Super+Shift+C):"},
    {"trigger:Hyprland",
     "Add this line to your Hyprland configuration (~/.config/hypr/hyprland.conf); Hyprland "
     "reloads it by itself:"},
    {"trigger:GNOME",
     "Open Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts, add a "
     "shortcut with this command and set it to Control+Shift+S:"},
    {"trigger:KDE",
     "Open System Settings → Keyboard → Shortcuts → Add New → Command or Script, enter this "
     "command and set it to Control+Shift+S:"},
    {"trigger:other",
     "Bind this command to Control+Shift+S in your desktop's keyboard shortcut settings:"},
    {"delivery-status:pasted", "Allowed"},
    {"delivery-status:clipboard", "Clipboard only"},
    {"delivery-status:not-allowed", "Not allowed"},
    {"delivery-status:not-asked", "Not asked yet"},
    {"delivery-status:asking", "Waiting for your answer in the desktop's dialog"},
    {"shortcut-status:desktop", "Bound through the desktop"},
    {"intro:desktop-shortcut",
     "Recording needs a microphone. Your desktop starts and stops a dictation with the shortcut "
     "below; transcripts are pasted where the desktop lets a program type, and left on the "
     "clipboard otherwise. Then click Re-check and Finish."},
    {"shortcut-about:desktop",
     "Your desktop runs this shortcut for Quillora; change it in Settings, General."},
    {"shortcut-status:command", "Bound to the toggle command"},
    {"shortcut-status:none", "Not set up"},
    {"shortcut-status:asking", "Asking the desktop"},
    {"delivery:pasted",
     "Transcripts are typed into your window through the desktop's virtual "
     "keyboard."},
    {"delivery:clipboard-only",
     "This desktop lets no program type into other windows (it offers no virtual keyboard), so "
     "transcripts are left on the clipboard: press Control+V to paste them. Desktops of the "
     "wlroots family, such as sway and Hyprland, offer one."},
    {"delivery:ask",
     "Your desktop asks you once before Quillora may type transcripts into other apps: press "
     "\"Allow typing into other apps\". Until then they are left on the clipboard."},
    {"delivery:declined",
     "Transcripts are left on the clipboard: press Control+V to paste them, or press \"Allow "
     "typing into other apps\" to be asked again."},
    {"delivery:no-clipboard",
     "This desktop lets no program type into other windows or set the clipboard while another "
     "window has the focus, so transcripts are kept in History (Settings → History), from where "
     "you can copy them."},
};

std::atomic<bool> g_wayland{false};

}  // namespace

std::string platform_text(std::string_view mac_text) {
    if (g_wayland)
        for (const auto& [mac, wayland] : WAYLAND_TEXTS)
            if (mac == mac_text) return std::string(wayland);
    for (const auto& [mac, linux_text] : LINUX_TEXTS)
        if (mac == mac_text) return std::string(linux_text);
    return std::string(mac_text);
}

void use_wayland_texts(bool on) {
    g_wayland = on;
}

std::string wayland_text(std::string_view key) {
    for (const auto& [name, text] : WAYLAND_ONLY_TEXTS)
        if (name == key) return std::string(text);
    throw std::out_of_range("no Wayland text " + std::string(key));
}

}  // namespace quillora
