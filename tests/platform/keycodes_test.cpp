#include "platform/keycodes.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "core/app.h"

using namespace quillora;

static_assert(KEY_FLAG_SHIFT == FLAG_SHIFT && KEY_FLAG_CONTROL == FLAG_CONTROL &&
              KEY_FLAG_OPTION == FLAG_OPTION && KEY_FLAG_COMMAND == FLAG_COMMAND);

TEST(Keycodes, MacKeyCodesAndKeysymsMapBothWays) {
    struct Case {
        int mac;
        unsigned long sym;
    };
    // One or two of each kind: letters, digits, punctuation, function keys, arrows, space,
    // return, tab, escape, and the keys the app itself uses (S, V, comma, Esc).
    const Case cases[] = {
        {0, XK_a},
        {1, XK_s},
        {9, XK_v},
        {6, XK_z},
        {29, XK_0},
        {18, XK_1},
        {25, XK_9},
        {43, XK_comma},
        {47, XK_period},
        {44, XK_slash},
        {41, XK_semicolon},
        {39, XK_apostrophe},
        {33, XK_bracketleft},
        {50, XK_grave},
        {27, XK_minus},
        {122, XK_F1},
        {111, XK_F12},
        {90, XK_F20},
        {123, XK_Left},
        {126, XK_Up},
        {49, XK_space},
        {36, XK_Return},
        {48, XK_Tab},
        {53, XK_Escape},
        {51, XK_BackSpace},
        {117, XK_Delete},
        {76, XK_KP_Enter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(mac_keycode_to_keysym(c.mac), c.sym);
        EXPECT_EQ(keysym_to_mac_keycode(c.sym), c.mac);
    }
}

TEST(Keycodes, ShiftedAndUnknownSymbols) {
    EXPECT_EQ(keysym_to_mac_keycode(XK_S), 1);        // upper case is the same key
    EXPECT_EQ(keysym_to_mac_keycode(XK_less), 43);    // Shift+comma
    EXPECT_EQ(keysym_to_mac_keycode(XK_exclam), 18);  // Shift+1
    EXPECT_EQ(keysym_to_mac_keycode(XK_ISO_Left_Tab), 48);
    EXPECT_EQ(keysym_to_mac_keycode(XK_Shift_L), -1);
    EXPECT_EQ(keysym_to_mac_keycode(0), -1);
    EXPECT_EQ(mac_keycode_to_keysym(10), 0u);  // the ISO section key has no US symbol
    EXPECT_EQ(mac_keycode_to_keysym(-1), 0u);
}

TEST(Keycodes, PhysicalPositionsMapBothWaysOneToOne) {
    // X key codes of an evdev keyboard: S is 39, Esc 9, V 55, comma 59, F1 67, Left 113.
    const std::pair<int, unsigned> known[] = {{1, 39},   {53, 9},    {9, 55}, {43, 59},
                                              {122, 67}, {123, 113}, {0, 38}, {12, 24}};
    for (const auto& [mac, x] : known) {
        SCOPED_TRACE(mac);
        EXPECT_EQ(mac_keycode_to_x_keycode(mac), x);
        EXPECT_EQ(x_keycode_to_mac_keycode(x), mac);
    }
    int mapped = 0;
    for (int mac = -1; mac < 200; ++mac) {
        unsigned x = mac_keycode_to_x_keycode(mac);
        if (x == 0) continue;
        ++mapped;
        EXPECT_EQ(x_keycode_to_mac_keycode(x), mac) << "two keys share X key code " << x;
    }
    EXPECT_GT(mapped, 90);
    // Modifiers (Control_L 37, Shift_L 50, Super_L 133) are never a key of their own here.
    for (unsigned x : {0u, 7u, 37u, 50u, 133u, 255u, 100000u})
        EXPECT_EQ(x_keycode_to_mac_keycode(x), -1);
    EXPECT_EQ(mac_keycode_to_x_keycode(52), 0u);  // no key has that code
    EXPECT_EQ(mac_keycode_to_x_keycode(-1), 0u);
}
