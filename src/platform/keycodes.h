#pragma once
// macOS virtual key codes are the stored format of hotkeys on every platform. They name physical
// key positions, not symbols, so the X11 backend and the hotkey capture translate them to and
// from X key codes through one fixed table of positions (the kernel's evdev codes, which X key
// codes are offset from): a hotkey stays on the same key whatever keyboard layout is active.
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

// X servers with the evdev or libinput driver number keys as the kernel does, plus 8.
inline constexpr unsigned X_KEYCODE_EVDEV_OFFSET = 8;

// The macOS key code of the key at an X key code's position, or -1 when that key has none
// (modifier keys among them: they never form a hotkey by themselves).
int x_keycode_to_mac_keycode(unsigned x_keycode);
// The X key code of the key at a macOS key code's position, or 0 when there is none.
unsigned mac_keycode_to_x_keycode(int mac_keycode);

// The key's symbol on a US layout (0 -> XK_a), or 0 when the key has none here; for naming keys.
unsigned long mac_keycode_to_keysym(int mac_keycode);
// The macOS key code of the key carrying an X keysym on a US layout, or -1. Letters of either
// case and the shifted symbols ("<" is on the comma key) map to their key.
int keysym_to_mac_keycode(unsigned long keysym);

}  // namespace quillora
