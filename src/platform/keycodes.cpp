#include "platform/keycodes.h"

#include <X11/keysym.h>

#include <utility>

namespace quillora {
namespace {

// macOS virtual key code -> unshifted X keysym (the key's symbol on a US layout).
constexpr std::pair<int, unsigned long> KEY_TABLE[] = {
    {0, XK_a},
    {11, XK_b},
    {8, XK_c},
    {2, XK_d},
    {14, XK_e},
    {3, XK_f},
    {5, XK_g},
    {4, XK_h},
    {34, XK_i},
    {38, XK_j},
    {40, XK_k},
    {37, XK_l},
    {46, XK_m},
    {45, XK_n},
    {31, XK_o},
    {35, XK_p},
    {12, XK_q},
    {15, XK_r},
    {1, XK_s},
    {17, XK_t},
    {32, XK_u},
    {9, XK_v},
    {13, XK_w},
    {7, XK_x},
    {16, XK_y},
    {6, XK_z},
    {29, XK_0},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {23, XK_5},
    {22, XK_6},
    {26, XK_7},
    {28, XK_8},
    {25, XK_9},
    {27, XK_minus},
    {24, XK_equal},
    {33, XK_bracketleft},
    {30, XK_bracketright},
    {42, XK_backslash},
    {41, XK_semicolon},
    {39, XK_apostrophe},
    {50, XK_grave},
    {43, XK_comma},
    {47, XK_period},
    {44, XK_slash},
    {36, XK_Return},
    {48, XK_Tab},
    {49, XK_space},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {117, XK_Delete},
    {114, XK_Insert},
    {115, XK_Home},
    {119, XK_End},
    {116, XK_Prior},
    {121, XK_Next},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    {105, XK_F13},
    {107, XK_F14},
    {113, XK_F15},
    {106, XK_F16},
    {64, XK_F17},
    {79, XK_F18},
    {80, XK_F19},
    {90, XK_F20},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {76, XK_KP_Enter},
};

// Shifted symbols of a US layout -> the key they are on (only for keysym -> key code).
constexpr std::pair<unsigned long, int> SHIFTED_TABLE[] = {
    {XK_exclam, 18},    {XK_at, 19},          {XK_numbersign, 20}, {XK_dollar, 21},
    {XK_percent, 23},   {XK_asciicircum, 22}, {XK_ampersand, 26},  {XK_asterisk, 28},
    {XK_parenleft, 25}, {XK_parenright, 29},  {XK_underscore, 27}, {XK_plus, 24},
    {XK_braceleft, 33}, {XK_braceright, 30},  {XK_bar, 42},        {XK_colon, 41},
    {XK_quotedbl, 39},  {XK_asciitilde, 50},  {XK_less, 43},       {XK_greater, 47},
    {XK_question, 44},
};

}  // namespace

unsigned long mac_keycode_to_keysym(int mac_keycode) {
    for (const auto& [code, sym] : KEY_TABLE)
        if (code == mac_keycode) return sym;
    return 0;
}

int keysym_to_mac_keycode(unsigned long keysym) {
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    // A left-tab (Shift+Tab on many layouts) is still the Tab key.
    if (keysym == XK_ISO_Left_Tab) keysym = XK_Tab;
    for (const auto& [code, sym] : KEY_TABLE)
        if (sym == keysym) return code;
    for (const auto& [sym, code] : SHIFTED_TABLE)
        if (sym == keysym) return code;
    return -1;
}

}  // namespace quillora
