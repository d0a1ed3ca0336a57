#include "platform/platform_texts.h"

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

}  // namespace

std::string platform_text(std::string_view mac_text) {
    for (const auto& [mac, linux_text] : LINUX_TEXTS)
        if (mac == mac_text) return std::string(linux_text);
    return std::string(mac_text);
}

}  // namespace quillora
