#pragma once
// Process entry: one executable, its roles chosen by the first argument, plus the constants
// the application core shares.
#include <cstdint>

#include "core/version.h"
#include "platform/keycodes.h"

namespace quillora {

// Key codes are macOS virtual key codes on every platform: they are the stored format.
inline constexpr int KEYCODE_S = 1;
inline constexpr int KEYCODE_ESC = 53;
inline constexpr int KEYCODE_COMMA = 43;

// Modifier flags with AppKit's values, as the key monitor reports them.
inline constexpr uint32_t FLAG_SHIFT = KEY_FLAG_SHIFT;
inline constexpr uint32_t FLAG_CONTROL = KEY_FLAG_CONTROL;
inline constexpr uint32_t FLAG_OPTION = KEY_FLAG_OPTION;
inline constexpr uint32_t FLAG_COMMAND = KEY_FLAG_COMMAND;
// The only bits that take part in shortcut matching (Caps Lock, Fn and device bits are cleared).
inline constexpr uint32_t MODIFIER_MASK = FLAG_CONTROL | FLAG_SHIFT | FLAG_COMMAND | FLAG_OPTION;
inline constexpr uint32_t SETTINGS_FLAGS = FLAG_CONTROL | FLAG_SHIFT;
inline constexpr uint32_t HOTKEY_FLAGS_DEFAULT = FLAG_CONTROL | FLAG_SHIFT;

inline constexpr double SILENCE_RMS_THRESHOLD = 0.005;

// Maps a modifier name of config.json ("control", "shift", "option", "command") to its flag;
// 0 for any other name.
uint32_t modifier_flag_for_name(const char* name);

// The command-line dispatch; returns the process's exit status.
int app_main(int argc, char** argv);

}  // namespace quillora
