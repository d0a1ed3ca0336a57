#pragma once
// Texts a user sees that name the operating system ("System Settings", "the Finder", "this Mac")
// are worded per platform, and every such wording is kept in one table (platform_texts.cpp).
// Code looks a text up by its macOS wording and gets this platform's wording, or the text itself
// where the two agree. Placeholders such as {disp} pass through for the caller to fill.
#include <string>
#include <string_view>

namespace quillora {

// In a Wayland session (on from start-up's choice of backend) a Wayland row replaces the Linux
// one where both have a row.
std::string platform_text(std::string_view mac_text);
void use_wayland_texts(bool on);

// Texts only a Wayland session has, by key: "trigger:<desktop>" (how to bind the toggle command
// on sway, Hyprland, GNOME, KDE or any "other" desktop), "delivery:pasted",
// "delivery:clipboard-only", "delivery:no-clipboard", "delivery-status:pasted",
// "delivery-status:clipboard". Throws
// std::out_of_range for a key without a row (a programming error).
std::string wayland_text(std::string_view key);

}  // namespace quillora
