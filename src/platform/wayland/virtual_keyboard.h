#pragma once
// Key presses through the virtual-keyboard protocol (zwp_virtual_keyboard_manager_v1): a
// keyboard of our own on the seat, with a US keymap made by libxkbcommon, whose keys go to
// whichever window has the focus, as a physical keyboard's would. Its modifier state is its
// own, so modifiers the user still holds on the real keyboard never join the chord.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/wayland/wayland_connection.h"

struct zwp_virtual_keyboard_v1;

namespace quillora::wayland {

// A chord as key events: the modifier keys held (evdev codes, pressed in order, released in
// reverse) and the key pressed and released while they are held.
struct ChordKeys {
    std::vector<uint32_t> modifiers;
    uint32_t key = 0;
};
ChordKeys chord_keys(PasteChord chord);

// The keymap the virtual keyboard sends (a complete XKB text keymap, US layout, evdev codes).
// Throws std::runtime_error when libxkbcommon cannot make it (no xkb-data).
std::string us_keymap_text();

class VirtualKeyboard {
  public:
    // A virtual keyboard on the connection's seat, or nothing when the compositor offers no
    // manager (or has no seat). On the event thread.
    static std::unique_ptr<VirtualKeyboard> create(WaylandConnection& connection);
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // Presses chord through connection, sleeping key_delay_sec after each key event on the
    // calling thread (never on the event thread, which keeps serving the clipboard the paste
    // reads). Waits until the compositor has the events. Any thread but the event thread.
    void send_chord(WaylandConnection& connection, PasteChord chord, double key_delay_sec);

  private:
    VirtualKeyboard(zwp_virtual_keyboard_v1* keyboard, uint32_t control_mask, uint32_t shift_mask);
    uint32_t mask_of(uint32_t modifier_key) const;

    zwp_virtual_keyboard_v1* keyboard_;
    uint32_t control_mask_, shift_mask_;
};

}  // namespace quillora::wayland
