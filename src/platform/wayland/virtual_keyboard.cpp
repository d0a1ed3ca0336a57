/*
 * Builds a US XKB keymap with libxkbcommon, hands it to the compositor as a memory file, and types
 * paste chords through a zwp_virtual_keyboard_v1 made on the connection's seat. create runs on the
 * event thread: it compiles the keymap, binds the manager, sends the keymap, then round-trips so
 * that a refusal shows up at once. send_chord runs on a caller's thread and posts each key event
 * to the event thread through connection.call, sleeping between events on its own thread. The
 * Control and Shift masks found while compiling the keymap stay in the object and give the
 * modifier state sent after each key.
 */
#include "platform/wayland/virtual_keyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace quillora::wayland {
namespace {

// Times of key events: milliseconds on one clock of our own, as the protocol asks.
uint32_t now_ms() {
    using namespace std::chrono;
    // steady_clock's epoch is arbitrary but fixed, so only differences between these times mean
    // anything; the cast keeps the low 32 bits of the millisecond count.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// What compiling the keymap yields: the text sent to the compositor, and the bits that Control and
// Shift take in that same keymap's modifier mask.
struct KeymapParts {
    std::string text;
    uint32_t control_mask = 0, shift_mask = 0;
};

// Compiles evdev/pc105/us with environment names ignored, so XKB_DEFAULT_* variables cannot change
// the layout; each failure frees what was already made before it throws std::runtime_error.
KeymapParts make_us_keymap() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) throw std::runtime_error("libxkbcommon could not start");
    xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        throw std::runtime_error("no US keymap could be compiled (is xkb-data installed?)");
    }
    KeymapParts parts;
    // libxkbcommon hands back a malloc'd string, freed once copied; a null result leaves the text
    // empty, which the check at the end turns into an error.
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    parts.text = text ? text : "";
    std::free(text);
    // A mask bit is 1 shifted by the modifier's index in this keymap, so the modifier events match
    // the keymap the compositor was given.
    parts.control_mask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    parts.shift_mask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    if (parts.text.empty()) throw std::runtime_error("the US keymap could not be written out");
    return parts;
}

// The keymap travels as a file the compositor maps: a sealed-off memory file with the text
// and its terminating zero.
int keymap_file(const std::string& text) {
    int fd = memfd_create("quillora-keymap", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot make a memory file for the keymap");
    // The size counts the terminating zero, and create passes the same size with the keymap
    // request.
    const size_t size = text.size() + 1;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes from done until all size bytes
    // are in; a zero or failing write closes the descriptor before throwing.
    while (done < size) {
        ssize_t n = ::write(fd, text.c_str() + done, size - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write the keymap");
        }
        done += size_t(n);
    }
    return fd;
}

}  // namespace

// For example control_shift_v gives modifiers {LEFTCTRL, LEFTSHIFT} and key V, which send_chord
// turns into Ctrl, Shift and V down, then V, Shift and Ctrl up.
ChordKeys chord_keys(PasteChord chord) {
    switch (chord) {
        case PasteChord::control_shift_v:
            return {{KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V};
        case PasteChord::shift_insert:
            return {{KEY_LEFTSHIFT}, KEY_INSERT};
        case PasteChord::control_v:
        case PasteChord::command_v:  // no Command key here: the ordinary paste
            break;
    }
    // control_v and command_v both end here, as does any value the switch does not name.
    return {{KEY_LEFTCTRL}, KEY_V};
}

std::string us_keymap_text() {
    return make_us_keymap().text;
}

// Returns null before compiling anything when the seat or the manager is missing; a keymap failure
// throws instead. roundtrip throws when the compositor has closed the connection, so a refusal
// leaves create as an exception, not as null.
std::unique_ptr<VirtualKeyboard> VirtualKeyboard::create(WaylandConnection& connection) {
    if (!connection.seat() || !connection.global("zwp_virtual_keyboard_manager_v1")) return nullptr;
    KeymapParts keymap = make_us_keymap();
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(connection.bind(
        "zwp_virtual_keyboard_manager_v1", &zwp_virtual_keyboard_manager_v1_interface, 1));
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection.seat());
    const int fd = keymap_file(keymap.text);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   uint32_t(keymap.text.size() + 1));
    ::close(fd);
    // A compositor that refuses untrusted clients answers with a protocol error here.
    connection.roundtrip();
    return std::unique_ptr<VirtualKeyboard>(
        new VirtualKeyboard(keyboard, keymap.control_mask, keymap.shift_mask));
}

VirtualKeyboard::VirtualKeyboard(zwp_virtual_keyboard_v1* keyboard, uint32_t control_mask,
                                 uint32_t shift_mask)
    : keyboard_(keyboard), control_mask_(control_mask), shift_mask_(shift_mask) {}

VirtualKeyboard::~VirtualKeyboard() = default;  // freed with the connection

// Any code other than KEY_LEFTSHIFT takes the Control mask; chord_keys produces only LEFTCTRL and
// LEFTSHIFT as modifiers.
uint32_t VirtualKeyboard::mask_of(uint32_t modifier_key) const {
    return modifier_key == KEY_LEFTSHIFT ? shift_mask_ : control_mask_;
}

void VirtualKeyboard::send_chord(WaylandConnection& connection, PasteChord chord,
                                 double key_delay_sec) {
    const ChordKeys keys = chord_keys(chord);
    auto pause = [key_delay_sec] {
        if (key_delay_sec > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(key_delay_sec));
    };
    // Each event: the key, then the modifier state it leaves, as a keyboard reports both.
    auto key_event = [&](uint32_t key, bool pressed, uint32_t mods) {
        // Each event is a call of its own, so the caller waits for every event to be sent before
        // its pause, and the sleep never blocks the event thread.
        connection.call([this, key, pressed, mods] {
            zwp_virtual_keyboard_v1_key(
                keyboard_, now_ms(), key,
                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
            // mods goes as the depressed mask; latched, locked and group are always zero.
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
        });
        pause();
    };
    // For control_shift_v: Ctrl down with mods Ctrl, Shift down with Ctrl|Shift, V down and up
    // with Ctrl|Shift, Shift up leaving Ctrl, Ctrl up leaving 0.
    uint32_t mods = 0;
    for (uint32_t modifier : keys.modifiers) {
        mods |= mask_of(modifier);
        key_event(modifier, true, mods);
    }
    key_event(keys.key, true, mods);
    key_event(keys.key, false, mods);
    for (auto it = keys.modifiers.rbegin(); it != keys.modifiers.rend(); ++it) {
        mods &= ~mask_of(*it);
        key_event(*it, false, mods);
    }
    // Back from the compositor: the keys have reached it (and a refusal has shown up).
    connection.call([&connection] { connection.roundtrip(); });
    // alive reads dead_, which the event thread sets once its loop has ended on a failure.
    if (!connection.alive())
        throw std::runtime_error("the compositor refused the virtual keyboard's keys");
}

}  // namespace quillora::wayland
