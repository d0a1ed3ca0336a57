#pragma once
// macOS virtual key codes are the stored format of hotkeys on every platform; the X11 backend
// and the hotkey capture translate to and from X keysyms here.
#include <cstdint>
#include <string>

namespace quillora {

// Modifier flags with AppKit's values (NSEventModifierFlag...), as stored and as the key
// monitor reports them. core/app.h names the same values for the hotkey matcher.
inline constexpr uint32_t KEY_FLAG_SHIFT = 0x20000;
inline constexpr uint32_t KEY_FLAG_CONTROL = 0x40000;
inline constexpr uint32_t KEY_FLAG_OPTION = 0x80000;
inline constexpr uint32_t KEY_FLAG_COMMAND = 0x100000;

inline constexpr int MAC_KEYCODE_V = 9;

// The X keysym of a macOS key code (the unshifted symbol: 0 -> XK_a), or 0 when the key has none
// here.
unsigned long mac_keycode_to_keysym(int mac_keycode);
// The macOS key code of an X keysym, or -1. Letters of either case and the shifted symbols of a
// US layout ("<" is on the comma key) map to their key.
int keysym_to_mac_keycode(unsigned long keysym);

}  // namespace quillora
